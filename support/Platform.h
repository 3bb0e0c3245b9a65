#pragma once

// The only door to the operating system. Everything else in the project calls
// these functions; PlatformPosix.cpp (and later a Windows twin) implements them.
// Paths are byte strings in the platform's own form ("/" on Linux).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Windows' headers, read before this one, make these names macros of their
// A/W pairs.
#ifdef _WIN32
#undef DeleteFile
#undef MessageBox
#endif

namespace Platform {

// ---- files and folders --------------------------------------------------

enum class TEntryType : std::uint8_t { etFile, etDirectory, etSymlink, etOther };

struct TDirEntry {
    std::string Name;   // without the folder; never "." or ".."
    TEntryType Type;    // from lstat: a link to a folder is etSymlink
};

constexpr char PathDelim = '/';

bool FileExists(std::string_view path);       // a non-folder (links followed)
bool DirectoryExists(std::string_view path);  // a folder (links followed)
bool PathExists(std::string_view path);       // anything, a dangling link too
bool IsSymlink(std::string_view path);
// What stands at path itself (a link is not followed); false when nothing.
bool PathTypeOf(std::string_view path, TEntryType& type);
// A named pipe (links followed): read as it comes, never seeked.
bool IsFifo(std::string_view path);
bool CanEnterDirectory(std::string_view path);  // a folder we may search
// A folder in which this process may create and delete entries (an immutable
// or read-only mounted folder refuses root too).
bool CanWriteDirectory(std::string_view path);

// Each returns false on failure and, when err is given, puts the OS text there.
bool CreateDir(std::string_view path, std::string* err = nullptr);
bool RemoveDir(std::string_view path, std::string* err = nullptr);
bool DeleteFile(std::string_view path, std::string* err = nullptr);  // a link as a link
// Replaces whatever entry stands at to (a link as a link), never following it.
bool RenameFile(std::string_view from, std::string_view to, std::string* err = nullptr);
// Exchanges the entries at a and b (folders, files or links, never followed)
// in one step: at no moment is either name missing, whenever the process dies.
// False, nothing changed, when either is missing, on any other failure, and
// where the file system cannot exchange (Linux before 3.15, FAT, some network
// file systems): the caller then renames in two steps and recovers from a cut
// between them. Windows has no such call and always answers false.
bool ExchangePaths(std::string_view a, std::string_view b, std::string* err = nullptr);
// A symbolic link at path holding target; fails when anything is at path.
bool CreateSymlink(std::string_view target, std::string_view path, std::string* err = nullptr);
bool ListDirectory(std::string_view path, std::vector<TDirEntry>& out,
                   std::string* err = nullptr);
// A folder with nothing in it ("": the current folder); false when it cannot be read.
bool FolderIsEmpty(std::string_view path);

// ---- folders held open ------------------------------------------------------
// A folder held by its handle: what is made or looked at in it is named
// relative to the handle, so no path length limit applies and no link on the
// way is met again. Windows keeps the folder's path instead (and its limits).

enum class TFolderOpen : std::uint8_t { foOpened, foMissing, foLink, foNotAFolder, foFailed };

class TFolder {
public:
    TFolder() = default;
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;
    ~TFolder();

    // The folder at path as the caller names it, links followed ("": the
    // current folder).
    bool Open(std::string_view path);
    // The folder name in parent, never through a link (foLink).
    TFolderOpen OpenIn(const TFolder& parent, std::string_view name);
    bool IsOpen() const;

    // Makes the folder name here; false (errno EEXIST) when anything stands there.
    bool MakeFolder(std::string_view name) const;
    // Removes the file, link or (isFolder) empty folder name.
    bool Remove(std::string_view name, bool isFolder) const;
    // What stands at name itself (a link is not followed); false when nothing.
    bool TypeOf(std::string_view name, TEntryType& type, bool* readOnly = nullptr) const;
    // The modification time of what name leads to (links followed).
    bool UnixTimeOf(std::string_view name, std::int64_t& seconds) const;
    // Never through a link.
    bool SetUnixTime(std::string_view name, std::int64_t seconds) const;
    bool SetDosDateTime(std::string_view name, std::uint32_t dosDateTime) const;
    bool ApplyZipAttributes(std::string_view name, std::uint32_t externalAttributes, std::uint8_t hostOS,
                            bool isDirectory) const;
    // Renames from to to, both here. replace: what stands at to goes as a
    // whole; else false (errno EEXIST) when anything stands there.
    bool Rename(std::string_view from, std::string_view to, bool replace, std::string* err = nullptr) const;
    bool MakeSymlink(std::string_view target, std::string_view name, std::string* err = nullptr) const;
    // Gives the unnamed file open as handle (TOSFile::OpenUnnamed) the name
    // name here; false (errno EEXIST) when anything stands there.
    bool Link(int handle, std::string_view name, std::string* err = nullptr) const;

private:
    friend class TOSFile;
    int FHandle = -1;
    std::string FPath;  // Windows
};

class TOSFile;

// ---- names the file system takes -------------------------------------------

// Why part, one name between separators, cannot name a file of its own here;
// empty when it can. On Windows: reserved device names in any case, with or
// without an extension (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$),
// a trailing dot or space (dropped by Windows), the characters <>:"|?* and
// control characters (a colon would make an alternate data stream).
std::string NameProblem(std::string_view part);
// The same key for paths the file system takes as one file: the path itself
// on Linux; on Windows, where case does not count, its upper case. Empty when
// a part may be another name's short 8.3 alias (PROGRA~1): only the file
// system can tell which file that is.
std::string NameKey(std::string_view path);
// Whether symbolic-link entries become links (never on Windows, where making
// one needs a privilege and programs follow them unasked).
bool MakesSymlinks();

std::int64_t FileSize(std::string_view path);  // -1 when missing
// Bytes an unprivileged writer may still put on the file system of path; -1
// when it cannot be told.
std::int64_t FreeSpace(std::string_view path);
// Makes the entries of a folder (a rename into it) survive a power cut.
bool SyncDirectory(std::string_view path);
// Puts everything written to the file system of path on its disk.
bool SyncFileSystem(std::string_view path);

// An entry that nobody, root neither, may change or delete until the flag is
// cleared (chattr +i or +a on Linux). Windows has no such flag: always false.
bool IsImmutable(std::string_view path);

// Read-only in the DOS sense: no owner write permission.
bool IsReadOnly(std::string_view path);
bool ClearReadOnly(std::string_view path);

// Gives a file the execute bits its read bits allow (packages made on Windows
// carry none).
bool MakeExecutable(std::string_view path);

// Applies ZIP external attributes. hostOS is the high byte of "version made
// by": 3 (Unix) takes the permission bits of the high 16 bits (masked to 0777;
// folders keep owner rwx); otherwise the DOS read-only bit clears write bits.
bool ApplyZipAttributes(std::string_view path, std::uint32_t externalAttributes,
                        std::uint8_t hostOS, bool isDirectory);
// The same for a regular file still open as handle (no path lookup, and no
// change when the mode is already right).
bool ApplyZipAttributes(int handle, std::uint32_t externalAttributes, std::uint8_t hostOS);
// The same for a file this process has just created (so its mode is the one
// every new file gets): nothing needs to be looked up first.
bool ApplyZipAttributesToNewFile(int handle, std::uint32_t externalAttributes, std::uint8_t hostOS);

// Creates a new file that only its owner may read or write (so from its first
// byte on) and writes content to it, committed to disk. Fails, touching
// nothing, when something already exists at path.
bool CreatePrivateFile(std::string_view path, std::string_view content,
                       std::string* err = nullptr);
// True when a file grants any access to its group or to others.
bool IsSharedWithOthers(std::string_view path);
// Gives path the permission bits of model, or, when model does not exist,
// those a newly created file gets. For a file written under a temporary name
// that is about to replace model.
bool MatchPermissions(std::string_view path, std::string_view model);

// ---- times ---------------------------------------------------------------

// MS-DOS stamp (time low 16 bits, date high 16), taken as local time.
bool SetFileDosDateTime(std::string_view path, std::uint32_t dosDateTime);
bool SetFileDosDateTime(int handle, std::uint32_t dosDateTime);  // an open file
std::uint32_t FileDosDateTime(int handle);  // 0 when it cannot be read
std::uint32_t FileDosDateTime(std::string_view path);
std::uint32_t CurrentDosDateTime();
std::int64_t CurrentUnixTime();  // seconds since 1970
// The exact instant, in seconds since 1970 (UTC).
bool SetFileUnixTime(std::string_view path, std::int64_t seconds);
bool SetFileUnixTime(int handle, std::int64_t seconds);  // an open file
bool FileUnixTime(std::string_view path, std::int64_t& seconds);
// The instant as an MS-DOS stamp in local time, and back.
std::uint32_t DosDateTimeOfUnixTime(std::int64_t seconds);
bool UnixTimeOfDosDateTime(std::uint32_t dosDateTime, std::int64_t& seconds);

// ---- process state ------------------------------------------------------

std::string GetCurrentDir();  // without a trailing separator
bool SetCurrentDir(std::string_view path);
std::string ProgramPath();  // the running program's own file
int CurrentProcessId();
std::string HostName();     // this machine's name; empty when it has none
std::string UserName();     // the account the process runs as; empty when unknown
// One line to the system log under ident (syslog; Windows: the event log);
// error marks a failure, else it is informational.
void SystemLog(std::string_view ident, std::string_view line, bool error);
std::string TempDir();      // $TMPDIR or /tmp, ending in the separator
// The processors this process may run on (taskset narrows them), at least 1.
int UsableProcessors();
// Bytes of physical memory; 0 when it cannot be told.
std::uint64_t PhysicalMemory();
// Creates a new empty file in dir whose name starts with prefix and returns
// its full name; empty on failure.
std::string MakeTempFile(std::string_view dir, std::string_view prefix);
std::string MakeTempDirectory(std::string_view dir, std::string_view prefix);

// Holds an exclusive lock named name for the life of the process; false only
// when another process holds it. Where no lock can be made at all (a lock file
// planted by another user, a full disk) the answer is true: a lock that cannot
// be taken must not keep the program from running.
bool AcquireInstanceLock(std::string_view name);
// The same for whatever works on folder, whichever account runs it: the lock
// is on the folder itself (Linux: flock on the folder; any account that may
// read it may hold it), so no file is made. False only when another process
// holds it; a folder that cannot be locked (missing, unreadable, a network
// file system without locks) answers true. Windows: a global named mutex
// keyed by the folder's full path, case-folded.
bool AcquireFolderLock(std::string_view folder);

// Starts program with args as separate items (no shell), in a new session,
// without waiting. On failure returns false with the OS text in err.
bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                  std::string* err = nullptr);
// The same with standard input, output and error on the null device: a
// process that outlives its starter must not hold the starter's pipes open.
bool StartDetachedProgram(const std::string& program, const std::vector<std::string>& args,
                          std::string* err = nullptr);
// Lowers the calling process to the least CPU and disk priority (nice 19 and
// the idle I/O class; background mode on Windows), for work nobody waits for.
// Threads started afterwards inherit it. False when the system refused.
bool SetBackgroundPriority();

std::string LastErrorText();  // strerror of errno
// The common causes a user can act on, of the last failed call.
enum class TErrorKind : std::uint8_t {
    ekOther, ekNoSpace, ekAccessDenied, ekReadOnlyFileSystem, ekInUse, ekNameTooLong, ekNotFound
};
TErrorKind LastErrorKind();

// Converts bytes from a legacy code page (iconv name, e.g. "CP936") to UTF-8.
// False, out untouched, when the code page is unknown or a byte sequence does
// not convert cleanly.
bool ConvertToUtf8(std::string_view in, const std::string& fromCodePage, std::string& out);
// The other way; false, out untouched, also when a character has no form there.
bool ConvertFromUtf8(std::string_view in, const std::string& toCodePage, std::string& out);

// Console programs: whether a standard stream (0, 1, 2) is a terminal, a
// line read from the terminal without echo (false when there is none), and a
// handler run on an interrupt (Ctrl-C); it may only set flags.
bool IsTerminal(int standardStream);
// Points the three standard streams at the null device: a program that runs
// on detached must not hold its starter's pipes open.
void DetachStandardStreams();
bool ReadSecretLine(const std::string& prompt, std::string& line);
void SetInterruptHandler(void (*handler)());
// A reader that goes away (| head) makes writes fail instead of ending the
// process, so that it can still clean up.
void IgnoreBrokenPipe();
// The program's arguments as UTF-8, argv[0] included; on Windows read from the
// wide command line, never through the ANSI code page, and not globbed.
std::vector<std::string> ProgramArguments(int argc, char** argv);
// Called first by console programs: standard output and error then take UTF-8
// text, written as it is (with "\n" lines) into a pipe or a file and shown as
// text on a Windows console, whatever the console's code page.
void UseUtf8StandardStreams();

// ---- raw files ----------------------------------------------------------

// faCreate makes a file or truncates the one there (a link is followed);
// faCreateNew only makes a new one and fails when anything, a dangling link
// too, stands at the path.
enum class TFileAccess : std::uint8_t { faCreate, faCreateNew, faRead, faWrite, faReadWrite };

// A thin owner of one OS file handle; the buffered streams sit on top of it.
class TOSFile {
public:
    TOSFile() = default;
    TOSFile(const TOSFile&) = delete;
    TOSFile& operator=(const TOSFile&) = delete;
    ~TOSFile();

    bool Open(std::string_view path, TFileAccess access, std::string* err);
    // A handle of its own on the process's standard input (a pipe, most
    // often: only Read works on it then).
    bool OpenStandardInput(std::string* err);
    // A FIFO for reading as it comes: waits for a writer to open it (Open
    // never waits).
    bool OpenFifo(std::string_view path, std::string* err);
    // A new file in folder with no name at all (Linux: O_TMPFILE): nothing
    // shows it until LinkAs, and it is gone with its handle. False where the
    // file system (or Windows) cannot make one; the caller then names one.
    bool OpenUnnamed(const TFolder& folder, std::string* err);
    // A new file name in folder; fails when anything, a link too, stands there.
    bool CreateIn(const TFolder& folder, std::string_view name, std::string* err);
    void Close();
    // Takes over other's handle; other is left closed.
    void TakeFrom(TOSFile& other) {
        Close();
        FHandle = std::exchange(other.FHandle, -1);
        FReplaced = std::exchange(other.FReplaced, false);
    }
    int Handle() const { return FHandle; }
    // faCreate found a file of that name and truncated it.
    bool Replaced() const { return FReplaced; }

    // Short counts on end of file; -1 on an OS failure.
    std::int64_t Read(void* buffer, std::int64_t count);
    std::int64_t Write(const void* buffer, std::int64_t count);
    // The same at a given offset, leaving the file position alone.
    std::int64_t ReadAt(void* buffer, std::int64_t count, std::int64_t offset);
    std::int64_t WriteAt(const void* buffer, std::int64_t count, std::int64_t offset);
    // origin 0, 1, 2 as lseek; returns the new position or -1.
    std::int64_t Seek(std::int64_t offset, int origin);
    std::int64_t Size();
    // A regular file, as opposed to a pipe, a device or a socket.
    bool IsRegular();
    bool Truncate(std::int64_t size);
    bool Commit();  // fsync
    // Starts writing the file's data to its disk and returns at once, so that
    // a sync to come has less to wait for. A hint: it promises nothing.
    bool StartWriteback();

private:
    int FHandle = -1;
    bool FReplaced = false;
};

// ---- marked steps ---------------------------------------------------------
// Changes made of several file operations (installation, settings writes)
// name the points between their operations. A host may watch them; the tests
// kill the process there to show that every point leaves a state the next run
// recovers from. Without a hook nothing happens.
using TStepHook = std::function<void(std::string_view step)>;
void SetStepHook(TStepHook hook);
void ReachedStep(std::string_view step);

// ---- host hooks ---------------------------------------------------------
// The engine and the updater never draw: questions and dialogs go through
// hooks that the host program installs (the Qt windows do).

// Windows message-box codes are kept because callers see them in events.
enum TMsgButtons : int { mbOK = 0, mbOKCancel = 1, mbYesNoCancel = 3, mbYesNo = 4 };
enum TMsgResult : int { mrOK = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };
enum class TMsgKind : std::uint8_t { mkInformation, mkWarning, mkError, mkQuestion };

using TMessagePumpHook = std::function<bool()>;
using TMessageBoxHook = std::function<int(const std::string& text, const std::string& caption,
                                          int buttons, TMsgKind kind)>;
// fileName: in the initial folder, out the chosen file. False: cancelled.
using TFileDialogHook = std::function<bool(const std::string& title, const std::string& filter,
                                           const std::string& initialDir, std::string& fileName)>;
// folder: in the start folder, out the chosen one (may not exist yet).
using TFolderDialogHook = std::function<bool(const std::string& title, std::string& folder)>;

void SetMessagePumpHook(TMessagePumpHook hook);
void SetMessageBoxHook(TMessageBoxHook hook);
void SetFileDialogHook(TFileDialogHook hook);
void SetFolderDialogHook(TFolderDialogHook hook);

// Without a hook: false (nothing pending).
bool PumpMessages();
// Without a hook: the text goes to stderr, the answer is OK for OK-only,
// No for Yes/No (and Yes/No/Cancel), Cancel for OK/Cancel.
int MessageBox(const std::string& text, const std::string& caption, int buttons,
               TMsgKind kind = TMsgKind::mkInformation);
// Without a hook: cancelled.
bool FileOpenDialog(const std::string& title, const std::string& filter,
                    const std::string& initialDir, std::string& fileName);
bool FolderDialog(const std::string& title, std::string& folder);

}  // namespace Platform
