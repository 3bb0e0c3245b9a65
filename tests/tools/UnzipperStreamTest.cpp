// unzipper - : archives written by real tools, read through a real pipe.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "RunCommand.h"
#include "ZipTestSupport.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

// Files of each kind a writer treats apart: compressible, random, tiny,
// empty, in a folder.
void MakeTree(const TempDir& dir) {
    dir.Write("src/text.txt", SomeBytes(200000, 1));
    std::string noise(300000, '\0');
    std::uint32_t x = 7;
    for (char& c : noise) c = char((x = x * 1664525u + 1013904223u) >> 24);
    dir.Write("src/noise.bin", noise);
    dir.Write("src/tiny.txt", "hi\n");
    dir.Write("src/empty.txt", "");
    dir.Write("src/sub/deep.txt", SomeBytes(3000, 2));
}

bool SameTree(const std::string& a, const std::string& b) {
    for (const auto& e : fs::recursive_directory_iterator(a)) {
        if (e.is_directory()) continue;
        const fs::path other = b / fs::relative(e.path(), a);
        if (!fs::exists(other) || ReadFileBytes(e.path().string()) != ReadFileBytes(other.string())) return false;
    }
    return true;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

// What each writer streams (or writes to a file) extracts from a pipe as it
// does from the file: the same lines, the same files, exit 0.
TEST(UnzipperStream, ArchivesOfRealWritersThroughAPipe) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell";
#endif
    TempDir dir;
    MakeTree(dir);
    // An even second: 7-Zip's central headers carry the exact time (NTFS),
    // its local ones only the DOS field, which rounds odd seconds up.
    ASSERT_TRUE(RunIn(dir / "src", "find . -exec touch -d '2024-03-05 10:20:30' {} +"));
    struct Writer {
        const char* name;
        const char* tool;
        std::string command;  // run in src, writes ../NAME.zip
    };
    const std::string py = "import zipfile,os,sys\n"
                           "class W:\n"
                           "    def __init__(s,f): s.f=f\n"
                           "    def write(s,b): return s.f.write(b)\n"
                           "    def flush(s): s.f.flush()\n"
                           "z=zipfile.ZipFile(W(sys.stdout.buffer),'w',compression=int(sys.argv[1]))\n"
                           "for n in sorted(['text.txt','noise.bin','tiny.txt','empty.txt','sub/deep.txt']):\n"
                           "    with z.open(n,'w') as f: f.write(open(n,'rb').read())\n"
                           "z.close()\n";
    dir.Write("w.py", py);
    const Writer writers[] = {
        // Info-ZIP to a pipe: data descriptors, Zip64 ones, no compressed sizes.
        {"zip-pipe", "zip", "find . -type f | sort | zip -q - -@ | cat > ../zip-pipe.zip"},
        {"zip-fd", "zip", "zip -q -r -fd ../zip-fd.zip ."},
        {"zip-file", "zip", "zip -q -r ../zip-file.zip ."},
        {"7z-deflate", "7z", "7z a -tzip ../7z-deflate.zip . >/dev/null"},
        {"7z-bzip2", "7z", "7z a -tzip -mm=BZip2 ../7z-bzip2.zip . >/dev/null"},
        // Python to a stream it cannot seek: stored data with descriptors.
        {"py-stored", "python3", "python3 ../w.py 0 | cat > ../py-stored.zip"},
        {"py-deflated", "python3", "python3 ../w.py 8 | cat > ../py-deflated.zip"},
        {"py-lzma", "python3", "python3 ../w.py 14 | cat > ../py-lzma.zip"},
    };
    const std::string tool = UNZIPPER_PATH;
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        if (!HaveTool(w.tool)) {
            std::printf("skipping %s: %s is not installed\n", w.name, w.tool);
            continue;
        }
        ASSERT_TRUE(RunIn(dir / "src", "(" + w.command + ")"));
        const std::string zip = std::string(w.name) + ".zip";
        CommandResult file = RunCommand("cd '" + dir.Path() + "' && " + tool + " " + zip + " -d file-" + w.name + " 2>&1");
        CommandResult piped =
            RunCommand("cd '" + dir.Path() + "' && cat " + zip + " | " + tool + " - -d pipe-" + w.name + " 2>&1");
        EXPECT_EQ(piped.code, 0) << piped.out;
        EXPECT_EQ(file.code, 0) << file.out;
        EXPECT_EQ(Replace(piped.out, "pipe-", "file-"), file.out);
        EXPECT_TRUE(SameTree(dir / "src", dir / ("pipe-" + std::string(w.name))));
        CommandResult test = RunCommand("cd '" + dir.Path() + "' && cat " + zip + " | " + tool + " -t - 2>&1");
        EXPECT_EQ(test.code, 0);
        EXPECT_TRUE(test.out.ends_with("\nOK\n")) << test.out;
        // The listing of what passed: the sizes from the descriptors.
        CommandResult list = RunCommand("cd '" + dir.Path() + "' && cat " + zip + " | " + tool + " -l - 2>&1");
        CommandResult listFile = RunCommand("cd '" + dir.Path() + "' && " + tool + " -l " + zip + " 2>&1");
        EXPECT_EQ(list.code, 0);
        EXPECT_EQ(Replace(list.out, "Archive:  -\n", "Archive:  " + zip + "\n"), listFile.out);
    }
}

// The file's rules hold for a stream: choices, passwords, existing files,
// exit codes; damage and non-archives end with exit 2 and a reason.
TEST(UnzipperStream, RulesAndExitCodesAsForAFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a POSIX shell";
#endif
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Folder("d/"));
    ZipWriter::Entry a = ZipWriter::Deflated("d/a.txt", SomeBytes(9000, 3));
    a.dataDescriptor = true;
    w.Add(a);
    w.Add(ZipWriter::Stored("b.txt", "bee"));
    w.WriteTo(dir / "m.zip");
    ZipWriter locked;
    ZipWriter::Entry s = ZipWriter::Deflated("s.txt", SomeBytes(4000, 4));
    s.dataDescriptor = true;
    ZipWriter::Encrypt(s, "right");
    locked.Add(s);
    locked.WriteTo(dir / "locked.zip");
    dir.Write("notes.txt", "just some text\n");
    dir.Write("empty.zip", "");
    const std::string m = ReadFileBytes(dir / "m.zip");
    dir.Write("cut.zip", m.substr(0, 200));
    dir.Write("out-n/b.txt", "mine");
    struct Case {
        const char* name;
        std::string input, args;
        int code;
        std::string out;
    };
    const Case cases[] = {
        {"pattern and exclusion", "m.zip", "-d out 'd/*' -x '*.txt'", 0,
         "  creating: out/d/\n1 of 1 entries extracted\n"},
        {"pattern that matches nothing", "m.zip", "-t - nothing", 11,
         "caution: filename not matched:  nothing\nOK\n"},
        {"existing file kept under -n", "m.zip", "-n -d out-n b.txt", 0,
         "  skipping: out-n/b.txt  (file exists)\n0 of 1 entries extracted (1 kept)\n"},
        {"right password", "locked.zip", "-P right -d out", 0, "  inflating: out/s.txt\n1 of 1 entries extracted\n"},
        {"wrong password", "locked.zip", "-P wrong -d out", 82,
         "  skipping: s.txt  (incorrect password)\n0 of 1 entries extracted (1 skipped)\n"},
        {"cut", "cut.zip", "-d out-cut", 2,
         "  creating: out-cut/d/\n  inflating: out-cut/d/a.txt\nunzipper: -: Premature end of file reached\n1 of 2 entries extracted\n"},
        {"text", "notes.txt", "-t -", 2,
         "unzipper: -: The stream is not a ZIP archive (no local header at its start)\n"},
        {"empty", "empty.zip", "-t -", 2, "unzipper: -: The stream is empty: no archive\n"},
    };
    const std::string tool = UNZIPPER_PATH;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string args = c.args.starts_with("-t") ? c.args : "- " + c.args;
        CommandResult r = RunCommand("cd '" + dir.Path() + "' && cat " + c.input + " | " + tool + " " + args + " 2>&1");
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(ReadFileBytes(dir / "out-n/b.txt"), "mine");
    EXPECT_EQ(ReadFileBytes(dir / "out/s.txt"), SomeBytes(4000, 4));
}

// A FIFO named on the command line is read as it comes, as a pipe is.
TEST(UnzipperStream, FifoByName) {
#ifdef _WIN32
    GTEST_SKIP() << "needs mkfifo";
#endif
    TempDir dir;
    ZipWriter w;
    w.Add(ZipWriter::Deflated("a.txt", SomeBytes(5000, 5)));
    w.WriteTo(dir / "m.zip");
    ASSERT_TRUE(RunIn(dir.Path(), "mkfifo fifo.zip"));
    CommandResult r = RunCommand("cd '" + dir.Path() + "' && (cat m.zip > fifo.zip &) && " + UNZIPPER_PATH +
                                 " -t fifo.zip 2>&1");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "    testing: a.txt   OK\nOK\n");
}
