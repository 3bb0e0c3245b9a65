#pragma once

// Small file-system routines of the update sequence. The folder routines
// report a failure as false plus a message in msg, which they write only on
// failure and never clear; no error ever leaves them.

#include <string>
#include <string_view>

#include "Platform.h"

// True when a relative path names something strictly below its base.
bool IsContainedRelativePath(std::string_view path);
// One file or folder name that every platform stores as given: not "." or
// "..", no separator, drive colon, wildcard, quote, control byte, no leading
// or trailing blank, no trailing dot, at most 255 bytes.
bool IsSafeName(std::string_view name);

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

// The cause of the last failed platform call as a user can act on it: a
// Chinese text for the common ones (no space left, no permission, read-only
// file system, in use, path too long, missing), else the system's own text.
std::string LastErrorCause();
// action + " " + path + "：" + LastErrorCause(), e.g. "无法创建文件夹 /x：没有权限".
std::string OSErrorMessage(std::string_view action, std::string_view path);
// A path as the messages show it: with backslashes on Windows, as its users write paths.
std::string ShownPath(std::string_view path);

bool IsDirectoryEntry(const Platform::TDirEntry& entry);
bool IsDotEntry(const Platform::TDirEntry& entry);

// Symbolic links are removed as links; their targets are never touched, also
// when path itself is one (EmptyFolder then leaves a real folder there).
bool DeleteFolderTree(std::string path, std::string& msg);
bool EmptyFolder(std::string path, std::string& msg);
// Deletes the files "." name "." plus six characters beside fileName: the
// temporary files that a write through a temporary name leaves when killed.
void RemoveTemporarySiblings(const std::string& fileName);

// Removes path and everything below it, several files at a time; a link goes
// as a link. False when something stayed behind (in use, no permission).
bool RemoveTree(const std::string& path);
bool DeleteFileIfExists(const std::string& fileName, std::string& msg);
bool EnsureFolder(const std::string& path, std::string& msg);
