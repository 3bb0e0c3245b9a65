/*
 * Holds the path checks, URL encoding, error texts and folder removal that sit on top of the
 * Platform calls. RemoveTree and EmptyFolder list a whole tree first and then delete it, several
 * files at a time when there are many, without saying what resisted. DeleteFolderTree walks depth
 * first instead and reports through msg. Both ways delete single entries through DeleteEntry.
 * Error texts are built from the last platform error, so OSErrorMessage has to follow the failed
 * call directly, before another platform call can replace that error.
 */
#include "uPublic.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "Helpers.h"
#include "Messages.h"

namespace {

// Both characters count on every platform, so the path checks below judge a name alike on Linux
// and Windows.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// The result is a view into path and lives no longer than it. "\\srv\pkg\a.zip" gives "\\srv\pkg":
// the separators after the server and the share are at 5 and 9, and the first 9 characters are
// returned. A network path without a share comes back whole.
std::string_view PathDrivePart(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        std::size_t server = path.find_first_of("\\/", 2);
        if (server == std::string_view::npos) return path;
        std::size_t share = path.find_first_of("\\/", server + 1);
        return path.substr(0, share == std::string_view::npos ? path.size() : share);
    }
    return {};
}

// Judges the text alone and does not look at the disk. "a/../b" is refused although it would
// resolve below the base, while empty parts as in "a//b" pass.
bool IsContainedRelativePath(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    if (!PathDrivePart(path).empty() || IsSeparator(path[0])) return false;
    std::size_t start = 0;
    // With "a/" the loop also looks at the empty part after the separator (start equals the size);
    // start then becomes size + 1, which ends it.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool IsSafeName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    if (name.front() == ' ' || name.back() == ' ' || name.back() == '.') return false;
    for (char ch : name) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // the test against 0x20 would refuse every non-ASCII name.
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || std::string_view("\\/:*?\"<>|").find(ch) != std::string_view::npos)
            return false;
    }
    return true;
}

std::string GetTempDir() { return Platform::TempDir(); }

std::string NewTempFileName(const std::string& dir) { return Platform::MakeTempFile(dir, ""); }

// Expects a plain name, not one already encoded: "%" is outside the safe set, so "a%20b" becomes
// "a%2520b". "a b#1.zip" becomes "a%20b%231.zip".
std::string UrlPathOf(std::string_view name) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') c = '/';
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=:@/").find(char(c)) != std::string_view::npos;
        if (safe) {
            out += char(c);
        } else {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        }
    }
    return out;
}

std::string GetUrlBase(std::string_view url) {
    // UTF-8 continuation bytes are never "/" or "\", so a byte scan is safe.
    std::size_t last = url.find_last_of("\\/");
    return last == std::string_view::npos ? std::string() : std::string(url.substr(0, last + 1));
}

// An empty path becomes the separator alone, which is the root folder on Linux; EmptyFolder
// therefore refuses an empty path before it gets here.
std::string AddTrailingSeparator(std::string_view path) {
    std::string s(path);
    if (s.empty() || !IsSeparator(s.back())) s += Platform::PathDelim;
    return s;
}

std::string NativeSeparators(std::string_view path) {
    std::string s(path);
    for (char& c : s)
        if (IsSeparator(c)) c = Platform::PathDelim;
    return s;
}

std::string LastErrorCause() {
    using enum Platform::TErrorKind;
    switch (Platform::LastErrorKind()) {
    case ekNoSpace: return MsgNoSpace;
    case ekAccessDenied: return MsgAccessDenied;
    case ekReadOnlyFileSystem: return MsgReadOnlyFileSystem;
    case ekInUse: return MsgInUse;
    case ekNameTooLong: return MsgNameTooLong;
    case ekNotFound: return MsgNotFound;
    default: return MsgSystemError + Platform::LastErrorText();
    }
}

std::string ShownPath(std::string_view path) {
    std::string shown(path);
#ifdef _WIN32
    SlashesToBackslashes(shown);
#endif
    return shown;
}

std::string OSErrorMessage(std::string_view action, std::string_view path) {
    return std::string(action) + " " + ShownPath(path) + MsgCauseSeparator + LastErrorCause();
}

bool IsDirectoryEntry(const Platform::TDirEntry& entry) {
    return entry.Type == Platform::TEntryType::etDirectory;
}

// Walks over a folder must skip these two entries: following "." would recurse without end, and
// ".." would leave the tree.
bool IsDotEntry(const Platform::TDirEntry& entry) {
    return IsDirectoryEntry(entry) && (entry.Name == "." || entry.Name == "..");
}

namespace {

// Deletes a non-folder entry; a link goes as a link. A read-only file loses
// its mark where that is what stood in the way (Windows), so the common case
// costs one call per file.
bool DeleteEntry(const std::string& path, const Platform::TDirEntry& entry) {
    // Only a plain file gets the second try; a link that cannot be deleted is left alone, so no
    // mark is changed through it.
    if (Platform::DeleteFile(path)) return true;
    return entry.Type == Platform::TEntryType::etFile && Platform::IsReadOnly(path) &&
           Platform::ClearReadOnly(path) && Platform::DeleteFile(path);
}

struct TFolderContents {
    std::vector<std::pair<std::string, Platform::TDirEntry>> Files;  // and links
    std::vector<std::string> Folders;                                // deepest first
};

// path must end in a separator, since entry names are appended as they are.
void Collect(const std::string& path, TFolderContents& into) {
    std::vector<Platform::TDirEntry> entries;
    Platform::ListDirectory(path, entries);
    for (Platform::TDirEntry& entry : entries) {
        if (IsDotEntry(entry)) continue;
        std::string full = path + entry.Name;
        if (IsDirectoryEntry(entry)) {
            // The subfolder is recorded after its own contents, so for "x/" holding a/b the list
            // reads "x/a/b", "x/a", and each folder is empty by its turn. The move has to come
            // last because the recursion still needs full.
            Collect(AddTrailingSeparator(full), into);
            into.Folders.push_back(std::move(full));
        } else {
            into.Files.emplace_back(std::move(full), std::move(entry));
        }
    }
}

// Removing a file mostly waits on the disk (discards, journal), so a few
// removals at once finish an installation of thousands of files in about
// half the time of one after the other.
void DeleteFiles(const TFolderContents& contents) {
    const auto& files = contents.Files;
    // The division rounds down: 511 files give 1 and stay on this thread, 512 give 2 workers, 1024
    // or more give the full 4.
    unsigned workers = std::min<std::size_t>(4, files.size() / 256);
    if (workers < 2) {
        for (const auto& [full, entry] : files) DeleteEntry(full, entry);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&files, &next] {
        // fetch_add returns the value before the addition, so no two workers get the same index.
        // The list is only read, so this counter is all they need to share; a worker stops once
        // its index is past the end.
        for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
            DeleteEntry(files[i].first, files[i].second);
    };
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread works too. All threads must be joined before
    // returning, as they use this function's locals by reference.
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

// Empties folder, which must end in a separator, but keeps the folder itself. Files go before
// folders because RemoveDir needs an empty one. Failures are not reported here; RemoveTree finds
// them by checking the path afterwards.
void RemoveContents(const std::string& folder) {
    TFolderContents contents;
    Collect(folder, contents);
    DeleteFiles(contents);
    for (const std::string& sub : contents.Folders) {
        Platform::ReachedStep("remove.folder");
        Platform::RemoveDir(sub);
    }
}

}  // namespace

void RemoveTemporarySiblings(const std::string& fileName) {
    std::string dir = ExtractFilePath(fileName);
    // A bare file name has no folder part and means the current folder.
    if (dir.empty()) dir = std::string(".") + Platform::PathDelim;
    const std::string prefix = "." + ExtractFileName(fileName) + ".";
    std::vector<Platform::TDirEntry> entries;
    Platform::ListDirectory(dir, entries);
    for (const Platform::TDirEntry& e : entries) {
        // The min keeps substr from throwing on names shorter than the prefix, since rest is taken
        // before starts_with is tested.
        std::string_view rest = std::string_view(e.Name).substr(std::min(e.Name.size(), prefix.size()));
        bool temp = e.Type == Platform::TEntryType::etFile && e.Name.starts_with(prefix) && rest.size() == 6 &&
                    std::all_of(rest.begin(), rest.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                    });
        if (temp) Platform::DeleteFile(dir + e.Name);
    }
}

bool RemoveTree(const std::string& path) {
    if (!Platform::IsSymlink(path) && Platform::DirectoryExists(path)) {
        RemoveContents(AddTrailingSeparator(path));
        Platform::RemoveDir(path);
    } else {
        Platform::DeleteFile(path);
    }
    // The outcome is judged by what is left, so a path that was never there counts as removed.
    return !Platform::PathExists(path);
}

// Goes on after an entry that cannot be deleted, so as much as possible is gone even when the
// result is false. A missing folder counts as success.
bool DeleteFolderTree(std::string path, std::string& msg) {
    // A link that stands where a folder is expected goes, its target stays.
    if (Platform::IsSymlink(path)) {
        if (!Platform::DirectoryExists(path)) return true;
        if (Platform::DeleteFile(path)) return true;
        msg = OSErrorMessage(MsgCannotDeleteFolder, AddTrailingSeparator(path));
        return false;
    }
    if (!Platform::DirectoryExists(path)) return true;
    path = AddTrailingSeparator(path);
    bool failed = false;
    std::vector<Platform::TDirEntry> entries;
    Platform::ListDirectory(path, entries);
    for (const Platform::TDirEntry& entry : entries) {
        if (IsDotEntry(entry)) continue;
        std::string full = path + entry.Name;
        if (IsDirectoryEntry(entry)) {
            if (!DeleteFolderTree(full, msg)) failed = true;
        } else if (!DeleteEntry(full, entry)) {
            failed = true;
        }
    }
    // The folder still holds something, so removing it would fail as well, and its error would
    // overwrite the message a deeper folder left in msg.
    if (failed) return false;
    if (Platform::RemoveDir(path)) return true;
    msg = OSErrorMessage(MsgCannotDeleteFolder, path);
    return false;
}

bool EmptyFolder(std::string path, std::string& msg) {
    if (path.empty()) {
        msg = MsgEmptyPath;
        return false;
    }
    // Emptying a link would empty the folder it points to.
    if (Platform::IsSymlink(path)) Platform::DeleteFile(path);
    if (Platform::DirectoryExists(path)) {
        // What resists removal stays; the folder still counts as emptied.
        RemoveContents(AddTrailingSeparator(path));
        return true;
    }
    // Reached when nothing was there, and also when a link was just deleted, which a real folder
    // now replaces.
    if (Platform::CreateDir(path)) return true;
    msg = OSErrorMessage(MsgCannotCreateFolder, path);
    return false;
}

bool DeleteFileIfExists(const std::string& fileName, std::string& msg) {
    (void)msg;  // deleting reports no error of its own on this platform
    // The result is true even when the file stays; EnsureFolder then meets the obstacle at
    // CreateDir and reports it there.
    if (Platform::FileExists(fileName)) Platform::DeleteFile(fileName);
    return true;
}

// Deletes a file that has the folder's name, but keeps an existing folder with its contents,
// unlike EmptyFolder.
bool EnsureFolder(const std::string& path, std::string& msg) {
    DeleteFileIfExists(path, msg);
    if (Platform::DirectoryExists(path)) return true;
    if (Platform::CreateDir(path)) return true;
    msg = OSErrorMessage(MsgCannotCreateFolder, path);
    return false;
}
