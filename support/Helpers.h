#pragma once

// Small stateless helpers shared by the archive code: folders, names, DOS
// stamps, percentages, drives and the message pump.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Runs a cleanup on every way out of a scope.
template <class F>
class TScopeExit {
public:
    explicit TScopeExit(F cleanup) : FCleanup(std::move(cleanup)) {}
    ~TScopeExit() { FCleanup(); }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;

private:
    F FCleanup;
};

bool CanEnterDirectory(std::string_view path);
// Creates path and its missing parents; reports nothing. Either separator
// may be used; both become the platform's.
// Creates the folder and its missing parents; created, when given, gets
// each folder this call made (not those another made meanwhile).
void CreateDirectoryPath(std::string_view path, std::vector<std::string>* created = nullptr);
// Removes one trailing backslash (or, for file-system paths, slash).
std::string WithoutTrailingBackslash(std::string_view s);

// Runs the host's message pump once; true when a quit request was met.
bool ProcessPendingMessages();

constexpr std::int64_t MinInt64(std::int64_t a, std::int64_t b) { return a < b ? a : b; }

// part as a percentage of whole, rounded half to even, at most 100; 0 when
// whole <= 0.
std::int64_t PercentOf(std::int64_t part, std::int64_t whole);

// Every "/" before the first zero byte becomes "\", in place.
char* SlashesToBackslashes(char* z);
void SlashesToBackslashes(std::string& s);
std::string BackslashesToSlashes(std::string_view s);

// Case in ASCII letters only: other bytes (UTF-8, code pages) stay as they are.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
std::string LowerAscii(std::string s);
std::string UpperAscii(std::string s);
bool SameTextAscii(std::string_view a, std::string_view b);
// Leading and trailing bytes with codes up to 32 removed.
std::string TrimBlanks(std::string_view s);

std::string TailChars(std::string_view s, std::int64_t count);
std::string HeadChars(std::string_view s, std::int64_t count);

// Forces every field of an MS-DOS stamp into range (1980-2099, month 1-12,
// day >= 1, 23:59:58 at most); a valid stamp comes back unchanged.
std::uint32_t ClampDosDateTime(std::uint32_t v);

bool FileExists(std::string_view name);
bool DirectoryExists(std::string_view name);
// Drive 0 is the current drive; without drive letters every drive is the
// current directory.
std::string CurrentDirOfDrive(int drive);

std::string ZeroTermToString(const char* z);
// Owning zero-terminated copy; null for an empty s.
std::unique_ptr<char[]> StringToZeroTerm(std::string_view s);

// No drive types or volume labels on Linux: never removable, no label.
bool IsRemovableDrive(std::string_view root);
std::string VolumeLabelOf(std::string_view root);

// The folder part of a path up to and including its last separator ("/", "\"
// or ":"); empty when there is none.
std::string ExtractFilePath(std::string_view path);
// What follows that folder part.
std::string ExtractFileName(std::string_view path);
// The folder of a destination path, without its last "/" or "\"; empty
// when there is none.
std::string FolderOf(std::string_view path);
bool IsPathDelimiter(char c);
