#pragma once

// Sections-and-keys files (AutoUpdateCfg.ini, upgrade.ini). Every call opens
// the file anew; nothing is held open. Names compare case-blind, values are
// trimmed and lose one pair of enclosing quotes, at most 2047 bytes are read.
// Writes keep every other line and replace the file atomically.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TIniFile {
public:
    explicit TIniFile(std::string fileName);

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def = {}) const;
    // Decimal or hexadecimal ("0x", "0X", "$"); non-zero is true; anything
    // else reads as def.
    bool ReadBool(std::string_view section, std::string_view key, bool def = false) const;

    // Raise Exception with the platform's text when the file cannot be written.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteBool(std::string_view section, std::string_view key, bool value);  // "1"/"0"
    // Several keys of one section in one replacement of the file, in order.
    void WriteStrings(std::string_view section,
                      const std::vector<std::pair<std::string_view, std::string_view>>& values);

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// A whole file's bytes; a missing file is empty. False when the file exists
// but cannot be read to its end.
bool ReadFileText(const std::string& fileName, std::string& text);
// A settings file's text as TIniFile reads it: in UTF-8 whether the file is
// UTF-8 or CP936; a missing or unreadable file is empty.
std::string ReadSettingsText(const std::string& fileName);

// The same rules on a file's text, for readers that already hold the bytes.
namespace IniText {
constexpr std::size_t MaxValueLength = 2047;
// The value of key in section, or nothing when either is missing.
std::optional<std::string> Find(std::string_view text, std::string_view section,
                                std::string_view key);
// Every key of section with its value, in the file's order.
std::vector<std::pair<std::string, std::string>> Entries(std::string_view text, std::string_view section);
// text with key set to value: replaced where it stands, else added at the end
// of its section, else in a new section at the end. Throws Exception when a
// name or value would not read back as written (line breaks, "=" in a key).
std::string Write(std::string_view text, std::string_view section, std::string_view key,
                  std::string_view value);
// Decimal or hexadecimal ("0x", "0X", "$") 32-bit integer, optionally signed.
bool ParseInteger(std::string_view s, std::int64_t& value);
}  // namespace IniText
