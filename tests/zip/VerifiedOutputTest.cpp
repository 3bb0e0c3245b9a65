// Files take their names only once verified, whatever ends the entry or the
// run, and paths of any length the file system holds extract.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Destination.h"
#include "TempDir.h"
#include "UnZipper.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

// Every name below root, relative, folders ending in "/"; without hidden, the
// names of files not placed yet (Windows writes under a hidden name).
std::vector<std::string> Names(const std::string& root, bool hidden = true) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (hidden || !e.path().filename().string().starts_with(".unz"))
            out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

int ExtractWith(const ZipWriter& w, const TempDir& dir, int threads, std::vector<std::string>* skipped = nullptr) {
    w.WriteTo(dir / "a.zip");
    TUnZipper zip;
    zip.SetZipName(dir / "a.zip");
    zip.SetDestDir(dir / "out");
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    zip.SetOverwriteMode(TUZOverwriteMode::Always);
    zip.SetThreads(threads);
    zip.OnSkippingFile = [&](TUnZipper&, TSkipReason r, const std::string& name, int, bool&) {
        if (skipped) skipped->push_back(std::to_string(int(r)) + " " + name);
    };
    return zip.UnZip();
}

}  // namespace

TEST(VerifiedOutput, FileTakesItsNameOnlyWhenPlaced) {
    TempDir dir;
    const std::string out = dir / "d";
    fs::create_directory(out);
    dir.Write("d/old", "old");
    TPlacement place(out);
    auto write = [](TOutputFile& f, const std::string& text) {
        f.Stream().Write(text.data(), std::int32_t(text.size()));
        ASSERT_TRUE(f.Stream().Flush());
    };

    auto fresh = place.CreateOutput(out + "/new", false, false, 4096);
    ASSERT_TRUE(fresh);
    write(*fresh, "new");
    EXPECT_EQ(Names(out, false), (std::vector<std::string>{"old"})) << "written, not yet verified: not under its name";
    // Another output of the same name placed first keeps its name.
    auto rival = place.CreateOutput(out + "/new", false, false, 4096);
    write(*rival, "rival");
    ASSERT_TRUE(rival->Place());
    EXPECT_FALSE(fresh->Place());
    EXPECT_EQ(errno, EEXIST);
    fresh.reset();
    EXPECT_EQ(ReadFileBytes(out + "/new"), "rival");

    auto replacing = place.CreateOutput(out + "/old", false, false, 4096);
    ASSERT_TRUE(replacing);
    write(*replacing, "replaced");
    EXPECT_EQ(ReadFileBytes(out + "/old"), "old") << "the old file stays until the new one is verified";
    ASSERT_TRUE(replacing->Place());
    replacing.reset();
    EXPECT_EQ(ReadFileBytes(out + "/old"), "replaced");

    auto dropped = place.CreateOutput(out + "/old", false, false, 4096);
    write(*dropped, "bad");
    dropped.reset();
    EXPECT_FALSE(place.CreateNewOutput(out + "/old", false, 4096)) << "taken";
    EXPECT_EQ(Names(out), (std::vector<std::string>{"new", "old"})) << "nothing left of a dropped output";
    EXPECT_EQ(ReadFileBytes(out + "/old"), "replaced");
}

// Below a destination that was empty the name is looked at only when the
// file is placed: what the run put there before is replaced as a whole, a
// folder or a read-only file is not.
TEST(VerifiedOutput, NameInAnEmptyDestinationIsLookedAtWhenPlaced) {
    TempDir dir;
    const std::string out = dir / "d";
    fs::create_directory(out);
    TPlacement place(out);
    place.SetNothingBelow(true);
    auto placeAs = [&](const std::string& name, const std::string& text, bool replaceReadOnly) {
        auto f = place.CreateOutput(out + "/" + name, replaceReadOnly, false, 4096);
        if (!f) return false;
        f->Stream().Write(text.data(), std::int32_t(text.size()));
        return f->Stream().Flush() && f->Place();
    };
    ASSERT_TRUE(placeAs("x", "first", false));
    ASSERT_TRUE(placeAs("x", "second", false));
    EXPECT_EQ(ReadFileBytes(out + "/x"), "second");
    fs::permissions(out + "/x", fs::perms::owner_read);
    EXPECT_FALSE(placeAs("x", "third", false)) << "read-only";
    EXPECT_TRUE(placeAs("x", "third", true));
    EXPECT_EQ(ReadFileBytes(out + "/x"), "third");
    fs::create_directory(out + "/f");
    EXPECT_FALSE(placeAs("f", "file", false));
    EXPECT_EQ(Names(out), (std::vector<std::string>{"f/", "x"}));
}

// A failed entry leaves neither a file nor the folders made for it; what a
// folder entry asked for, what stood there and what others need stay.
TEST(VerifiedOutput, FailedEntriesLeaveNothingBehind) {
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        dir.Write("out/keep/old.txt", "old");
        ZipWriter w;
        w.Add(ZipWriter::Stored("keep/ok.txt", "ok"));
        w.Add(ZipWriter::Deflated("keep/old.txt", SomeBytes(5000, 1))).crc ^= 1;
        w.Add(ZipWriter::Deflated("a/b/c/bad.txt", SomeBytes(5000, 2))).crc ^= 1;
        w.Add(ZipWriter::Folder("f/"));
        w.Add(ZipWriter::Deflated("f/g/bad.txt", SomeBytes(5000, 3))).crc ^= 1;
        w.Add(ZipWriter::Stored("h/i/bad.txt", "bad")).crc ^= 1;
        w.Add(ZipWriter::Stored("h/ok.txt", "ok"));
        EXPECT_EQ(ExtractWith(w, dir, threads), 3);
        EXPECT_EQ(Names(dir / "out"),
                  (std::vector<std::string>{"f/", "h/", "h/ok.txt", "keep/", "keep/ok.txt", "keep/old.txt"}));
        EXPECT_EQ(ReadFileBytes(dir / "out/keep/old.txt"), "old");
    }
}

#ifndef _WIN32
namespace {

// A raw deflate stream of size zero bytes, built a block at a time.
ZipWriter::Entry Zeros(const std::string& name, std::int64_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<unsigned char> in(1 << 20, 0), out(1 << 20);
    ZipWriter::Entry e;
    e.name = name;
    e.method = 8;
    std::uint32_t crc = 0;
    for (std::int64_t left = size; left > 0 || z.avail_in > 0;) {
        const auto n = std::size_t(std::min<std::int64_t>(left, std::int64_t(in.size())));
        crc = std::uint32_t(crc32(crc, in.data(), uInt(n)));
        left -= std::int64_t(n);
        z.next_in = in.data();
        z.avail_in = uInt(n);
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, left > 0 ? Z_NO_FLUSH : Z_FINISH);
            e.data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&z);
    e.crc = crc;
    e.uncompressedSize = size;
    return e;
}

// Bytes the process has written so far (-1 once it is gone).
std::int64_t WrittenBy(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        std::int64_t value = 0;
        io >> value;
        if (key == "wchar:") return value;
    }
    return -1;
}

// Removes root and all below it by handle: std::filesystem gives up on
// paths longer than PATH_MAX.
void RemoveDeep(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    DIR* d = ::fdopendir(fd);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    for (const std::string& n : names) RemoveDeep(fd, n.c_str());
    ::closedir(d);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The content of the file at the relative path rel below root, read part by
// part; "(missing)" when it is not there.
std::string ReadDeep(const std::string& root, const std::string& rel) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    while (fd >= 0) {
        const std::size_t end = rel.find('/', at);
        const std::string part = rel.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const int next = ::openat(fd, part.c_str(), (end == std::string::npos ? O_RDONLY : O_RDONLY | O_DIRECTORY) |
                                                        O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (fd < 0) return "(missing)";
    std::string data;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, std::size_t(n));
    ::close(fd);
    return data;
}

}  // namespace
#endif

// A run killed (SIGKILL, as a power cut would end it) while a large entry
// decodes leaves no file under that entry's name.
TEST(VerifiedOutput, KilledRunLeavesNoFileUnderTheEntrysName) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork and /proc";
#else
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Stored("small.txt", "small"));
    w.Add(Zeros("big.bin", std::int64_t(1) << 30));
    w.WriteTo(dir / "big.zip");
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        const std::string out = dir / ("out" + std::to_string(threads));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(60);  // a child that hangs must not hang the suite
            TUnZipper zip;
            zip.SetZipName(dir / "big.zip");
            zip.SetDestDir(out);
            zip.SetDoAll(true);
            zip.SetThreads(threads);
            try {
                zip.UnZip();
            } catch (...) {
            }
            ::_exit(0);
        }
        // Killed once its output has really grown.
        std::int64_t written = 0;
        while ((written = WrittenBy(pid)) >= 0 && written < (32 << 20)) ::usleep(1000);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
        EXPECT_FALSE(fs::exists(out + "/big.bin"));
        for (const std::string& name : Names(out)) EXPECT_TRUE(name == "small.txt" || name.starts_with(".unz")) << name;
    }
#endif
}

// Paths far beyond PATH_MAX extract part by part; a part the file system
// cannot name fails alone, naming the entry, and leaves nothing.
TEST(VerifiedOutput, PathsOfAnyLengthTheFileSystemHolds) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps its own path limits";
#else
    TempDir dir;
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += std::string(240, char('a' + i)) + "/";
    ASSERT_GT(deep.size(), 4096u);
    const std::string tooLong = "x/" + std::string(300, 'n') + "/f.txt";
    ZipWriter w;
    w.Add(ZipWriter::Folder(deep));
    w.Add(ZipWriter::Stored(deep + "one.txt", "one"));
    w.Add(ZipWriter::Deflated(deep + "two.txt", SomeBytes(3000, 4)));
    w.Add(ZipWriter::Stored(deep + "sub/bad.txt", "bad")).crc ^= 1;
    w.Add(ZipWriter::Stored(tooLong, "long"));
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        std::vector<std::string> skipped;
        EXPECT_EQ(ExtractWith(w, dir, threads, &skipped), 3);
        EXPECT_EQ(ReadDeep(dir / "out", deep + "one.txt"), "one");
        EXPECT_EQ(ReadDeep(dir / "out", deep + "two.txt"), SomeBytes(3000, 4));
        EXPECT_EQ(ReadDeep(dir / "out", deep + "sub"), "(missing)") << "the failed entry's folder";
        EXPECT_EQ(skipped, (std::vector<std::string>{std::to_string(int(TSkipReason::srInvalidName)) + " " +
                                                     dir / "out" + "/" + tooLong}));
        EXPECT_EQ(NameProblemBelow(dir / "out", dir / "out" + "/" + tooLong),
                  std::string(300, 'n') + ": a name of 300 bytes (at most 255)");
        EXPECT_FALSE(fs::exists(dir / "out/x"));
        RemoveDeep(AT_FDCWD, (dir / "out").c_str());
    }
#endif
}
