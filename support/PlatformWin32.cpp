#include "Platform.h"

// Windows 7 and later. Inside, paths are UTF-8 with "/" as on Linux; at the
// door they become UTF-16 with "\" (and "\\?\" once they near MAX_PATH), and
// only the wide API is called. A TOSFile handle is a C runtime descriptor
// over the Windows handle, so the int of the shared header holds it.

#include <windows.h>
#include <sddl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// windows.h turns these into macros of its A/W pairs.
#undef DeleteFile
#undef MessageBox
#undef CreateSymlink

namespace Platform {

namespace {

std::wstring Widen(std::string_view s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string Narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// A path as the OS is given it: "\" between parts, and past MAX_PATH the
// "\\?\" form, which takes no "." or ".." and no relative path, so the full
// path is made first.
std::wstring OsPath(std::string_view path) {
    std::wstring w = Widen(path);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0) return w;
    DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return w;
    std::wstring full(n, L'\0');
    n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// A path the OS gave, in the inside form.
std::string InsidePath(std::wstring_view w) {
    std::string s = Narrow(w);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

bool Fail(std::string* err) {
    if (err) *err = LastErrorText();
    return false;
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

DWORD AttributesOf(std::string_view path) { return ::GetFileAttributesW(OsPath(path).c_str()); }

// Attributes with reparse points followed to what they lead to.
bool FollowedAttributes(std::string_view path, DWORD& attrs) {
    std::wstring p = OsPath(path);
    attrs = ::GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    attrs = info.dwFileAttributes;
    return ok;
}

TEntryType TypeOf(DWORD attrs) {
    // Junctions and mount points lead elsewhere as links do: never followed.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return TEntryType::etSymlink;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return TEntryType::etDirectory;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return TEntryType::etOther;
    return TEntryType::etFile;
}

std::uint32_t DosFromFileTime(const FILETIME& ft) {
    SYSTEMTIME utc{}, local{};
    if (!::FileTimeToSystemTime(&ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
    int year = local.wYear;
    if (year < 1980) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00:00
    if (year > 2107) year = 2107;
    std::uint32_t date = std::uint32_t((year - 1980) << 9 | local.wMonth << 5 | local.wDay);
    std::uint32_t time = std::uint32_t(local.wHour << 11 | local.wMinute << 5 | local.wSecond / 2);
    return date << 16 | time;
}

// The local time of the stamp, with the offset in force on that date (not
// today's, which LocalFileTimeToFileTime would use).
bool FileTimeFromDos(std::uint32_t dosDateTime, FILETIME& ft) {
    std::uint32_t date = dosDateTime >> 16, time = dosDateTime & 0xFFFF;
    SYSTEMTIME local{};
    local.wYear = WORD(((date >> 9) & 0x7F) + 1980);
    local.wMonth = WORD((date >> 5) & 0x0F);
    local.wDay = WORD(date & 0x1F);
    local.wHour = WORD(time >> 11);
    local.wMinute = WORD((time >> 5) & 0x3F);
    local.wSecond = WORD((time & 0x1F) * 2);
    SYSTEMTIME utc{};
    return ::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && ::SystemTimeToFileTime(&utc, &ft);
}

// The DOS attributes a ZIP entry asks for: its own low byte when made on
// DOS or Windows; from a Unix mode only read-only (no owner write bit).
bool ZipDosAttributes(std::uint32_t externalAttributes, std::uint8_t hostOS, bool isDirectory, DWORD& attrs) {
    DWORD want = 0;
    if (hostOS == 3) {
        std::uint32_t mode = (externalAttributes >> 16) & 0777;
        if (mode == 0) return false;  // no Unix bits recorded
        if (!(mode & 0200)) want |= FILE_ATTRIBUTE_READONLY;
    } else {
        want = externalAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
    // A read-only folder means nothing to Windows but Explorer's own use of it.
    if (isDirectory) want &= ~DWORD(FILE_ATTRIBUTE_READONLY);
    constexpr DWORD Kept = ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    attrs = (attrs & Kept) | want;
    if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
    return true;
}

// The SID of the user this process runs as, as SDDL text.
std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::wstring result;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buf(size);
    if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
            result = text;
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return result;
}

}  // namespace

// ---- files and folders --------------------------------------------------

bool FileExists(std::string_view path) {
    DWORD attrs;
    return FollowedAttributes(path, attrs) && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(std::string_view path) {
    DWORD attrs;
    return FollowedAttributes(path, attrs) && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(std::string_view path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

bool IsSymlink(std::string_view path) {
    DWORD attrs = AttributesOf(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool PathTypeOf(std::string_view path, TEntryType& type) {
    DWORD attrs = AttributesOf(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return false;
    type = TypeOf(attrs);
    return true;
}

// Windows' named pipes live apart from the file system's names.
bool IsFifo(std::string_view) { return false; }

bool CanEnterDirectory(std::string_view path) {
    if (path.empty() || !DirectoryExists(path)) return false;
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileExW((OsPath(path) + L"\\*").c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::FindClose(h);
    return true;
}

bool CanWriteDirectory(std::string_view path) {
    if (path.empty() || !DirectoryExists(path)) return false;
    // Access rights are many and inherited: trying is the only sure answer.
    std::string probe = MakeTempFile(path, ".wprobe");
    if (probe.empty()) return false;
    return ::DeleteFileW(OsPath(probe).c_str()) != 0;
}

bool CreateDir(std::string_view path, std::string* err) {
    return ::CreateDirectoryW(OsPath(path).c_str(), nullptr) || Fail(err);
}

bool RemoveDir(std::string_view path, std::string* err) {
    return ::RemoveDirectoryW(OsPath(path).c_str()) || Fail(err);
}

bool DeleteFile(std::string_view path, std::string* err) {
    std::wstring p = OsPath(path);
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    // A link to a folder is removed as a folder, never its target's contents.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return ::RemoveDirectoryW(p.c_str()) || Fail(err);
    if (::DeleteFileW(p.c_str())) return true;
    // As unlink does, a read-only file goes too.
    if (::GetLastError() == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_READONLY)) {
        ::SetFileAttributesW(p.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
        if (::DeleteFileW(p.c_str())) return true;
        DWORD saved = ::GetLastError();
        ::SetFileAttributesW(p.c_str(), attrs);
        ::SetLastError(saved);
    }
    return Fail(err);
}

bool RenameFile(std::string_view from, std::string_view to, std::string* err) {
    std::wstring f = OsPath(from), t = OsPath(to);
    constexpr DWORD Flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (::MoveFileExW(f.c_str(), t.c_str(), Flags)) return true;
    // rename replaces a read-only file as any other; MoveFileEx refuses.
    const DWORD error = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(t.c_str());
    ::SetLastError(error);
    if (error == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        ::SetFileAttributesW(t.c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
        if (::MoveFileExW(f.c_str(), t.c_str(), Flags)) return true;
        DWORD saved = ::GetLastError();
        ::SetFileAttributesW(t.c_str(), attrs);
        ::SetLastError(saved);
    }
    return Fail(err);
}

// Windows has no exchange of two names: the caller renames in two steps.
bool ExchangePaths(std::string_view, std::string_view, std::string* err) {
    if (err) *err = "not supported";
    return false;
}

bool CreateSymlink(std::string_view target, std::string_view path, std::string* err) {
    std::wstring t = Widen(target);
    std::replace(t.begin(), t.end(), L'/', L'\\');
    // Without the privilege, Windows 10's developer mode still allows it; older
    // systems reject the flag itself.
    constexpr DWORD Unprivileged = 0x2;
    std::wstring p = OsPath(path);
    if (::CreateSymbolicLinkW(p.c_str(), t.c_str(), Unprivileged)) return true;
    if (::GetLastError() == ERROR_INVALID_PARAMETER && ::CreateSymbolicLinkW(p.c_str(), t.c_str(), 0)) return true;
    return Fail(err);
}

bool ListDirectory(std::string_view path, std::vector<TDirEntry>& out, std::string* err) {
    out.clear();
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileExW((OsPath(path) + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return Fail(err);
    bool ok = true;
    do {
        if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) continue;
        out.push_back({Narrow(data.cFileName), TypeOf(data.dwFileAttributes)});
    } while (::FindNextFileW(h, &data));
    if (::GetLastError() != ERROR_NO_MORE_FILES) ok = false;
    std::string text = ok ? std::string() : LastErrorText();
    ::FindClose(h);
    if (!ok && err) *err = text;
    return ok;
}

std::string NameProblem(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return {};
    for (unsigned char c : part) {
        if (c < 0x20) return "a control character, which Windows does not allow in a name";
        if (std::strchr("<>:\"|?*", c))
            return c == ':' ? "a colon, which Windows would take as an alternate data stream"
                            : std::string("the character ") + char(c) + ", which Windows does not allow in a name";
    }
    if (part.back() == '.' || part.back() == ' ') return "a trailing dot or space, which Windows drops";
    // The device names hold with any extension and trailing spaces before it.
    std::string stem(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = char(std::toupper(static_cast<unsigned char>(c)));
    static constexpr const char* Devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool device = std::find_if(std::begin(Devices), std::end(Devices),
                               [&](const char* d) { return stem == d; }) != std::end(Devices);
    // COM0 and LPT0 too, and the superscript digits Windows also reserves.
    if (!device && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0)) {
        std::string_view digit = std::string_view(stem).substr(3);
        device = (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
                 digit == "\xC2\xB2" || digit == "\xC2\xB3";
    }
    if (device) return "the reserved device name " + stem;
    return {};
}

std::string NameKey(std::string_view path) {
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        // A tilde and digits in a short name, as Windows makes its aliases.
        std::size_t tilde = part.find('~');
        if (tilde != std::string_view::npos && tilde + 1 < part.size() && part.size() <= 12 &&
            std::isdigit(static_cast<unsigned char>(part[tilde + 1])))
            return {};
        at = end + 1;
    }
    std::wstring w = Widen(path);
    std::replace(w.begin(), w.end(), L'\\', L'/');
    // Windows compares names upper-cased, character by character.
    std::wstring upper(w.size(), L'\0');
    if (!w.empty() && ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, w.data(), int(w.size()), upper.data(),
                                     int(upper.size())) == int(w.size()))
        w = upper;
    return Narrow(w);
}

bool MakesSymlinks() { return false; }

std::int64_t FileSize(std::string_view path) {
    HANDLE h = ::CreateFileW(OsPath(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    LARGE_INTEGER size{};
    bool ok = ::GetFileSizeEx(h, &size) != 0;
    ::CloseHandle(h);
    return ok ? std::int64_t(size.QuadPart) : -1;
}

std::int64_t FreeSpace(std::string_view path) {
    ULARGE_INTEGER avail{};
    // The call wants a folder; a file's (or a path to be) is its nearest one.
    std::string p(path);
    while (!p.empty()) {
        if (::GetDiskFreeSpaceExW(OsPath(p).c_str(), &avail, nullptr, nullptr)) return std::int64_t(avail.QuadPart);
        std::size_t cut = p.find_last_of("/\\");
        if (cut == std::string::npos || cut == 0) break;
        p.resize(cut);
    }
    return -1;
}

// NTFS journals its folders: a rename is in the log once MoveFileEx with
// write-through returns.
bool SyncDirectory(std::string_view) { return true; }

bool SyncFileSystem(std::string_view path) {
    // Flushing a whole volume needs an administrator; files are committed one
    // by one (FlushFileBuffers) where it counts, so the answer is still yes.
    std::wstring p = OsPath(path);
    wchar_t volume[MAX_PATH + 1];
    if (!::GetVolumePathNameW(p.c_str(), volume, MAX_PATH + 1)) return true;
    std::wstring device = L"\\\\.\\" + std::wstring(volume);
    if (!device.empty() && device.back() == L'\\') device.pop_back();
    HANDLE h = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;
    ::FlushFileBuffers(h);
    ::CloseHandle(h);
    return true;
}

bool IsImmutable(std::string_view) { return false; }

bool IsReadOnly(std::string_view path) {
    DWORD attrs;
    return FollowedAttributes(path, attrs) && (attrs & FILE_ATTRIBUTE_READONLY) &&
           !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool ClearReadOnly(std::string_view path) {
    DWORD attrs = AttributesOf(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attrs & FILE_ATTRIBUTE_READONLY)) return true;
    return ::SetFileAttributesW(OsPath(path).c_str(), attrs & ~DWORD(FILE_ATTRIBUTE_READONLY)) != 0;
}

// Windows runs what its name says it is.
bool MakeExecutable(std::string_view path) { return FileExists(path); }

bool ApplyZipAttributes(std::string_view path, std::uint32_t externalAttributes, std::uint8_t hostOS,
                        bool isDirectory) {
    DWORD attrs = AttributesOf(path);
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (!ZipDosAttributes(externalAttributes, hostOS, isDirectory, attrs)) return true;
    return ::SetFileAttributesW(OsPath(path).c_str(), attrs) != 0;
}

bool ApplyZipAttributes(int handle, std::uint32_t externalAttributes, std::uint8_t hostOS) {
    HANDLE h = OsHandle(handle);
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return false;
    DWORD attrs = info.FileAttributes;
    if (!ZipDosAttributes(externalAttributes, hostOS, false, attrs)) return true;
    if (attrs == info.FileAttributes) return true;
    FILE_BASIC_INFO change{};  // zero times: left as they are
    change.FileAttributes = attrs;
    return ::SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change) != 0;
}

bool CreatePrivateFile(std::string_view path, std::string_view content, std::string* err) {
    // Only this user, from the file's creation on; nothing inherited from the folder.
    std::wstring sddl = L"D:P(A;;FA;;;" + CurrentUserSid() + L")";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return Fail(err);
    sa.lpSecurityDescriptor = sd;
    std::wstring p = OsPath(path);
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD saved = ::GetLastError();
    ::LocalFree(sd);
    ::SetLastError(saved);
    if (h == INVALID_HANDLE_VALUE) return Fail(err);
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        DWORD n = 0;
        DWORD want = DWORD(std::min<std::size_t>(content.size() - done, 1 << 20));
        ok = ::WriteFile(h, content.data() + done, want, &n, nullptr) && n > 0;
        done += n;
    }
    if (ok) ok = ::FlushFileBuffers(h) != 0;
    saved = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) {
        ::DeleteFileW(p.c_str());
        ::SetLastError(saved);
        return Fail(err);
    }
    return true;
}

bool IsSharedWithOthers(std::string_view path) {
    // Any allowed access for someone other than this user, the system and the
    // administrators; no access list at all is open to everyone.
    DWORD need = 0;
    std::wstring p = OsPath(path);
    ::GetFileSecurityW(p.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &need);
    if (need == 0) return false;
    std::vector<std::uint8_t> buf(need);
    auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(buf.data());
    if (!::GetFileSecurityW(p.c_str(), DACL_SECURITY_INFORMATION, sd, need, &need)) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted)) return false;
    if (!present || !acl) return true;
    std::wstring me = CurrentUserSid();
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(acl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        LPWSTR text = nullptr;
        if (!::ConvertSidToStringSidW(sid, &text)) continue;
        std::wstring s = text;
        ::LocalFree(text);
        if (s != me && s != L"S-1-5-18" && s != L"S-1-5-32-544" && s != L"S-1-3-4") return true;
    }
    return false;
}

bool MatchPermissions(std::string_view path, std::string_view model) {
    // Access comes from the folder; what a file has of its own is its DOS bits.
    constexpr DWORD Own = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    DWORD attrs = AttributesOf(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return false;
    DWORD modelAttrs = AttributesOf(model);
    DWORD want = (attrs & ~Own) | (modelAttrs == INVALID_FILE_ATTRIBUTES ? 0 : (modelAttrs & Own));
    if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
    return want == attrs || ::SetFileAttributesW(OsPath(path).c_str(), want) != 0;
}

// ---- times ---------------------------------------------------------------

namespace {

// The entry itself, a link as a link.
bool SetEntryTime(std::string_view path, const FILETIME& ft) {
    HANDLE h = ::CreateFileW(OsPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = ::SetFileTime(h, nullptr, &ft, &ft) != 0;
    ::CloseHandle(h);
    return ok;
}

}  // namespace

bool SetFileDosDateTime(std::string_view path, std::uint32_t dosDateTime) {
    FILETIME ft;
    return FileTimeFromDos(dosDateTime, ft) && SetEntryTime(path, ft);
}

bool SetFileDosDateTime(int handle, std::uint32_t dosDateTime) {
    FILETIME ft;
    return FileTimeFromDos(dosDateTime, ft) && ::SetFileTime(OsHandle(handle), nullptr, &ft, &ft);
}

std::uint32_t FileDosDateTime(int handle) {
    FILETIME ft;
    if (!::GetFileTime(OsHandle(handle), nullptr, nullptr, &ft)) return 0;
    return DosFromFileTime(ft);
}

std::uint32_t FileDosDateTime(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(OsPath(path).c_str(), GetFileExInfoStandard, &data)) return 0;
    return DosFromFileTime(data.ftLastWriteTime);
}

std::uint32_t CurrentDosDateTime() {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    return DosFromFileTime(ft);
}

std::int64_t CurrentUnixTime() { return std::int64_t(::time(nullptr)); }

namespace {

// FILETIME counts 100 ns from 1601.
constexpr std::int64_t FileTimeUnixEpoch = 11644473600LL;

FILETIME FileTimeOfUnix(std::int64_t seconds) {
    const auto ticks = std::uint64_t((seconds + FileTimeUnixEpoch) * 10000000LL);
    FILETIME ft;
    ft.dwLowDateTime = DWORD(ticks & 0xFFFFFFFF);
    ft.dwHighDateTime = DWORD(ticks >> 32);
    return ft;
}

std::int64_t UnixOfFileTime(const FILETIME& ft) {
    const std::uint64_t ticks = std::uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    return std::int64_t(ticks / 10000000ULL) - FileTimeUnixEpoch;
}

}  // namespace

bool SetFileUnixTime(std::string_view path, std::int64_t seconds) { return SetEntryTime(path, FileTimeOfUnix(seconds)); }

bool SetFileUnixTime(int handle, std::int64_t seconds) {
    const FILETIME ft = FileTimeOfUnix(seconds);
    return ::SetFileTime(OsHandle(handle), nullptr, &ft, &ft) != 0;
}

bool FileUnixTime(std::string_view path, std::int64_t& seconds) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(OsPath(path).c_str(), GetFileExInfoStandard, &data)) return false;
    seconds = UnixOfFileTime(data.ftLastWriteTime);
    return true;
}

std::uint32_t DosDateTimeOfUnixTime(std::int64_t seconds) { return DosFromFileTime(FileTimeOfUnix(seconds)); }

bool UnixTimeOfDosDateTime(std::uint32_t dosDateTime, std::int64_t& seconds) {
    FILETIME ft;
    if (!FileTimeFromDos(dosDateTime, ft)) return false;
    seconds = UnixOfFileTime(ft);
    return true;
}

// ---- process state ------------------------------------------------------

std::string GetCurrentDir() {
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = ::GetCurrentDirectoryW(n, buf.data());
    buf.resize(n);
    // A drive's root keeps its separator ("C:\").
    if (buf.size() > 3 && buf.back() == L'\\') buf.pop_back();
    return InsidePath(buf);
}

bool SetCurrentDir(std::string_view path) { return ::SetCurrentDirectoryW(OsPath(path).c_str()) != 0; }

std::string ProgramPath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    if (buf.rfind(L"\\\\?\\", 0) == 0) buf.erase(0, 4);
    return InsidePath(buf);
}

int CurrentProcessId() { return int(::GetCurrentProcessId()); }

int UsableProcessors() {
    DWORD_PTR process = 0, system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process) {
        int n = 0;
        for (; process; process &= process - 1) ++n;
        return n;
    }
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return std::max(1, int(info.dwNumberOfProcessors));
}

std::uint64_t PhysicalMemory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return ::GlobalMemoryStatusEx(&status) ? std::uint64_t(status.ullTotalPhys) : 0;
}

std::string TempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    std::string dir = n > 0 && n <= MAX_PATH + 1 ? InsidePath(std::wstring_view(buf, n)) : std::string("C:/Windows/Temp/");
    if (dir.back() != '/') dir += '/';
    return dir;
}

namespace {

// Names that no other process guesses in one try: the process, a counter and
// the clock, tried until one is free.
template <typename Make>
std::string MakeUnique(std::string_view dir, std::string_view prefix, Make make) {
    static std::atomic<unsigned> counter{0};
    std::string base(dir);
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
    base += prefix;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long stamp = ::GetTickCount64() * 2654435761ull ^ (unsigned long long)::GetCurrentProcessId() << 20;
        stamp ^= ++counter * 0x9E3779B97F4A7C15ull;
        char tail[16];
        std::snprintf(tail, sizeof tail, "%06llx", stamp & 0xFFFFFF);
        std::string name = base + tail;
        if (make(OsPath(name))) return name;
        DWORD e = ::GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

}  // namespace

std::string MakeTempFile(std::string_view dir, std::string_view prefix) {
    return MakeUnique(dir, prefix, [](const std::wstring& p) {
        HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        ::CloseHandle(h);
        return true;
    });
}

std::string MakeTempDirectory(std::string_view dir, std::string_view prefix) {
    return MakeUnique(dir, prefix, [](const std::wstring& p) { return ::CreateDirectoryW(p.c_str(), nullptr) != 0; });
}

bool AcquireInstanceLock(std::string_view name) {
    // A named mutex in this session's namespace, held (never closed) for the
    // life of the process; Windows drops it when the process ends.
    std::wstring w = Widen(name);
    std::replace(w.begin(), w.end(), L'\\', L'_');
    HANDLE h = ::CreateMutexW(nullptr, TRUE, w.c_str());
    if (!h) return true;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        return false;
    }
    return true;
}

bool AcquireFolderLock(std::string_view folder) {
    // Every account's copy must meet the same mutex: in the global namespace,
    // named by the folder's full path in upper case (one folder, however it
    // is spelt), hashed to fit a name.
    std::wstring p = OsPath(folder);
    DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (n == 0) return true;
    std::wstring full(n, L'\0');
    full.resize(::GetFullPathNameW(p.c_str(), n, full.data(), nullptr));
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    if (!full.empty()) ::CharUpperBuffW(full.data(), DWORD(full.size()));
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (wchar_t c : full) {
        hash ^= std::uint16_t(c);
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    std::swprintf(name, 64, L"Global\\AutoUpdate-%016llx", static_cast<unsigned long long>(hash));
    // Any account may open it, so that another's copy sees it held rather
    // than being refused.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr))
        sa.lpSecurityDescriptor = sd;
    HANDLE h = ::CreateMutexW(&sa, TRUE, name);
    DWORD error = ::GetLastError();
    if (sd) ::LocalFree(sd);
    // Held (never closed) for the life of the process. A mutex that exists,
    // or that we may not open, is another process's.
    if (!h) return error != ERROR_ACCESS_DENIED;
    if (error == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(h);
        return false;
    }
    return true;
}

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back:
// backslashes are literal except before a quote, where they are doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
        else line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

}  // namespace

bool StartProgram(const std::string& program, const std::vector<std::string>& args, std::string* err) {
    std::wstring exe = Widen(program);
    std::replace(exe.begin(), exe.end(), L'/', L'\\');
    std::wstring line;
    AppendQuoted(line, exe);
    for (const std::string& a : args) {
        line += L' ';
        AppendQuoted(line, Widen(a));
    }
    // The client works in its own folder.
    std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') == std::wstring::npos ? 0 : exe.find_last_of(L'\\'));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No handle inherited; a group of its own, so our Ctrl-C is not the client's.
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &si, &pi))
        return Fail(err);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

std::string LastErrorText() {
    DWORD code = ::GetLastError();
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = n && text ? std::wstring(text, n) : std::wstring();
    if (text) ::LocalFree(text);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    if (w.empty()) return "error " + std::to_string(code);
    ::SetLastError(code);
    return Narrow(w);
}

TErrorKind LastErrorKind() {
    switch (::GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return TErrorKind::ekNoSpace;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return TErrorKind::ekAccessDenied;
    case ERROR_WRITE_PROTECT: return TErrorKind::ekReadOnlyFileSystem;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return TErrorKind::ekInUse;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return TErrorKind::ekNameTooLong;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY: return TErrorKind::ekNotFound;
    default: return TErrorKind::ekOther;
    }
}

namespace {

// The Windows code page of an iconv name ("CP936", "GBK", "UTF-8", ...); 0
// when none.
UINT CodePageOf(std::string name) {
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct TName { const char* Name; UINT Page; };
    static constexpr TName Names[] = {
        {"GBK", 936},          {"GB2312", 936},       {"EUC-CN", 936},        {"GB18030", 54936},
        {"BIG5", 950},         {"BIG-5", 950},        {"SHIFT_JIS", 932},     {"SJIS", 932},
        {"EUC-KR", 949},       {"UHC", 949},          {"UTF-8", CP_UTF8},     {"UTF8", CP_UTF8},
        {"ISO-8859-1", 28591}, {"LATIN1", 28591},     {"ISO-8859-2", 28592},  {"ISO-8859-5", 28595},
        {"ISO-8859-15", 28605}, {"KOI8-R", 20866},    {"US-ASCII", 20127},    {"ASCII", 20127},
    };
    for (const TName& n : Names)
        if (name == n.Name) return n.Page;
    for (const char* head : {"CP", "WINDOWS-", "IBM", "MS"}) {
        std::size_t len = std::strlen(head);
        if (name.size() > len && name.compare(0, len, head) == 0 &&
            name.find_first_not_of("0123456789", len) == std::string::npos)
            return UINT(std::strtoul(name.c_str() + len, nullptr, 10));
    }
    return 0;
}

// in, valid text of code page, as UTF-16; false for a byte it cannot read.
bool WidenStrictly(UINT page, std::string_view in, std::wstring& w) {
    const int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, in.data(), int(in.size()), nullptr, 0);
    if (n <= 0) return false;
    w.assign(std::size_t(n), L'\0');
    return ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, in.data(), int(in.size()), w.data(), n) == n;
}

}  // namespace

bool ConvertToUtf8(std::string_view in, const std::string& fromCodePage, std::string& out) {
    // UTF-16 is no code page MultiByteToWideChar reads: the units are taken
    // as they are, and a lone surrogate fails as it does in iconv.
    std::string name = fromCodePage;
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name == "UTF-16LE" || name == "UTF-16BE") {
        if (in.size() % 2 != 0) return false;
        std::wstring w(in.size() / 2, L'\0');
        const bool big = name == "UTF-16BE";
        for (std::size_t i = 0; i < w.size(); ++i) {
            const auto b0 = static_cast<unsigned char>(in[2 * i]), b1 = static_cast<unsigned char>(in[2 * i + 1]);
            w[i] = wchar_t(big ? (b0 << 8 | b1) : (b1 << 8 | b0));
        }
        if (w.empty()) {
            out.clear();
            return true;
        }
        int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), int(w.size()), nullptr, 0, nullptr,
                                      nullptr);
        if (n <= 0) return false;
        out.assign(std::size_t(n), '\0');
        return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), int(w.size()), out.data(), n, nullptr,
                                     nullptr) == n;
    }
    UINT page = CodePageOf(fromCodePage);
    if (page == 0 || !::IsValidCodePage(page)) return false;
    if (in.empty()) {
        out.clear();
        return true;
    }
    std::wstring w;
    if (!WidenStrictly(page, in, w)) return false;
    out = Narrow(w);
    return true;
}

bool ConvertFromUtf8(std::string_view in, const std::string& toCodePage, std::string& out) {
    UINT page = CodePageOf(toCodePage);
    if (page == 0 || !::IsValidCodePage(page)) return false;
    if (in.empty()) {
        out.clear();
        return true;
    }
    std::wstring w;
    if (!WidenStrictly(CP_UTF8, in, w)) return false;
    const int n = int(w.size());
    if (page == CP_UTF8) {
        out.assign(in);
        return true;
    }
    // No best fit: a character the code page lacks fails rather than becoming another.
    BOOL lacking = FALSE;
    int m = ::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, w.data(), n, nullptr, 0, nullptr, &lacking);
    if (m <= 0 || lacking) return false;
    std::string result(std::size_t(m), '\0');
    if (::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, w.data(), n, result.data(), m, nullptr, &lacking) != m ||
        lacking)
        return false;
    out = std::move(result);
    return true;
}

namespace {

// A console stream: the C runtime writes UTF-8 into a pipe, and a thread of
// ours hands whole characters to WriteConsoleW. The console handle is kept so
// that IsTerminal still tells the truth.
struct TConsoleRelay {
    HANDLE Console = nullptr;
    HANDLE Reader = nullptr;
    HANDLE Thread = nullptr;
};
TConsoleRelay Relays[3];

DWORD WINAPI RelayToConsole(void* param) {
    auto* relay = static_cast<TConsoleRelay*>(param);
    std::string pending;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(relay->Reader, buf, sizeof buf, &n, nullptr) && n > 0) {
        pending.append(buf, n);
        // Up to the last whole character: a sequence may be cut between reads.
        std::size_t end = pending.size();
        std::size_t lead = end;
        while (lead > 0 && lead > end - 4 && (static_cast<unsigned char>(pending[lead - 1]) & 0xC0) == 0x80) --lead;
        if (lead > 0) {
            unsigned char c = static_cast<unsigned char>(pending[lead - 1]);
            std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (need > 1 && end - (lead - 1) < need) end = lead - 1;
        }
        std::wstring w = Widen(std::string_view(pending.data(), end));
        DWORD written = 0;
        ::WriteConsoleW(relay->Console, w.data(), DWORD(w.size()), &written, nullptr);
        pending.erase(0, end);
    }
    return 0;
}

void FinishRelays() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 1; fd <= 2; ++fd) {
        TConsoleRelay& r = Relays[fd];
        if (!r.Thread) continue;
        // Closing our end of the pipe ends the thread once it has written everything.
        ::_close(fd);
        ::WaitForSingleObject(r.Thread, 5000);
    }
}

}  // namespace

bool IsTerminal(int standardStream) {
    static constexpr DWORD Ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    if (standardStream < 0 || standardStream > 2) return false;
    if (Relays[standardStream].Console) return true;
    HANDLE h = ::GetStdHandle(Ids[standardStream]);
    DWORD mode;
    return h && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

bool ReadSecretLine(const std::string& prompt, std::string& line) {
    HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    std::wstring shown = Widen(prompt);
    DWORD written;
    if (out != INVALID_HANDLE_VALUE) ::WriteConsoleW(out, shown.data(), DWORD(shown.size()), &written, nullptr);
    DWORD old = 0;
    bool quiet = ::GetConsoleMode(in, &old) != 0;
    if (quiet) ::SetConsoleMode(in, (old | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD(ENABLE_ECHO_INPUT));
    std::wstring got;
    bool any = false;
    wchar_t buf[256];
    DWORD n = 0;
    while (::ReadConsoleW(in, buf, 256, &n, nullptr) && n > 0) {
        any = true;
        got.append(buf, n);
        if (got.find(L'\n') != std::wstring::npos) break;
    }
    if (quiet) ::SetConsoleMode(in, old);
    if (out != INVALID_HANDLE_VALUE) {
        ::WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
        ::CloseHandle(out);
    }
    ::CloseHandle(in);
    std::size_t end = got.find_first_of(L"\r\n");
    if (end != std::wstring::npos) got.resize(end);
    line = Narrow(got);
    return any;
}

namespace {
void (*InterruptHandler)() = nullptr;
// Runs on a thread Windows starts for the event; the handler only sets flags.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (InterruptHandler) InterruptHandler();
        return TRUE;
    default: return FALSE;
    }
}
}  // namespace

void SetInterruptHandler(void (*handler)()) {
    InterruptHandler = handler;
    ::SetConsoleCtrlHandler(OnConsoleEvent, handler ? TRUE : FALSE);
}

// A write to a pipe whose reader is gone fails with ERROR_NO_DATA: there is
// no signal to ignore.
void IgnoreBrokenPipe() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

void UseUtf8StandardStreams() {
    static constexpr DWORD Ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    bool any = false;
    for (int fd = 1; fd <= 2; ++fd) {
        std::fflush(fd == 1 ? stdout : stderr);
        // Binary: "\n" stays "\n" and -p writes the entry's bytes as they are.
        ::_setmode(fd, _O_BINARY);
        HANDLE h = ::GetStdHandle(Ids[fd]);
        DWORD mode;
        if (!h || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR || !::GetConsoleMode(h, &mode))
            continue;
        HANDLE reader = nullptr, writer = nullptr;
        if (!::CreatePipe(&reader, &writer, nullptr, 0)) continue;
        int wfd = ::_open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_BINARY);
        if (wfd < 0) {
            ::CloseHandle(reader);
            ::CloseHandle(writer);
            continue;
        }
        // A handle of our own: _dup2 closes the one the runtime had on fd.
        HANDLE console = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &console, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            ::_close(wfd);
            ::CloseHandle(reader);
            continue;
        }
        TConsoleRelay& r = Relays[fd];
        r.Console = console;
        r.Reader = reader;
        ::_dup2(wfd, fd);  // also makes the pipe the process's standard handle
        ::_close(wfd);
        r.Thread = ::CreateThread(nullptr, 0, RelayToConsole, &r, 0, nullptr);
        any = true;
    }
    // Unbuffered, as C wants it and the runtime keeps it only for a console.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (any) std::atexit(FinishRelays);
}

// ---- raw files ----------------------------------------------------------

namespace {
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int Adopt(HANDLE h, bool readOnly) {
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (readOnly ? _O_RDONLY : 0));
    if (fd < 0) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    }
    return fd;
}
}  // namespace

TOSFile::~TOSFile() { Close(); }

bool TOSFile::OpenStandardInput(std::string* err) {
    Close();
    FReplaced = false;
    HANDLE own = nullptr;
    const HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, ::GetStdHandle(STD_INPUT_HANDLE), process, &own, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return Fail(err);
    FHandle = Adopt(own, true);
    return FHandle >= 0 || Fail(err);
}

bool TOSFile::OpenFifo(std::string_view path, std::string* err) { return Open(path, TFileAccess::faRead, err); }

bool TOSFile::Open(std::string_view path, TFileAccess access, std::string* err) {
    Close();
    FReplaced = false;
    std::wstring p = OsPath(path);
    // Shared as a Linux file is: others may read, write, rename and delete it.
    if (access == TFileAccess::faCreate || access == TFileAccess::faCreateNew) {
        // CREATE_NEW fails on anything there, a link (dangling or not) too:
        // nothing is written through one.
        HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            FHandle = Adopt(h, false);
            return FHandle >= 0 || Fail(err);
        }
        DWORD e = ::GetLastError();
        if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || access == TFileAccess::faCreateNew)
            return Fail(err);
        // A read-only file stays as it is, for an administrator too.
        DWORD attrs = ::GetFileAttributesW(p.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return Fail(err);
        }
        // TRUNCATE_EXISTING, unlike CREATE_ALWAYS, also takes hidden and
        // system files.
        h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr, TRUNCATE_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return Fail(err);
        FHandle = Adopt(h, false);
        FReplaced = FHandle >= 0;
        return FHandle >= 0 || Fail(err);
    }
    DWORD want = access == TFileAccess::faRead    ? GENERIC_READ
                 : access == TFileAccess::faWrite ? GENERIC_WRITE
                                                  : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = ::CreateFileW(p.c_str(), want, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(err);
    FHandle = Adopt(h, access == TFileAccess::faRead);
    return FHandle >= 0 || Fail(err);
}

void TOSFile::Close() {
    if (FHandle >= 0) ::_close(FHandle);
    FHandle = -1;
}

namespace {

// ReadFile and WriteFile move at most 4 GiB less one at a time.
constexpr std::int64_t MaxPiece = 1 << 30;

std::int64_t Transfer(HANDLE h, void* buffer, std::int64_t count, bool write, const std::int64_t* offset) {
    auto* p = static_cast<char*>(buffer);
    std::int64_t total = 0;
    while (total < count) {
        DWORD piece = DWORD(std::min(count - total, MaxPiece));
        DWORD n = 0;
        OVERLAPPED at{};
        if (offset) {
            std::int64_t o = *offset + total;
            at.Offset = DWORD(o & 0xFFFFFFFF);
            at.OffsetHigh = DWORD(o >> 32);
        }
        BOOL ok = write ? ::WriteFile(h, p + total, piece, &n, offset ? &at : nullptr)
                        : ::ReadFile(h, p + total, piece, &n, offset ? &at : nullptr);
        if (!ok) {
            // A pipe whose writer is gone ends as a file does.
            if (!write && (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF)) break;
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += n;
    }
    return total;
}

// An offset given to ReadFile moves the file position too; pread does not.
std::int64_t TransferAt(HANDLE h, void* buffer, std::int64_t count, bool write, std::int64_t offset) {
    LARGE_INTEGER zero{}, pos{};
    bool kept = ::SetFilePointerEx(h, zero, &pos, FILE_CURRENT) != 0;
    std::int64_t n = Transfer(h, buffer, count, write, &offset);
    if (kept) {
        DWORD saved = ::GetLastError();
        ::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
        ::SetLastError(saved);
    }
    return n;
}

}  // namespace

std::int64_t TOSFile::Read(void* buffer, std::int64_t count) {
    return Transfer(OsHandle(FHandle), buffer, count, false, nullptr);
}

std::int64_t TOSFile::Write(const void* buffer, std::int64_t count) {
    return Transfer(OsHandle(FHandle), const_cast<void*>(buffer), count, true, nullptr);
}

std::int64_t TOSFile::ReadAt(void* buffer, std::int64_t count, std::int64_t offset) {
    return TransferAt(OsHandle(FHandle), buffer, count, false, offset);
}

std::int64_t TOSFile::WriteAt(const void* buffer, std::int64_t count, std::int64_t offset) {
    return TransferAt(OsHandle(FHandle), const_cast<void*>(buffer), count, true, offset);
}

std::int64_t TOSFile::Seek(std::int64_t offset, int origin) {
    LARGE_INTEGER to{}, pos{};
    to.QuadPart = offset;
    DWORD how = origin == 0 ? FILE_BEGIN : origin == 1 ? FILE_CURRENT : FILE_END;
    if (!::SetFilePointerEx(OsHandle(FHandle), to, &pos, how)) return -1;
    return std::int64_t(pos.QuadPart);
}

std::int64_t TOSFile::Size() {
    LARGE_INTEGER size{};
    return ::GetFileSizeEx(OsHandle(FHandle), &size) ? std::int64_t(size.QuadPart) : -1;
}

bool TOSFile::IsRegular() {
    HANDLE h = OsHandle(FHandle);
    if (::GetFileType(h) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool TOSFile::Truncate(std::int64_t size) {
    // Leaves the file position alone, as ftruncate does.
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(OsHandle(FHandle), FileEndOfFileInfo, &info, sizeof info) != 0;
}

bool TOSFile::Commit() { return ::FlushFileBuffers(OsHandle(FHandle)) != 0; }

// Windows has no call to start a file's writeback alone; the lazy writer
// starts it within a second anyway.
bool TOSFile::StartWriteback() { return true; }

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    return ::GetComputerNameW(name, &n) ? Narrow(std::wstring_view(name, n)) : std::string();
}

std::string UserName() {
    wchar_t name[257];
    DWORD n = 257;
    // n counts the terminating zero.
    return ::GetUserNameW(name, &n) && n > 1 ? Narrow(std::wstring_view(name, n - 1)) : std::string();
}

void SystemLog(std::string_view ident, std::string_view line, bool error) {
    HANDLE source = ::RegisterEventSourceW(nullptr, Widen(ident).c_str());
    if (!source) return;
    const std::wstring text = Widen(line);
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(source, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings,
                   nullptr);
    ::DeregisterEventSource(source);
}

// StartProgram passes no handle on, so the child holds none of our pipes.
bool StartDetachedProgram(const std::string& program, const std::vector<std::string>& args, std::string* err) {
    return StartProgram(program, args, err);
}

bool SetBackgroundPriority() { return ::SetPriorityClass(::GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN) != 0; }

// A program started as above has no handle of its starter to let go of.
void DetachStandardStreams() {}

}  // namespace Platform
