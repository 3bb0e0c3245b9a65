/*
 * Checks the Platform calls on a real Linux file system: directory listing, attributes, times,
 * temporary and private files, code pages, dialogs, program start, locks and exchanges. Tests that
 * touch files build their own scene in a TempDir, call Platform, then read the outcome back from
 * the disk, often by other means such as lstat. Some state belongs to the whole process, namely
 * environment variables, the message box hook and the locks taken, so tests put back what they set
 * or use a lock name of their own. The test of two accounts runs its updaters as child processes
 * under TLockHolder, because changing the user and ending a lock's owner cannot be done inside the
 * test process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "Platform.h"
#include "TempDir.h"

namespace {

// lstat reports on a link itself rather than its target. The mask keeps the permission, set-id and
// sticky bits and drops the file type. For a path that is not there the zeroed struct gives 0.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(Platform, ListsEntriesWithTheirOwnTypes) {
    TempDir dir;
    dir.Write("f", "x");
    Platform::CreateDir(dir / "d");
    std::filesystem::create_directory_symlink(dir / "d", dir / "link");
    std::vector<Platform::TDirEntry> entries;
    ASSERT_TRUE(Platform::ListDirectory(dir.Path(), entries));
    // A directory is read in no fixed order, so the entries are sorted for the indices below: "d",
    // "f", "link".
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Type, Platform::TEntryType::etDirectory);
    EXPECT_EQ(entries[1].Type, Platform::TEntryType::etFile);
    // The link points to a folder, yet is listed as a link; a caller that deletes recursively must
    // not walk through it.
    EXPECT_EQ(entries[2].Type, Platform::TEntryType::etSymlink);
    // Deleting the link leaves its target alone.
    EXPECT_TRUE(Platform::DeleteFile(dir / "link"));
    EXPECT_TRUE(Platform::DirectoryExists(dir / "d"));
    std::string err;
    EXPECT_FALSE(Platform::ListDirectory(dir / "none", entries, &err));
    EXPECT_FALSE(err.empty());
}

TEST(Platform, ZipAttributes) {
    TempDir dir;
    // The Unix mode sits in the upper 16 bits of attrs, the DOS attributes in the low byte, and
    // host tells which half counts. 0106777 loses its 06000 bits and leaves 0777; folder mode 055
    // gains the owner's 0700 and becomes 0755; DOS read-only clears the write bits, 0664 to 0444.
    // A DOS value without the read-only bit leaves the mode alone.
    struct Case {
        const char* name;
        std::uint32_t attrs;
        std::uint8_t host;
        bool folder;
        unsigned before, after;
    } cases[] = {
        {"unix bits", 0100755u << 16, 3, false, 0644, 0755},
        {"set-id and sticky bits dropped", 0106777u << 16, 3, false, 0644, 0777},
        {"unix folder keeps owner rwx", 040055u << 16, 3, true, 0755, 0755},
        {"dos read-only", 0x01, 0, false, 0664, 0444},
        {"dos archive bit only", 0x20, 0, false, 0640, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        if (c.folder)
            Platform::CreateDir(path);
        else
            dir.Write(c.name, "x");
        ::chmod(path.c_str(), c.before);
        EXPECT_TRUE(Platform::ApplyZipAttributes(path, c.attrs, c.host, c.folder));
        EXPECT_EQ(ModeOf(path), c.after);
    }
    // Relies on the loop above having left this file at 0444.
    EXPECT_TRUE(Platform::IsReadOnly(dir / "dos read-only"));
    EXPECT_TRUE(Platform::ClearReadOnly(dir / "dos read-only"));
    EXPECT_FALSE(Platform::IsReadOnly(dir / "dos read-only"));
}

TEST(Platform, PrivateFilesAreNewAndOwnerOnly) {
    TempDir dir;
    std::string err;
    ASSERT_TRUE(Platform::CreatePrivateFile(dir / "key", "secret", &err)) << err;
    // The mode must be exactly 0600, whatever the umask of the account running the test.
    EXPECT_EQ(ModeOf(dir / "key"), 0600u);
    EXPECT_FALSE(Platform::IsSharedWithOthers(dir / "key"));
    EXPECT_EQ(ReadFileBytes(dir / "key"), "secret");
    // An existing file is refused rather than overwritten, so the first content has to survive the
    // second call.
    EXPECT_FALSE(Platform::CreatePrivateFile(dir / "key", "other", &err));
    EXPECT_EQ(ReadFileBytes(dir / "key"), "secret");
    // A planted link, even a dangling one, never redirects the write.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_FALSE(Platform::CreatePrivateFile(dir / "link", "secret", &err));
    EXPECT_FALSE(Platform::PathExists(dir / "elsewhere"));
    ::chmod((dir / "key").c_str(), 0640);
    // Read permission for the group alone is enough to count as shared.
    EXPECT_TRUE(Platform::IsSharedWithOthers(dir / "key"));
}

TEST(Platform, DosTimesRoundTripAsLocalTime) {
    TempDir dir;
    std::string path = dir.Write("t", "x");
    // The date fills the upper 16 bits (years since 1980, month, day) and the time the lower 16
    // (hour, minute, seconds halved). Here 25, 6, 15 and 12, 30, 22 give 0x32CF63D6, which is 15
    // June 2005, 12:30:44. Seconds are stored in steps of two, so an odd second could not make the
    // round trip.
    std::uint32_t stamp = std::uint32_t((2005 - 1980) << 9 | 6 << 5 | 15) << 16 | (12 << 11 | 30 << 5 | 22);
    ASSERT_TRUE(Platform::SetFileDosDateTime(path, stamp));
    EXPECT_EQ(Platform::FileDosDateTime(path), stamp);
}

TEST(Platform, TempFilesAndFolders) {
    std::string tmp = Platform::TempDir();
    ASSERT_FALSE(tmp.empty());
    // Callers may append a file name directly to this path.
    EXPECT_EQ(tmp.back(), '/');
    TempDir dir;
    std::string a = Platform::MakeTempFile(dir.Path(), "pkg");
    // The folder is accepted with or without its trailing slash.
    std::string b = Platform::MakeTempFile(dir.Path() + "/", "pkg");
    EXPECT_NE(a, b);
    EXPECT_TRUE(Platform::FileExists(a));
    // The file already exists, empty, when the call returns, which keeps the name taken for the
    // caller.
    EXPECT_EQ(Platform::FileSize(a), 0);
    // Failure is told by an empty path, not by an exception.
    EXPECT_TRUE(Platform::MakeTempFile(dir / "missing", "x").empty());
}

TEST(Platform, ConvertsLegacyCodePages) {
    std::string out;
    ASSERT_TRUE(Platform::ConvertToUtf8("\xd6\xd0\xce\xc4.txt", "CP936", out));
    EXPECT_EQ(out, "中文.txt");
    out = "kept";
    // 0xFF starts no character in this code page, so the conversion fails as a whole; out is
    // written only on success, as the "kept" check below shows.
    EXPECT_FALSE(Platform::ConvertToUtf8("\xff\xff", "CP936", out));
    EXPECT_FALSE(Platform::ConvertToUtf8("abc", "NO-SUCH-CODEPAGE", out));
    EXPECT_EQ(out, "kept");
}

// Without a hook nobody can be asked, so each kind of box gets the answer that agrees to nothing:
// No for yes/no, Cancel for OK/cancel. The dialogs report that nothing was chosen.
TEST(Platform, HooksDefaultToSafeAnswers) {
    EXPECT_EQ(Platform::MessageBox("t", "c", Platform::mbOK), Platform::mrOK);
    EXPECT_EQ(Platform::MessageBox("t", "c", Platform::mbYesNo), Platform::mrNo);
    EXPECT_EQ(Platform::MessageBox("t", "c", Platform::mbOKCancel), Platform::mrCancel);
    std::string name, folder;
    EXPECT_FALSE(Platform::FileOpenDialog("t", "f", "/", name));
    EXPECT_FALSE(Platform::FolderDialog("t", folder));
    // The hook is shared by the whole process, so it is taken out again at the end; a later test
    // would otherwise get Yes for its questions.
    Platform::SetMessageBoxHook([](const std::string&, const std::string&, int, Platform::TMsgKind) {
        return int(Platform::mrYes);
    });
    EXPECT_EQ(Platform::MessageBox("t", "c", Platform::mbYesNo), Platform::mrYes);
    Platform::SetMessageBoxHook(nullptr);
}

TEST(Platform, StartsProgramsWithSeparateArguments) {
    TempDir dir;
    std::string out = dir / "out";
    // The script ends every argument with '|', which makes the borders between arguments visible
    // in the output.
    std::string script = dir.Write("client.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$OUT\"\n");
    ASSERT_TRUE(Platform::MakeExecutable(script));
    EXPECT_EQ(ModeOf(script) & 0111, 0111u);
    ::setenv("OUT", out.c_str(), 1);
    // A shell in between would split this argument at the blank and the semicolon and run $(x). It
    // must arrive as one plain string.
    ASSERT_TRUE(Platform::StartProgram(script, {"-n", "a b;$(x)"}));
    // StartProgram does not wait for the program, so the output is polled, for 200 times 10 ms or
    // about two seconds at most.
    for (int i = 0; i < 200 && ReadFileBytes(out).empty(); ++i) ::usleep(10000);
    EXPECT_EQ(ReadFileBytes(out), "-n|a b;$(x)|");
    std::string err;
    EXPECT_FALSE(Platform::StartProgram(dir / "none", {}, &err));
    EXPECT_FALSE(err.empty());
}

// A detached program (the sharer) holds none of its starter's streams: a
// pipe it inherited would keep `AutoUpdate ... | grep` waiting for it.
TEST(Platform, DetachedProgramHoldsNoneOfTheStartersStreams) {
    TempDir dir;
    // $$ stays the script's own process id even inside $(...), so readlink sees the script's
    // streams and not the pipe of the substitution. The result is written under another name and
    // then moved, so the file is complete as soon as it exists and polling for its existence is
    // enough.
    const std::string script = dir.Write("streams.sh",
                                         "#!/bin/sh\nfds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                         "echo \"$fds\" >\"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
    ASSERT_TRUE(Platform::MakeExecutable(script));
    const std::string out = dir / "streams.txt";
    ASSERT_TRUE(Platform::StartDetachedProgram(script, {out}));
    for (int i = 0; i < 500 && !Platform::FileExists(out); ++i) ::usleep(10000);
    EXPECT_EQ(ReadFileBytes(out), "/dev/null\n/dev/null\n/dev/null\n");
    std::string err;
    EXPECT_FALSE(Platform::StartDetachedProgram(dir / "none", {}, &err));
    EXPECT_FALSE(err.empty());
}

TEST(Platform, InstanceLockIsExclusive) {
    TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
    // The lock stays held after the call returns, until the process ends; that is what the second
    // call runs into.
    EXPECT_TRUE(Platform::AcquireInstanceLock("UnzTestLock"));
    // A second open file description of the same lock is refused, as another process would be.
    EXPECT_FALSE(Platform::AcquireInstanceLock("UnzTestLock"));
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(Platform, InstanceLockCannotBeBlockedByAPlantedFile) {
    TempDir dir;
    ::setenv("TMPDIR", dir.Path().c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    // Another user's file where the lock folder belongs: no lock, but no refusal.
    std::string planted = dir / ("UnzPlanted-" + std::to_string(::getuid()));
    // Without XDG_RUNTIME_DIR the lock folder is <TMPDIR>/<name>-<uid>. Write takes a path
    // relative to the TempDir, so the folder and its slash are cut off first.
    dir.Write(planted.substr(dir.Path().size() + 1), "x");
    EXPECT_TRUE(Platform::AcquireInstanceLock("UnzPlanted"));
    // With nothing in the way the same fallback makes its folder and does exclude a second taker.
    EXPECT_TRUE(Platform::AcquireInstanceLock("UnzOwn"));
    EXPECT_TRUE(Platform::DirectoryExists(dir / ("UnzOwn-" + std::to_string(::getuid()))));
    EXPECT_FALSE(Platform::AcquireInstanceLock("UnzOwn"));
    ::unsetenv("TMPDIR");
}

// Both sides of an exchange stay there, each under the other's name; links
// are exchanged as links. A missing side changes nothing.
TEST(Platform, ExchangesTwoEntriesInOneStep) {
    TempDir dir;
    dir.Write("new/version.txt", "new");
    dir.Write("elsewhere/keep.txt", "kept");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "client");
    std::string err;
    if (!Platform::ExchangePaths(dir / "new", dir / "client", &err))
        GTEST_SKIP() << "this file system cannot exchange: " << err;
    // The link itself moved to "new", and "client" is now the real folder. Had the link been
    // followed, "elsewhere" would have been exchanged instead.
    EXPECT_TRUE(Platform::IsSymlink(dir / "new"));
    EXPECT_EQ(ReadFileBytes(dir / "client/version.txt"), "new");
    EXPECT_EQ(ReadFileBytes(dir / "elsewhere/keep.txt"), "kept");
    dir.Write("file", "f");
    // The two sides may be of different kinds, here a file and a folder.
    ASSERT_TRUE(Platform::ExchangePaths(dir / "file", dir / "client"));
    EXPECT_EQ(ReadFileBytes(dir / "client"), "f");
    EXPECT_EQ(ReadFileBytes(dir / "file/version.txt"), "new");

    EXPECT_FALSE(Platform::ExchangePaths(dir / "file", dir / "missing", &err));
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(Platform::DirectoryExists(dir / "file"));
    EXPECT_FALSE(Platform::PathExists(dir / "missing"));
}

// Runs work in a child process that tells its answer through a pipe and then
// waits for the parent to close its end before it ends.
class TLockHolder {
public:
    // Returns only when the child has answered or ended, so the caller knows that the lock is
    // taken or refused before it goes on. If fork fails, no writer is left on the answer pipe, the
    // read gets end of file and the answer stays 0.
    explicit TLockHolder(const std::function<bool()>& work) {
        int answer[2], hold[2];
        if (::pipe(answer) != 0 || ::pipe(hold) != 0) return;
        FPid = ::fork();
        if (FPid == 0) {
            ::close(answer[0]);
            ::close(hold[1]);
            char c = work() ? 'y' : 'n';
            (void)!::write(answer[1], &c, 1);
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(answer[1]);
        ::close(hold[0]);
        // As long as this end is open the child stays blocked in its read, and so keeps its locks.
        FHold = hold[1];
        char c = 0;
        FAnswer = ::read(answer[0], &c, 1) == 1 ? c : 0;
        ::close(answer[0]);
    }
    // Closing comes first: it gives the child end of file and lets it exit. Waiting before that
    // would never return. After waitpid the child is gone, and its locks with it.
    ~TLockHolder() {
        if (FHold >= 0) ::close(FHold);
        if (FPid > 0) ::waitpid(FPid, nullptr, 0);
    }
    // 'y': it got the lock, 'n': refused, 0: the child did not answer.
    char Answer() const { return FAnswer; }

private:
    // These defaults stand when a pipe could not be made; the destructor then has nothing to close
    // or wait for.
    pid_t FPid = -1;
    int FHold = -1;
    char FAnswer = 0;
};

// Two updaters on one program folder, each with a runtime folder of its own
// (and, run as root, of two accounts, the second through a link to the
// folder): the account's lock lets both in, the folder's keeps the second
// out until the first has ended.
TEST(Platform, FolderLockKeepsOutEveryOtherAccount) {
    TempDir dir;
    // The second account has to pass through this folder to reach the link and its own runtime
    // folder.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
    Platform::CreateDir(dir / "app");
    std::filesystem::create_directory_symlink(dir / "app", dir / "link");
    const bool root = ::geteuid() == 0;
    auto updater = [&](const std::string& runtime, bool otherAccount) {
        const std::string app = dir / (otherAccount ? "link" : "app");
        // Copies the paths into the closure, since the parameters end with this call. The closure
        // runs in the child, so its changes of user and environment never reach the test process.
        return [=] {
            Platform::CreateDir(runtime);
            if (otherAccount) {
                // The order matters: chown and setgid need root, which setuid gives up.
                if (::chown(runtime.c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    return false;
            }
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            // Each updater has its own runtime folder, so the first lock succeeds for both and
            // only the folder lock can refuse.
            return Platform::AcquireInstanceLock("UnzAccountLock") &&
                   Platform::AcquireFolderLock(app);
        };
    };
    {
        TLockHolder first(updater(dir / "run-1", false));
        ASSERT_EQ(first.Answer(), 'y');
        // This child inherits the first holder's open pipe end, so it must end before the first
        // one is waited for. Declaring it second ensures that, as destructors run in reverse
        // order.
        TLockHolder second(updater(dir / "run-2", root));
        EXPECT_EQ(second.Answer(), 'n');
    }
    // Both earlier children have ended with the block above, so the folder must be free again.
    TLockHolder later(updater(dir / "run-3", root));
    EXPECT_EQ(later.Answer(), 'y');
    if (!root) GTEST_LOG_(INFO) << "one account only: a second account needs root";
}

// Where no lock can be had, the answer is true; taking one makes no file.
TEST(Platform, FolderLockThatCannotBeMadeLetsTheProgramRun) {
    TempDir dir;
    EXPECT_TRUE(Platform::AcquireFolderLock(dir / "missing"));
    dir.Write("file", "x");
    EXPECT_TRUE(Platform::AcquireFolderLock(dir / "file"));
    Platform::CreateDir(dir / "app");
    EXPECT_TRUE(Platform::AcquireFolderLock(dir / "app"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "app"));
}

}  // namespace
