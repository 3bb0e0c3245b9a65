// Folders held by path where the system offers no calls relative to a folder
// handle (Windows): each call joins the folder and the name.

#include "Platform.h"

#include <cerrno>

namespace Platform {

namespace {

// The separator is added just where it is missing: "data" and "a.txt" give "data\a.txt", while
// "data/" is left as it ends. An empty folder gets none, since a leading backslash would turn a
// relative name into one at the root.
std::string Join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += name;
    return path;
}

}  // namespace

// Reads the whole listing, and a folder that cannot be listed counts as not empty.
bool FolderIsEmpty(std::string_view path) {
    std::vector<TDirEntry> entries;
    return ListDirectory(path.empty() ? std::string_view(".") : path, entries) && entries.empty();
}

TFolder::~TFolder() = default;

// No handle exists here, so FHandle is a mere flag: 0 for open, -1 for not. An empty path stands
// for the current folder and is accepted without a look.
bool TFolder::Open(std::string_view path) {
    FPath = std::string(path);
    FHandle = (path.empty() || DirectoryExists(path)) ? 0 : -1;
    return FHandle == 0;
}

// FPath is set even when the result is not foOpened; only FHandle tells whether the folder may be
// used.
TFolderOpen TFolder::OpenIn(const TFolder& parent, std::string_view name) {
    FHandle = -1;
    FPath = Join(parent.FPath, name);
    TEntryType type{};
    if (!PathTypeOf(FPath, type)) return TFolderOpen::foMissing;
    // Told apart before the folder test, so that a link is reported as one and not entered.
    if (type == TEntryType::etSymlink) return TFolderOpen::foLink;
    if (type != TEntryType::etDirectory) return TFolderOpen::foNotAFolder;
    FHandle = 0;
    return TFolderOpen::foOpened;
}

bool TFolder::IsOpen() const { return FHandle >= 0; }

bool TFolder::MakeFolder(std::string_view name) const { return CreateDir(Join(FPath, name)); }

bool TFolder::Remove(std::string_view name, bool isFolder) const {
    return isFolder ? RemoveDir(Join(FPath, name)) : DeleteFile(Join(FPath, name));
}

bool TFolder::TypeOf(std::string_view name, TEntryType& type, bool* readOnly) const {
    const std::string path = Join(FPath, name);
    if (!PathTypeOf(path, type)) return false;
    // Only files can report true; a folder gives false whatever its attributes.
    if (readOnly) *readOnly = type == TEntryType::etFile && IsReadOnly(path);
    return true;
}

bool TFolder::UnixTimeOf(std::string_view name, std::int64_t& seconds) const {
    return FileUnixTime(Join(FPath, name), seconds);
}

bool TFolder::SetUnixTime(std::string_view name, std::int64_t seconds) const {
    return SetFileUnixTime(Join(FPath, name), seconds);
}

bool TFolder::SetDosDateTime(std::string_view name, std::uint32_t dosDateTime) const {
    return SetFileDosDateTime(Join(FPath, name), dosDateTime);
}

bool TFolder::ApplyZipAttributes(std::string_view name, std::uint32_t externalAttributes, std::uint8_t hostOS,
                                 bool isDirectory) const {
    // Qualified, because the member of the same name hides the free function.
    return Platform::ApplyZipAttributes(Join(FPath, name), externalAttributes, hostOS, isDirectory);
}

bool TFolder::Rename(std::string_view from, std::string_view to, bool replace, std::string* err) const {
    // Without replace, a taken name is refused before anything is moved.
    if (!replace && PathExists(Join(FPath, to))) {
        if (err) *err = "File exists";
        // The reason goes to errno too, for callers that pass no err.
        errno = EEXIST;
        return false;
    }
    return RenameFile(Join(FPath, from), Join(FPath, to), err);
}

bool TFolder::MakeSymlink(std::string_view target, std::string_view name, std::string* err) const {
    return CreateSymlink(target, Join(FPath, name), err);
}

bool ApplyZipAttributesToNewFile(int handle, std::uint32_t externalAttributes, std::uint8_t hostOS) {
    return ApplyZipAttributes(handle, externalAttributes, hostOS);
}

// Fails without touching the object, so a handle it already holds stays open.
bool TOSFile::OpenUnnamed(const TFolder&, std::string* err) {
    if (err) *err = "no unnamed files here";
    errno = EOPNOTSUPP;
    return false;
}

bool TOSFile::CreateIn(const TFolder& folder, std::string_view name, std::string* err) {
    return Open(Join(folder.FPath, name), TFileAccess::faCreateNew, err);
}

bool TFolder::Link(int, std::string_view, std::string* err) const {
    if (err) *err = "no unnamed files here";
    errno = EOPNOTSUPP;
    return false;
}

}  // namespace Platform
