/*
 * Free functions that keep no state: text and path handling done here, and file-system questions
 * passed on to Platform. CreateDirectoryPath is the one that combines the others, using
 * IsPathDelimiter, WithoutTrailingBackslash and CanEnterDirectory to find which parents are
 * missing before it creates them. Text functions work on bytes, so lengths and positions count
 * bytes, not characters.
 */
#include "Helpers.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "Platform.h"

bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

bool CanEnterDirectory(std::string_view path) {
    try {
        return Platform::CanEnterDirectory(path);
    } catch (...) {
        // An exception counts as "no", so CreateDirectoryPath then treats the folder as missing
        // and tries to make it.
        return false;
    }
}

std::string WithoutTrailingBackslash(std::string_view s) {
    // A lone "/" becomes empty, which CreateDirectoryPath relies on to recognise the root.
    if (!s.empty() && IsPathDelimiter(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Splits at the same separators as ExtractFileName, so the two results joined give the path back:
// "C:a.txt" becomes "C:" and "a.txt".
std::string ExtractFilePath(std::string_view path) {
    std::size_t i = path.find_last_of("/\\:");
    return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view path) {
    std::size_t i = path.find_last_of("/\\:");
    return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

void CreateDirectoryPath(std::string_view path, std::vector<std::string>* created) {
    // Iterative over the missing parents: a hostile path cannot exhaust the stack.
    std::string p(path);
    for (char& c : p)
        if (IsPathDelimiter(c)) c = Platform::PathDelim;
    p = WithoutTrailingBackslash(p);
    // A drive ("C:") or a root is never created. A short relative name is: a
    // one-letter destination folder must not make every file fail.
    auto isDriveOrRoot = [](const std::string& s) {
        return s.empty() || (s.size() == 2 && s[1] == ':');
    };
    // Collected deepest first: for "a/b/c" with only "a" present it holds "a/b/c", then "a/b".
    std::vector<std::string> missing;
    while (!isDriveOrRoot(p) && !CanEnterDirectory(p)) {
        missing.push_back(p);
        // Not ExtractFilePath: a colon inside a folder name ("x 10:00") is
        // no drive.
        auto cut = p.find_last_of(Platform::PathDelim);
        std::string parent = cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
        p = WithoutTrailingBackslash(parent);
        // A parent equal to its child would never end.
        if (parent.empty() || p == missing.back()) break;
    }
    // Walked backwards so that each parent exists before its child. A failed step neither stops
    // the loop nor enters created.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (Platform::CreateDir(*it) && created) created->push_back(*it);
}

bool ProcessPendingMessages() { return Platform::PumpMessages(); }

std::int64_t PercentOf(std::int64_t part, std::int64_t whole) {
    if (whole <= 0) return 0;
    // Floating point, because part * 100 could overflow 64 bits. In the default rounding mode 1 of
    // 8 (12.5) gives 12 and 3 of 8 (37.5) gives 38.
    long double r = std::nearbyint(static_cast<long double>(part) * 100.0L /
                                   static_cast<long double>(whole));
    auto result = static_cast<std::int64_t>(r);
    return result < 100 ? result : 100;
}

char* SlashesToBackslashes(char* z) {
    if (!z) return z;
    for (char* p = z; *p; ++p)
        if (*p == '/') *p = '\\';
    return z;
}

void SlashesToBackslashes(std::string& s) {
    for (char& c : s) {
        if (c == '\0') break;
        if (c == '/') c = '\\';
    }
}

std::string BackslashesToSlashes(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c == '\\') c = '/';
    return r;
}

std::string LowerAscii(std::string s) {
    for (char& c : s) c = LowerAscii(c);
    return s;
}

std::string UpperAscii(std::string s) {
    for (char& c : s) c = UpperAscii(c);
    return s;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string TrimBlanks(std::string_view s) {
    // The unsigned cast keeps UTF-8 bytes above 127, which are negative where char is signed and
    // would otherwise count as blank.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string TailChars(std::string_view s, std::int64_t count) {
    if (count <= 0) return {};
    // Compared as signed 64-bit before the cast below, so the subtraction there cannot wrap.
    if (count >= std::int64_t(s.size())) return std::string(s);
    return std::string(s.substr(s.size() - std::size_t(count)));
}

std::string HeadChars(std::string_view s, std::int64_t count) {
    if (count <= 0) return {};
    if (count >= std::int64_t(s.size())) return std::string(s);
    return std::string(s.substr(0, std::size_t(count)));
}

std::uint32_t ClampDosDateTime(std::uint32_t v) {
    std::uint32_t time = v & 0xFFFF, date = v >> 16;
    // DOS time stores seconds in units of two, so the five-bit field can reach 62.
    std::uint32_t hour = time >> 11, minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
    std::uint32_t year = (date >> 9) + 1980, month = (date >> 5) & 0x0F, day = date & 0x1F;
    bool changed = false;
    auto clampHigh = [&changed](std::uint32_t& x, std::uint32_t hi) {
        if (x > hi) {
            x = hi;
            changed = true;
        }
    };
    auto clampLow = [&changed](std::uint32_t& x, std::uint32_t lo) {
        if (x < lo) {
            x = lo;
            changed = true;
        }
    };
    clampHigh(hour, 23);
    clampHigh(minute, 59);
    clampHigh(second, 59);
    clampHigh(year, 2099);
    clampHigh(month, 12);
    clampLow(month, 1);
    // No upper limit is applied: five bits hold at most 31, and the month's length is not
    // considered. A zero stamp becomes 1 January 1980, 0x00210000.
    clampLow(day, 1);
    if (!changed) return v;
    // Multiplication puts the fields back in place: 32 is a shift by 5, 512 by 9 and 2048 by 11.
    std::uint32_t newDate = day + month * 32 + (year - 1980) * 512;
    std::uint32_t newTime = second / 2 + minute * 32 + hour * 2048;
    return newDate << 16 | newTime;
}

bool FileExists(std::string_view name) { return Platform::FileExists(name); }

bool DirectoryExists(std::string_view name) { return Platform::DirectoryExists(name); }

std::string CurrentDirOfDrive(int /*drive*/) { return Platform::GetCurrentDir(); }

std::string ZeroTermToString(const char* z) { return z ? std::string(z) : std::string(); }

std::unique_ptr<char[]> StringToZeroTerm(std::string_view s) {
    // ZeroTermToString turns this null back into an empty string.
    if (s.empty()) return nullptr;
    std::unique_ptr<char[]> z(new char[s.size() + 1]);
    std::memcpy(z.get(), s.data(), s.size());
    z[s.size()] = '\0';
    return z;
}

bool IsRemovableDrive(std::string_view /*root*/) { return false; }

std::string VolumeLabelOf(std::string_view /*root*/) { return {}; }

std::string FolderOf(std::string_view path) {
    // Unlike ExtractFilePath, a colon does not separate here: "C:a.txt" has no folder part.
    const auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}
