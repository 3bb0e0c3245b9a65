/*
 * Implements the platform layer with Linux and POSIX calls: files and folders, times, process
 * state, locks, starting programs, text conversion and the terminal. Most functions wrap one
 * system call and leave the cause of a failure in errno, which Fail turns into text, so errno must
 * survive any cleanup in between. TFolder holds a folder by descriptor and resolves names relative
 * to it, so its work goes on in the same folder even if a path leading there is renamed. TOSFile
 * owns one descriptor; its transfers run through TransferAll. DOS times are local time and pass
 * through DosFromTime one way and DosToTimes the other.
 */
#include "Platform.h"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <iconv.h>
#include <linux/fs.h>
#include <spawn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

// Programs must declare this themselves; Spawn passes it on so that a child gets the same
// environment.
extern char** environ;

namespace Platform {

namespace {

// A string_view need not end in a zero byte, which the system calls require. The temporary lives
// until the end of the full expression, long enough for a call made within it.
std::string Z(std::string_view s) { return std::string(s); }

// Returns false so that a call can end in "|| Fail(err)". It reads errno, so nothing that may
// change errno can come between the failing call and this one.
bool Fail(std::string* err) {
    if (err) *err = LastErrorText();
    return false;
}

// Follows links, while LstatOf below looks at the link itself. For a dangling link FileExists is
// therefore false and PathExists true.
bool StatOf(std::string_view path, struct stat& st) { return ::stat(Z(path).c_str(), &st) == 0; }
bool LstatOf(std::string_view path, struct stat& st) { return ::lstat(Z(path).c_str(), &st) == 0; }

TEntryType TypeOf(mode_t mode) {
    if (S_ISLNK(mode)) return TEntryType::etSymlink;
    if (S_ISDIR(mode)) return TEntryType::etDirectory;
    if (S_ISREG(mode)) return TEntryType::etFile;
    return TEntryType::etOther;
}

// Packs local time into the DOS form, date in the upper 16 bits and time in the lower. 2024-03-15
// 10:30:21 gives the date 44<<9 | 3<<5 | 15 = 0x586F and the time 10<<11 | 30<<5 | 10 = 0x53CA.
// Seconds are stored halved, so 21 comes back as 20.
std::uint32_t DosFromTime(time_t t) {
    struct tm tmv {};
    if (!localtime_r(&t, &tmv)) return 0;
    int year = tmv.tm_year + 1900;
    if (year < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
    // The year has seven bits, counted from 1980, so 1980 + 127 is the last one; a larger value
    // would run out of the field.
    if (year > 2107) year = 2107;
    std::uint32_t date = std::uint32_t((year - 1980) << 9 | (tmv.tm_mon + 1) << 5 | tmv.tm_mday);
    std::uint32_t time = std::uint32_t(tmv.tm_hour << 11 | tmv.tm_min << 5 | tmv.tm_sec / 2);
    return date << 16 | time;
}

}  // namespace

// ---- files and folders --------------------------------------------------

bool FileExists(std::string_view path) {
    struct stat st {};
    // Whatever is not a folder counts as a file here, including devices and FIFOs.
    return StatOf(path, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
    struct stat st {};
    return StatOf(path, st) && S_ISDIR(st.st_mode);
}

bool PathExists(std::string_view path) {
    struct stat st {};
    return LstatOf(path, st);
}

bool IsSymlink(std::string_view path) {
    struct stat st {};
    return LstatOf(path, st) && S_ISLNK(st.st_mode);
}

bool PathTypeOf(std::string_view path, TEntryType& type) {
    struct stat st {};
    if (!LstatOf(path, st)) return false;
    type = TypeOf(st.st_mode);
    return true;
}

bool IsFifo(std::string_view path) {
    struct stat st {};
    return ::stat(Z(path).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// An empty path is refused here, although other functions take it for the current folder. access
// checks with the real user id, not the effective one.
bool CanEnterDirectory(std::string_view path) {
    return !path.empty() && DirectoryExists(path) && ::access(Z(path).c_str(), X_OK) == 0;
}

bool CanWriteDirectory(std::string_view path) {
    // Creating or removing an entry needs write and search permission together.
    return !path.empty() && DirectoryExists(path) && ::access(Z(path).c_str(), W_OK | X_OK) == 0;
}

// The mode is 0777 less the umask. A name that is already taken fails with EEXIST, even if it is a
// folder.
bool CreateDir(std::string_view path, std::string* err) {
    return ::mkdir(Z(path).c_str(), 0777) == 0 || Fail(err);
}

bool RemoveDir(std::string_view path, std::string* err) {
    return ::rmdir(Z(path).c_str()) == 0 || Fail(err);
}

bool DeleteFile(std::string_view path, std::string* err) {
    // unlink removes a symbolic link itself, never its target.
    return ::unlink(Z(path).c_str()) == 0 || Fail(err);
}

bool RenameFile(std::string_view from, std::string_view to, std::string* err) {
    return ::rename(Z(from).c_str(), Z(to).c_str()) == 0 || Fail(err);
}

// Both paths must exist, and they swap in one step: at no moment is either name missing. File
// systems without RENAME_EXCHANGE make it fail.
bool ExchangePaths(std::string_view a, std::string_view b, std::string* err) {
    return ::renameat2(AT_FDCWD, Z(a).c_str(), AT_FDCWD, Z(b).c_str(), RENAME_EXCHANGE) == 0 || Fail(err);
}

// The target is stored as given and need not exist; a relative one is resolved from the link's own
// folder.
bool CreateSymlink(std::string_view target, std::string_view path, std::string* err) {
    return ::symlink(Z(target).c_str(), Z(path).c_str()) == 0 || Fail(err);
}

// Fills out with the names except "." and "..", in whatever order the system gives them. When
// reading breaks off midway the result is false, but the entries read so far stay in out.
bool ListDirectory(std::string_view path, std::vector<TDirEntry>& out, std::string* err) {
    out.clear();
    int fd = ::open(Z(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(err);
    // From here on the descriptor belongs to dir, and closedir closes both; only when fdopendir
    // fails must it be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return Fail(err);
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        TEntryType type = TEntryType::etOther;
        // Most file systems say the type in the entry itself; ask only when not.
        switch (e->d_type) {
        case DT_REG: type = TEntryType::etFile; break;
        case DT_DIR: type = TEntryType::etDirectory; break;
        case DT_LNK: type = TEntryType::etSymlink; break;
        case DT_UNKNOWN: {
            struct stat st {};
            // If even this fails, the entry is still listed, as etOther.
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = TypeOf(st.st_mode);
            break;
        }
        default: break;
        }
        out.push_back({e->d_name, type});
        // fstatat or the growing vector may have left a value in errno, which would look like a
        // read error at the end of the folder.
        errno = 0;
    }
    bool ok = errno == 0;
    // The text is taken before closedir, which may change errno.
    std::string text = ok ? std::string() : LastErrorText();
    ::closedir(dir);
    if (!ok && err) *err = text;
    return ok;
}

// Stops at the first real entry instead of listing them all. A folder that cannot be opened or
// read counts as not empty, so true means it was really seen to be empty.
bool FolderIsEmpty(std::string_view path) {
    DIR* dir = ::opendir(path.empty() ? "." : Z(path).c_str());
    if (!dir) return false;
    bool empty = true;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        empty = false;
        break;
    }
    if (errno != 0) empty = false;
    ::closedir(dir);
    return empty;
}

std::string NameProblem(std::string_view part) {
    // NAME_MAX of every Linux file system that matters (ext4, XFS, Btrfs, tmpfs).
    constexpr std::size_t MaxName = 255;
    // The limit counts bytes, not characters: 100 characters of three bytes each make 300 and are
    // refused, while exactly 255 bytes pass.
    if (part.size() > MaxName)
        return "a name of " + std::to_string(part.size()) + " bytes (at most " + std::to_string(MaxName) + ")";
    return {};
}

// Names are compared byte for byte here, so the key is the path itself and "A" and "a" stay
// different.
std::string NameKey(std::string_view path) { return std::string(path); }

bool MakesSymlinks() { return true; }

// Follows links; -1 means the size could not be asked, so that an empty file can still answer 0.
std::int64_t FileSize(std::string_view path) {
    struct stat st {};
    return StatOf(path, st) ? std::int64_t(st.st_size) : -1;
}

std::int64_t FreeSpace(std::string_view path) {
    struct statvfs st {};
    if (::statvfs(Z(path).c_str(), &st) != 0) return -1;
    // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it counts in:
    // 1000 blocks of 4096 bytes are 4096000.
    return std::int64_t(st.f_bavail) * std::int64_t(st.f_frsize);
}

// A new or renamed entry is part of the folder's data, so syncing the file alone does not secure
// its name; the folder needs an fsync of its own. An empty path means the current folder.
bool SyncDirectory(std::string_view path) {
    int fd = ::open(Z(path.empty() ? std::string_view(".") : path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes out everything pending on the file system that holds path, not just the file at path.
bool SyncFileSystem(std::string_view path) {
    int fd = ::open(Z(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}

// Append-only counts as well, since such a file cannot be replaced or deleted either. A file that
// cannot be opened, or a file system without these flags, answers false.
bool IsImmutable(std::string_view path) {
    // A link has no flags of its own; O_NONBLOCK keeps a FIFO from waiting.
    int fd = ::open(Z(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool fixed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
    ::close(fd);
    return fixed;
}

// Looks at the owner's write bit alone, not at what this process may do, so the answer is the same
// for root.
bool IsReadOnly(std::string_view path) {
    struct stat st {};
    return StatOf(path, st) && (st.st_mode & S_IWUSR) == 0;
}

bool ClearReadOnly(std::string_view path) {
    struct stat st {};
    if (!StatOf(path, st)) return false;
    // The other permission bits stay: 0444 becomes 0644. The mask drops the file type bits, which
    // st_mode carries too.
    return ::chmod(Z(path).c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool MakeExecutable(std::string_view path) {
    struct stat st {};
    if (!StatOf(path, st)) return false;
    mode_t mode = st.st_mode & 07777;
    // Execute where reading is allowed; the owner can always run it.
    mode |= S_IXUSR;
    // Each execute bit follows its read bit: 0640 becomes 0750, and 0644 becomes 0755.
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    return ::chmod(Z(path).c_str(), mode) == 0;
}

namespace {

// The mode a ZIP entry asks for, from the file's current one; false when the
// entry records nothing to apply.
bool ZipMode(std::uint32_t externalAttributes, std::uint8_t hostOS, mode_t current, mode_t& mode) {
    if (hostOS == 3) {
        // The upper half holds a Unix st_mode: 0x81A40000 gives 0100644, of which 0644 is kept.
        // The mask drops the file type and the set-ID and sticky bits, so an archive cannot set
        // those.
        mode = mode_t(externalAttributes >> 16) & 0777;
        return mode != 0;  // no Unix bits recorded: keep what umask gave
    }
    mode = current & 0777;
    // Other hosts give just a read-only bit, which takes writing from everyone: 0644 becomes 0444.
    if (externalAttributes & 0x01) mode &= ~mode_t(0222);
    return true;
}

}  // namespace

bool ApplyZipAttributes(std::string_view path, std::uint32_t externalAttributes,
                        std::uint8_t hostOS, bool isDirectory) {
    struct stat st {};
    // chmod follows links, so a link is refused here; otherwise its target would get the mode.
    if (!LstatOf(path, st) || S_ISLNK(st.st_mode)) return false;
    mode_t mode;
    if (!ZipMode(externalAttributes, hostOS, st.st_mode, mode)) return true;
    // The owner keeps full access to a folder, or a recorded 0555 would keep later entries from
    // being created in it.
    if (isDirectory) mode |= S_IRWXU;
    return ::chmod(Z(path).c_str(), mode) == 0;
}

bool TFolder::ApplyZipAttributes(std::string_view name, std::uint32_t externalAttributes, std::uint8_t hostOS,
                                 bool isDirectory) const {
    const std::string n = Z(name);
    struct stat st {};
    if (::fstatat(FHandle, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return false;
    mode_t mode;
    if (!ZipMode(externalAttributes, hostOS, st.st_mode, mode)) return true;
    if (isDirectory) mode |= S_IRWXU;
    // Saves a call when nothing would change. The comparison includes the set-ID and sticky bits,
    // so a file that has one still gets the chmod that clears it.
    if ((st.st_mode & 07777) == mode) return true;
    return ::fchmodat(FHandle, n.c_str(), mode, 0) == 0;
}

// For a file already open. Only regular files are changed; any other kind, or a bad handle, gives
// false.
bool ApplyZipAttributes(int handle, std::uint32_t externalAttributes, std::uint8_t hostOS) {
    struct stat st {};
    if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    mode_t mode;
    if (!ZipMode(externalAttributes, hostOS, st.st_mode, mode)) return true;
    if ((st.st_mode & 07777) == mode) return true;
    return ::fchmod(handle, mode) == 0;
}

namespace {

// The mode a new file gets (0666 less the umask), read without changing the
// umask, which other threads' creations would see; 0 when it cannot be read.
mode_t NewFileMode() {
    // Read once per process and then shared, so a later change of the umask goes unnoticed. A
    // umask of 022 gives 0644.
    static const mode_t mode = [] {
        std::FILE* f = std::fopen("/proc/self/status", "re");
        if (!f) return mode_t(0);
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        // Lines that do not start with "Umask:" leave found false; if none does, the 0 sends the
        // caller to the slower way.
        return found ? mode_t(0666 & ~mask) : mode_t(0);
    }();
    return mode;
}

}  // namespace

// For a file just created with mode 0666 and not changed since: its mode is taken from NewFileMode
// instead of being asked. With a umask of 022, an entry that records 0644 needs no system call at
// all.
bool ApplyZipAttributesToNewFile(int handle, std::uint32_t externalAttributes, std::uint8_t hostOS) {
    const mode_t current = NewFileMode();
    if (current == 0) return ApplyZipAttributes(handle, externalAttributes, hostOS);
    mode_t mode;
    if (!ZipMode(externalAttributes, hostOS, current, mode) || mode == current) return true;
    return ::fchmod(handle, mode) == 0;
}

// Either the whole content is on disk under this name or, on failure, the file that was begun is
// removed again. An existing file is left alone and gives false.
bool CreatePrivateFile(std::string_view path, std::string_view content, std::string* err) {
    std::string p = Z(path);
    // O_EXCL: never truncate a key that exists; 0600 before anything is written.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(err);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // Interrupted before anything was written, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += std::size_t(n);
    }
    if (ok) ok = ::fsync(fd) == 0;
    if (!ok) {
        // close and unlink may change errno, and Fail has to report the cause of the first
        // failure.
        int saved = errno;
        ::close(fd);
        ::unlink(p.c_str());
        errno = saved;
        return Fail(err);
    }
    // Some file systems, network ones above all, report a write error only at close, so a failure
    // here also removes the file.
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(p.c_str());
        errno = saved;
        return Fail(err);
    }
    return true;
}

bool IsSharedWithOthers(std::string_view path) {
    struct stat st {};
    // Any group or other bit is enough: 0640 leaves 040 and counts as shared, 0600 does not.
    return StatOf(path, st) && (st.st_mode & 077) != 0;
}

// Copies all twelve mode bits from model. If model cannot be looked up, path gets what a new file
// would, such as 0644 with a umask of 022.
bool MatchPermissions(std::string_view path, std::string_view model) {
    struct stat st {};
    mode_t mode;
    if (::stat(Z(model).c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    return ::chmod(Z(path).c_str(), mode) == 0;
}

// ---- folders held open ------------------------------------------------------

namespace {
// Declared ahead because the TFolder methods use them before the section on times defines them.
bool DosToTimes(std::uint32_t dosDateTime, struct timespec (&ts)[2]);
void UnixToTimes(std::int64_t seconds, struct timespec (&ts)[2]);
}  // namespace

TFolder::~TFolder() {
    if (FHandle >= 0) ::close(FHandle);
}

// Any folder held before is closed first, even if the new one then fails to open. An O_PATH handle
// serves as a starting point for the calls ending in "at", not for reading the folder.
bool TFolder::Open(std::string_view path) {
    if (FHandle >= 0) ::close(FHandle);
    // O_PATH: entering a folder needs search permission only, as a path does.
    FHandle = ::open(path.empty() ? "." : Z(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return FHandle >= 0;
}

// Enters one folder without following a link of that name. parent must be another object, because
// this one's old handle is closed before parent's is used.
TFolderOpen TFolder::OpenIn(const TFolder& parent, std::string_view name) {
    if (FHandle >= 0) ::close(FHandle);
    const std::string n = Z(name);
    FHandle = ::openat(parent.FHandle, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (FHandle >= 0) return TFolderOpen::foOpened;
    if (errno == ENOENT) return TFolderOpen::foMissing;
    // Only these two errors mean that something other than a folder has the name; the rest, such
    // as missing permission, are real failures.
    if (errno != ENOTDIR && errno != ELOOP) return TFolderOpen::foFailed;
    // A link and a file both answer ENOTDIR.
    struct stat st {};
    if (::fstatat(parent.FHandle, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? TFolderOpen::foMissing : TFolderOpen::foFailed;
    return S_ISLNK(st.st_mode) ? TFolderOpen::foLink : TFolderOpen::foNotAFolder;
}

bool TFolder::IsOpen() const { return FHandle >= 0; }

bool TFolder::MakeFolder(std::string_view name) const { return ::mkdirat(FHandle, Z(name).c_str(), 0777) == 0; }

bool TFolder::Remove(std::string_view name, bool isFolder) const {
    // Without AT_REMOVEDIR only non-folders can be removed, and with it only empty folders, so a
    // wrong isFolder fails instead of removing the wrong kind.
    return ::unlinkat(FHandle, Z(name).c_str(), isFolder ? AT_REMOVEDIR : 0) == 0;
}

bool TFolder::TypeOf(std::string_view name, TEntryType& type, bool* readOnly) const {
    struct stat st {};
    if (::fstatat(FHandle, Z(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Qualified, because inside the class the plain name means this method.
    type = Platform::TypeOf(st.st_mode);
    if (readOnly) *readOnly = (st.st_mode & S_IWUSR) == 0;
    return true;
}

// Follows a link to its target's time, whereas the two setters below change the link itself.
bool TFolder::UnixTimeOf(std::string_view name, std::int64_t& seconds) const {
    struct stat st {};
    if (::fstatat(FHandle, Z(name).c_str(), &st, 0) != 0) return false;
    seconds = std::int64_t(st.st_mtime);
    return true;
}

bool TFolder::SetUnixTime(std::string_view name, std::int64_t seconds) const {
    struct timespec ts[2];
    UnixToTimes(seconds, ts);
    return ::utimensat(FHandle, Z(name).c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TFolder::SetDosDateTime(std::string_view name, std::uint32_t dosDateTime) const {
    struct timespec ts[2];
    return DosToTimes(dosDateTime, ts) && ::utimensat(FHandle, Z(name).c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// Both names are in this folder. Without replace, three ways are tried, from the strictest to the
// most widely supported.
bool TFolder::Rename(std::string_view from, std::string_view to, bool replace, std::string* err) const {
    const std::string f = Z(from), t = Z(to);
    if (replace) return ::renameat(FHandle, f.c_str(), FHandle, t.c_str()) == 0 || Fail(err);
    if (::renameat2(FHandle, f.c_str(), FHandle, t.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two say that the file system or the kernel lacks the flag; anything else, EEXIST
    // included, is the real answer.
    if (errno != EINVAL && errno != ENOSYS) return Fail(err);
    // No RENAME_NOREPLACE here (some network file systems): a hard link
    // refuses a taken name as well.
    if (::linkat(FHandle, f.c_str(), FHandle, t.c_str(), 0) == 0) {
        ::unlinkat(FHandle, f.c_str(), 0);
        return true;
    }
    if (errno == EEXIST) return Fail(err);
    // Nor hard links (FAT): look, then rename.
    struct stat st {};
    // A link counts as a taken name even when its target is missing, hence no following here.
    if (::fstatat(FHandle, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return Fail(err);
    }
    return ::renameat(FHandle, f.c_str(), FHandle, t.c_str()) == 0 || Fail(err);
}

// Gives a name to a file opened by OpenUnnamed, which until then would vanish on closing. A taken
// name fails; nothing is replaced.
bool TFolder::Link(int handle, std::string_view name, std::string* err) const {
    const std::string n = Z(name);
    // The handle itself needs CAP_DAC_READ_SEARCH (before Linux 6.10
    // always); its /proc name works for everyone, at the cost of a lookup.
    static std::atomic<bool> emptyPathRefused{false};
    // The flag only saves a useless first attempt and guards no other data, so relaxed order is
    // enough.
    if (!emptyPathRefused.load(std::memory_order_relaxed)) {
        if (::linkat(handle, "", FHandle, n.c_str(), AT_EMPTY_PATH) == 0) return true;
        // Those two are how the kernel refuses an empty path without the capability. Errors such
        // as EEXIST would come back the second way as well, so they end it here.
        if (errno != ENOENT && errno != EPERM) return Fail(err);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(handle);
    if (::linkat(AT_FDCWD, self.c_str(), FHandle, n.c_str(), AT_SYMLINK_FOLLOW) != 0) return Fail(err);
    // Set only after the second way worked. ENOENT can also mean that the folder is gone, which
    // must not switch off the direct way for good.
    emptyPathRefused.store(true, std::memory_order_relaxed);
    return true;
}

bool TFolder::MakeSymlink(std::string_view target, std::string_view name, std::string* err) const {
    return ::symlinkat(Z(target).c_str(), FHandle, Z(name).c_str()) == 0 || Fail(err);
}

// ---- times ---------------------------------------------------------------

namespace {

// Turns a DOS time, which is local, into the same access and modification time for utimensat. The
// start of the hour comes from mktime or the cache; minutes and seconds are added afterwards.
bool DosToTimes(std::uint32_t dosDateTime, struct timespec (&ts)[2]) {
    // mktime reads the zone file anew on every call; files of one archive
    // mostly share their hours, and an offset changes only on the hour.
    thread_local std::uint32_t cachedHour = 0xFFFFFFFF;
    // The cache belongs to each thread, so it needs no lock. Its first key cannot match, as a real
    // one has only 21 bits.
    thread_local time_t cachedBase = 0;
    std::uint32_t date = dosDateTime >> 16, time = dosDateTime & 0xFFFF;
    // Dropping the lower 11 bits, minutes and seconds, leaves date and hour: 10:30:20 and 10:59:58
    // on one day share a key.
    std::uint32_t hourKey = dosDateTime >> 11;
    if (hourKey != cachedHour) {
        struct tm tmv {};
        tmv.tm_year = int((date >> 9) & 0x7F) + 80;
        // tm counts months from 0. Fields out of range are not refused: an all-zero value has
        // month -1 and day 0, which mktime turns into 1979-11-30.
        tmv.tm_mon = int((date >> 5) & 0x0F) - 1;
        tmv.tm_mday = int(date & 0x1F);
        tmv.tm_hour = int(time >> 11);
        // Lets the zone rules decide whether summer time applies on that date.
        tmv.tm_isdst = -1;
        // glibc guards its zone state with a lock of its own that sanitizers
        // cannot see; extraction threads take this one around it.
        static std::mutex zoneLock;
        time_t t;
        {
            std::lock_guard<std::mutex> guard(zoneLock);
            t = ::mktime(&tmv);
        }
        // The cache is left as it was, so a failure cannot spoil the next lookup.
        if (t == time_t(-1)) return false;
        cachedHour = hourKey;
        cachedBase = t;
    }
    // For the time word 0x53CA, (0x53CA >> 5) & 0x3F is 30 minutes and 0x53CA & 0x1F is 10, so
    // 1800 + 20 seconds are added to the hour.
    ts[0].tv_sec = cachedBase + time_t((time >> 5) & 0x3F) * 60 + time_t(time & 0x1F) * 2;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    return true;
}

}  // namespace

bool SetFileDosDateTime(std::string_view path, std::uint32_t dosDateTime) {
    struct timespec ts[2];
    return DosToTimes(dosDateTime, ts) &&
           ::utimensat(AT_FDCWD, Z(path).c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetFileDosDateTime(int handle, std::uint32_t dosDateTime) {
    struct timespec ts[2];
    return DosToTimes(dosDateTime, ts) && ::futimens(handle, ts) == 0;
}

// 0 means the time could not be read; it cannot be mistaken for a time, since the earliest one
// DosFromTime packs has month and day 1.
std::uint32_t FileDosDateTime(int handle) {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return 0;
    return DosFromTime(st.st_mtime);
}

std::uint32_t FileDosDateTime(std::string_view path) {
    struct stat st {};
    if (!StatOf(path, st)) return 0;
    return DosFromTime(st.st_mtime);
}

std::uint32_t CurrentDosDateTime() { return DosFromTime(::time(nullptr)); }

std::int64_t CurrentUnixTime() { return std::int64_t(::time(nullptr)); }

namespace {

void UnixToTimes(std::int64_t seconds, struct timespec (&ts)[2]) {
    ts[0].tv_sec = time_t(seconds);
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
}

}  // namespace

bool SetFileUnixTime(std::string_view path, std::int64_t seconds) {
    struct timespec ts[2];
    UnixToTimes(seconds, ts);
    return ::utimensat(AT_FDCWD, Z(path).c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetFileUnixTime(int handle, std::int64_t seconds) {
    struct timespec ts[2];
    UnixToTimes(seconds, ts);
    return ::futimens(handle, ts) == 0;
}

bool FileUnixTime(std::string_view path, std::int64_t& seconds) {
    struct stat st {};
    if (!StatOf(path, st)) return false;
    seconds = std::int64_t(st.st_mtime);
    return true;
}

std::uint32_t DosDateTimeOfUnixTime(std::int64_t seconds) { return DosFromTime(time_t(seconds)); }

// seconds is left alone on failure. Going to DOS time and back loses an odd second: :21 returns as
// :20.
bool UnixTimeOfDosDateTime(std::uint32_t dosDateTime, std::int64_t& seconds) {
    struct timespec ts[2];
    if (!DosToTimes(dosDateTime, ts)) return false;
    seconds = std::int64_t(ts[0].tv_sec);
    return true;
}

// ---- process state ------------------------------------------------------

std::string GetCurrentDir() {
    std::string buf(4096, '\0');
    // ERANGE means the buffer was too small, so it is doubled, 4096 to 8192 and on; any other
    // error, such as a removed folder, gives an empty string.
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

bool SetCurrentDir(std::string_view path) { return ::chdir(Z(path).c_str()) == 0; }

std::string ProgramPath() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return {};
    // readlink writes no closing zero, so its count is the only sign of where the path ends.
    buf.resize(std::size_t(n));
    return buf;
}

int CurrentProcessId() { return int(::getpid()); }

std::string HostName() {
    // Zeroed and one byte larger than announced, so even a name cut short ends in a zero.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string UserName() {
    // The account of the process, not what the environment claims.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    // An account without an entry in the user database, common in containers, is named by its
    // number.
    return std::to_string(::geteuid());
}

void SystemLog(std::string_view ident, std::string_view line, bool error) {
    // openlog keeps the pointer: the ident must outlive every call.
    static std::mutex lock;
    static std::string opened;
    std::lock_guard<std::mutex> hold(lock);
    // Reopened only when the ident changes. The lock spans both calls, so no other thread can
    // change the ident between openlog and syslog.
    if (opened != ident) {
        opened.assign(ident);
        ::openlog(opened.c_str(), LOG_PID, LOG_USER);
    }
    ::syslog(error ? LOG_ERR : LOG_INFO, "%.*s", int(line.size()), line.data());
}

int UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, which can be fewer than the machine has. The
    // call fails if the kernel's mask is larger than cpu_set_t; then the number online is used.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

std::uint64_t PhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // Widened before multiplying, so the product cannot overflow a 32-bit long. 0 means unknown.
    return pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
}

std::string TempDir() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also keeps dir.back() from being called on an empty
    // string.
    std::string dir = (env && *env) ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

// Creates the file as well as the name, so nobody else can take it in between. It is closed again
// and left for the caller to open and remove; an empty result means failure.
std::string MakeTempFile(std::string_view dir, std::string_view prefix) {
    std::string name = Z(dir);
    if (!name.empty() && name.back() != '/') name += '/';
    name += Z(prefix) + "XXXXXX";
    // mkostemp overwrites the six X in place, hence the writable data().
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return {};
    ::close(fd);
    return name;
}

std::string MakeTempDirectory(std::string_view dir, std::string_view prefix) {
    std::string name = Z(dir);
    if (!name.empty() && name.back() != '/') name += '/';
    name += Z(prefix) + "XXXXXX";
    if (!::mkdtemp(name.data())) return {};
    return name;
}

// Returns false only if somebody else holds the lock; if it cannot be set up at all the answer is
// true, so such trouble does not stop the program. flock belongs to the opened descriptor, so a
// second call in the same process is refused too. O_CLOEXEC keeps started programs from inheriting
// the lock and holding it longer than this process lives.
bool AcquireInstanceLock(std::string_view name) {
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && DirectoryExists(runtime)) {
        dir = runtime;
    } else {
        // The shared temporary folder is writable by everyone: the lock goes in a
        // folder of our own there, so nobody else can plant or hold our file.
        dir = TempDir() + Z(name) + "-" + std::to_string(::getuid());
        ::mkdir(dir.c_str(), 0700);
        // The mkdir result is not looked at, since the folder may be left from an earlier run.
        // What counts is that the name is now a real folder, not a link, and belongs to this user.
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            return true;
    }
    std::string path = dir + "/" + Z(name) + ".lock";
    // Held until the process ends: the descriptor is deliberately never closed.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Read before close, which may change errno.
    bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
}

// Locks the folder itself, so no lock file is left in it. As above, false means held elsewhere and
// true also covers a folder that cannot be locked.
bool AcquireFolderLock(std::string_view folder) {
    // Read access is enough for flock: every account that can run the program there can take it.
    int fd = ::open(Z(folder.empty() ? std::string_view(".") : folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    // Held until the process ends: the descriptor is deliberately never closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
}

namespace {

// True means that the program was started, not that it succeeded; its process id is not kept. The
// path is used as given, without a search through PATH.
bool Spawn(const std::string& program, const std::vector<std::string>& args, bool detached, std::string* err) {
    std::vector<char*> argv;
    // Room for the program's own name in front and the null that must end the list. The pointers
    // refer to the caller's strings, which outlive the call.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own takes the child off this terminal, so Ctrl+C typed here does not reach
    // it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A detached child must not hold on to this process's input and output, or a reader of that
    // pipe would wait for its end.
    if (detached) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawn returns the error code and need not set errno, so Fail would show the wrong
        // text.
        if (err) *err = std::strerror(rc);
        return false;
    }
    return true;
}

}  // namespace

bool StartProgram(const std::string& program, const std::vector<std::string>& args, std::string* err) {
    return Spawn(program, args, false, err);
}

bool StartDetachedProgram(const std::string& program, const std::vector<std::string>& args, std::string* err) {
    return Spawn(program, args, true, err);
}

bool SetBackgroundPriority() {
    // glibc has no wrapper for ioprio_set; class 3 (idle) in the top bits.
    constexpr int IoprioWhoProcess = 1, IoprioClassIdle = 3, IoprioClassShift = 13;
    // Both are attempted even if the first fails; true needs both. On Linux they act on the
    // calling thread, so it matters which one calls.
    const bool cpu = ::setpriority(PRIO_PROCESS, 0, 19) == 0;
    const bool io = ::syscall(SYS_ioprio_set, IoprioWhoProcess, 0, IoprioClassIdle << IoprioClassShift) == 0;
    return cpu && io;
}

// Reads errno, so it has to be called right after the failure, as does LastErrorKind below.
std::string LastErrorText() { return std::strerror(errno); }

TErrorKind LastErrorKind() {
    switch (errno) {
    case ENOSPC:
    case EDQUOT: return TErrorKind::ekNoSpace;
    case EACCES:
    case EPERM: return TErrorKind::ekAccessDenied;
    case EROFS: return TErrorKind::ekReadOnlyFileSystem;
    case EBUSY:
    // A program that is running cannot be opened for writing, which Linux reports with this code.
    case ETXTBSY: return TErrorKind::ekInUse;
    case ENAMETOOLONG: return TErrorKind::ekNameTooLong;
    case ENOENT:
    // A file standing where the path needs a folder also means that the path leads nowhere.
    case ENOTDIR: return TErrorKind::ekNotFound;
    default: return TErrorKind::ekOther;
    }
}

namespace {

// The whole text in one iconv pass; false if any byte does not convert.
bool Iconv(std::string_view in, const char* to, const char* from, std::string& out) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == iconv_t(-1)) return false;
    // Four bytes of output for each byte of input, and four spare: 10 bytes get 44. Should that
    // not suffice, iconv reports an error and the result is false, not a text cut short.
    std::string result(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = result.data();
    std::size_t dstLeft = result.size();
    std::size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    ::iconv_close(cd);
    // out is touched only after full success, so on failure the caller still has its old value.
    if (rc == std::size_t(-1) || srcLeft != 0) return false;
    result.resize(result.size() - dstLeft);
    out = std::move(result);
    return true;
}

}  // namespace

// The code page must be a name that iconv knows; an unknown one gives false, just like a byte that
// does not convert.
bool ConvertToUtf8(std::string_view in, const std::string& fromCodePage, std::string& out) {
    return Iconv(in, "UTF-8", fromCodePage.c_str(), out);
}

bool ConvertFromUtf8(std::string_view in, const std::string& toCodePage, std::string& out) {
    return Iconv(in, toCodePage.c_str(), "UTF-8", out);
}

bool IsTerminal(int standardStream) { return ::isatty(standardStream) == 1; }

void DetachStandardStreams() {
    // Buffered output must leave now, or it would end up in /dev/null with everything after it.
    std::fflush(nullptr);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // open gives the lowest free number, so if one of the three was closed, null may itself be 0,
    // 1 or 2 and has to stay open.
    if (null > 2) ::close(null);
}

// Talks to the terminal directly, so it works with input and output redirected. Without a terminal
// it returns false and leaves line alone.
bool ReadSecretLine(const std::string& prompt, std::string& line) {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    std::string shown = prompt;
    (void)!::write(fd, shown.data(), shown.size());
    struct termios old {};
    bool quiet = ::tcgetattr(fd, &old) == 0;
    if (quiet) {
        struct termios noEcho = old;
        // Only the echo goes; the terminal keeps its line editing, so a backspace still works.
        noEcho.c_lflag &= tcflag_t(~ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &noEcho);
    }
    line.clear();
    char c;
    bool got = false;
    while (::read(fd, &c, 1) == 1) {
        // Tells an empty line from no input: Enter alone returns true with an empty line, while
        // end of input before any byte returns false.
        got = true;
        if (c == '\n') break;
        line += c;
    }
    // TCSAFLUSH also drops input not yet read. The line break is then written by hand, as the one
    // typed was not shown.
    if (quiet) ::tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    return got;
}

namespace {
void (*InterruptHandler)() = nullptr;
// Runs inside the signal, at any point of the program, so the handler may only do what is allowed
// there, such as setting a flag.
void OnSignal(int) {
    if (InterruptHandler) InterruptHandler();
}
}  // namespace

void SetInterruptHandler(void (*handler)()) {
    // Stored before the signals are connected, so that the first one already finds it. A null
    // handler brings back the default, which ends the process.
    InterruptHandler = handler;
    struct sigaction sa {};
    sa.sa_handler = handler ? OnSignal : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

// A write to a pipe whose reader has gone then fails with EPIPE instead of ending the process.
void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

// The first element is the program's own name, as in argv.
std::vector<std::string> ProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

void UseUtf8StandardStreams() {}

// ---- raw files ----------------------------------------------------------

TOSFile::~TOSFile() { Close(); }

bool TOSFile::OpenStandardInput(std::string* err) {
    Close();
    FReplaced = false;
    // A duplicate is taken, so that Close leaves the real standard input open.
    FHandle = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    return FHandle >= 0 || Fail(err);
}

// The open waits until somebody opens the other end for writing, unlike Open with faRead, which
// does not wait.
bool TOSFile::OpenFifo(std::string_view path, std::string* err) {
    Close();
    FReplaced = false;
    FHandle = ::open(Z(path).c_str(), O_RDONLY | O_CLOEXEC);
    return FHandle >= 0 || Fail(err);
}

// faCreate makes a file or empties the one there, faCreateNew only makes one, and the other modes
// need an existing file. The file held before is closed in any case, so after a failure nothing is
// open.
bool TOSFile::Open(std::string_view path, TFileAccess access, std::string* err) {
    Close();
    FReplaced = false;
    std::string p = Z(path);
    if (access == TFileAccess::faCreate || access == TFileAccess::faCreateNew) {
        // The usual case, a file that is not there yet, costs one call. O_EXCL
        // fails on any link, dangling or not: nothing is written through one.
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FHandle = fd;
            return true;
        }
        // faCreateNew stops at a taken name; faCreate goes on to empty the existing file.
        if (errno != EEXIST || access == TFileAccess::faCreateNew) return Fail(err);
        // A file without owner write permission counts as read-only, for root too.
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
            // Root passes the permission check of open, so the refusal must be made by hand, with
            // the error another user would get.
            errno = EACCES;
            return Fail(err);
        }
        fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return Fail(err);
        FHandle = fd;
        // Tells that a file already there was emptied; each open starts it at false.
        FReplaced = true;
        return true;
    }
    int flags = O_CLOEXEC;
    switch (access) {
    // Without a writer a FIFO would keep the open waiting; on a file the
    // flag changes nothing.
    case TFileAccess::faRead: flags |= O_RDONLY | O_NONBLOCK; break;
    case TFileAccess::faWrite: flags |= O_WRONLY; break;
    default: flags |= O_RDWR; break;
    }
    int fd = ::open(p.c_str(), flags, 0666);
    if (fd < 0) return Fail(err);
    // Opening a folder for reading succeeds on Linux; it is no file to read.
    struct stat st {};
    // O_RDONLY is 0, so it cannot be tested as a bit; the access mode has to be masked out and
    // compared.
    if ((flags & O_ACCMODE) == O_RDONLY && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        // Set after close, which could have changed it.
        errno = EISDIR;
        return Fail(err);
    }
    FHandle = fd;
    return true;
}

// The file has no name and disappears on closing unless TFolder::Link gives it one first. File
// systems without O_TMPFILE make this fail.
bool TOSFile::OpenUnnamed(const TFolder& folder, std::string* err) {
    Close();
    FReplaced = false;
    FHandle = ::openat(folder.FHandle, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    return FHandle >= 0 || Fail(err);
}

// Fails on any taken name, links included, so the file is known to be new.
bool TOSFile::CreateIn(const TFolder& folder, std::string_view name, std::string* err) {
    Close();
    FReplaced = false;
    FHandle = ::openat(folder.FHandle, Z(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return FHandle >= 0 || Fail(err);
}

void TOSFile::Close() {
    if (FHandle >= 0) ::close(FHandle);
    // Marks the object as closed; a second Close, such as the destructor's, then does not close a
    // number that may by now belong to another file.
    FHandle = -1;
}

namespace {

// Runs a transfer to its end: short counts and interruptions are retried.
template <typename Step>
std::int64_t TransferAll(std::int64_t count, Step step) {
    std::int64_t total = 0;
    while (total < count) {
        ssize_t n = step(total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += n;
    }
    return total;
}

}  // namespace

std::int64_t TOSFile::Read(void* buffer, std::int64_t count) {
    auto* p = static_cast<char*>(buffer);
    return TransferAll(count, [&](std::int64_t done) {
        return ::read(FHandle, p + done, std::size_t(count - done));
    });
}

std::int64_t TOSFile::Write(const void* buffer, std::int64_t count) {
    auto* p = static_cast<const char*>(buffer);
    return TransferAll(count, [&](std::int64_t done) {
        return ::write(FHandle, p + done, std::size_t(count - done));
    });
}

// Reads at offset without using or moving the position that Read, Write and Seek share.
std::int64_t TOSFile::ReadAt(void* buffer, std::int64_t count, std::int64_t offset) {
    auto* p = static_cast<char*>(buffer);
    return TransferAll(count, [&](std::int64_t done) {
        // Both the buffer and the file offset move on by what is done, so a retry continues where
        // the short read stopped.
        return ::pread(FHandle, p + done, std::size_t(count - done), off_t(offset + done));
    });
}

std::int64_t TOSFile::WriteAt(const void* buffer, std::int64_t count, std::int64_t offset) {
    auto* p = static_cast<const char*>(buffer);
    return TransferAll(count, [&](std::int64_t done) {
        return ::pwrite(FHandle, p + done, std::size_t(count - done), off_t(offset + done));
    });
}

std::int64_t TOSFile::Seek(std::int64_t offset, int origin) {
    // 0 counts from the start and 1 from the current position; every other value counts from the
    // end.
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FHandle, off_t(offset), whence);
    return r < 0 ? -1 : std::int64_t(r);
}

std::int64_t TOSFile::Size() {
    struct stat st {};
    return ::fstat(FHandle, &st) == 0 ? std::int64_t(st.st_size) : -1;
}

bool TOSFile::IsRegular() {
    struct stat st {};
    return ::fstat(FHandle, &st) == 0 && S_ISREG(st.st_mode);
}

// Can also lengthen the file, with zeros in the new part; the current position stays where it was.
bool TOSFile::Truncate(std::int64_t size) { return ::ftruncate(FHandle, off_t(size)) == 0; }

bool TOSFile::Commit() { return ::fsync(FHandle) == 0; }

// Offset 0 with length 0 covers the whole file. This only starts the writing and does not wait,
// nor does it secure the file's metadata, so Commit is still needed for that.
bool TOSFile::StartWriteback() { return ::sync_file_range(FHandle, 0, 0, SYNC_FILE_RANGE_WRITE) == 0; }

}  // namespace Platform
