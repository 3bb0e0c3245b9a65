#pragma once

// Small file-system routines of the update sequence. The folder routines
// report a failure as false plus a message in msg, which they write only on
// failure and never clear; no error ever leaves them.

#include <string>
#include <string_view>

#include "Platform.h"

// The descriptor's five values, in the order the descriptor names them.
struct TVersionInfo {
    std::string name;  // installation folder inside the program folder
    std::string zip;   // package file name (server: beside the descriptor)
    std::string md5;   // lower-case hex digest of the package
    std::string exe;   // client program inside the installation folder
    std::string dir;   // package folder inside the program folder
};

// All five present, and name, zip, exe and dir stay inside their base folder:
// no drive part, no leading separator, no "." or ".." component, no zero byte.
bool IsValidVersionInfo(const TVersionInfo& info);
// True when a relative path names something strictly below its base.
bool IsContainedRelativePath(std::string_view path);

// "C:" of a drive path, "\\server\share" of a network path, else empty.
std::string_view PathDrivePart(std::string_view path);

std::string GetTempDir();
// A new, empty, uniquely named file in dir; empty when none can be made.
std::string NewTempFileName(const std::string& dir);
// Url up to and including its last "/" or "\"; empty when it has neither.
std::string GetUrlBase(std::string_view url);
// A file name as a URL path: every byte outside the safe set of a path goes
// percent-encoded, so spaces, "#", "?" and non-ASCII names reach the server as
// the file they name; "\" becomes "/".
std::string UrlPathOf(std::string_view name);
std::string AddTrailingSeparator(std::string_view path);
// "\" and "/" both become the platform's separator.
std::string NativeSeparators(std::string_view path);

bool IsDirectoryEntry(const Platform::TDirEntry& entry);
bool IsDotEntry(const Platform::TDirEntry& entry);

// Symbolic links are removed as links; their targets are never touched.
bool DeleteFolderTree(std::string path, std::string& msg);
bool EmptyFolder(std::string path, std::string& msg);
bool DeleteFileIfExists(const std::string& fileName, std::string& msg);
bool EnsureFolder(const std::string& path, std::string& msg);
