#include "IniFile.h"

#include <vector>

#include "Descriptor.h"
#include "Errors.h"
#include "Helpers.h"
#include "Messages.h"
#include "Platform.h"
#include "uPublic.h"

namespace {

struct TLine {
    std::size_t Begin;    // first byte of the line in the text
    std::size_t End;      // one past its content, before "\r\n" or "\n"
    std::size_t Next;     // first byte of the following line
};

std::vector<TLine> SplitLines(std::string_view text) {
    std::vector<TLine> lines;
    // Notepad starts UTF-8 files with a byte order mark; it is no part of a line.
    std::size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end > pos && text[end - 1] == '\r') --end;
        lines.push_back({pos, end, next});
        pos = next;
    }
    return lines;
}

// A line "[name]" (the closing bracket may be missing) yields its name.
bool SectionOf(std::string_view line, std::string& name) {
    std::string t = TrimBlanks(line);
    if (t.empty() || t[0] != '[') return false;
    std::size_t close = t.find(']');
    name = TrimBlanks(std::string_view(t).substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

bool KeyOf(std::string_view line, std::string& key, std::string_view* value = nullptr) {
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = TrimBlanks(line.substr(0, eq));
    if (value) *value = line.substr(eq + 1);
    return true;
}

std::string Unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    if (value.size() > IniText::MaxValueLength) value.resize(IniText::MaxValueLength);
    return value;
}

}  // namespace

bool ReadFileText(const std::string& fileName, std::string& text) {
    text.clear();
    Platform::TOSFile file;
    if (!file.Open(fileName, Platform::TFileAccess::faRead, nullptr)) return !Platform::PathExists(fileName);
    char buf[65536];
    for (;;) {
        std::int64_t n = file.Read(buf, sizeof buf);
        if (n < 0) {
            text.clear();
            return false;
        }
        if (n == 0) return true;
        text.append(buf, std::size_t(n));
    }
}

namespace {

[[noreturn]] void WriteFailed(const std::string& fileName, const std::string& cause) {
    throw Exception(std::string(MsgCannotWriteFile) + " " + fileName + MsgCauseSeparator + cause);
}

// A folder closed to new files leaves no room for a temporary file, so the
// file is rewritten where it stands. It is never truncated: a shorter text is
// padded with blank lines to the old length, so a kill leaves the file whole,
// old or new; a settings file of a few KiB goes in one write of one page.
bool WriteInPlace(const std::string& fileName, std::string text) {
    Platform::TOSFile file;
    if (!file.Open(fileName, Platform::TFileAccess::faWrite, nullptr)) return false;
    std::int64_t old = file.Size();
    if (old > std::int64_t(text.size())) text.append(std::size_t(old) - text.size(), '\n');
    Platform::ReachedStep("settings.in-place");
    return file.WriteAt(text.data(), std::int64_t(text.size()), 0) == std::int64_t(text.size()) &&
           file.Commit();
}

// The new text goes to a temporary file beside the old one, reaches the disk,
// and only then takes its name: a crash leaves the old file or the new one.
void ReplaceFile(const std::string& fileName, std::string_view text) {
    // Replacing the file by rename would get round its read-only mark.
    if (Platform::FileExists(fileName) && Platform::IsReadOnly(fileName))
        WriteFailed(fileName, MsgFileReadOnly);
    std::string dir = ExtractFilePath(fileName);
    if (dir.empty()) dir = std::string(".") + Platform::PathDelim;
    // A write killed before its rename left its temporary file.
    RemoveTemporarySiblings(fileName);
    std::string tmp = Platform::MakeTempFile(dir, "." + ExtractFileName(fileName) + ".");
    if (tmp.empty()) {
        std::string cause = LastErrorCause();
        // A folder closed to new files may still hold a settings file open to
        // writes (an installed program's folder): rewrite that one in place.
        if (Platform::FileExists(fileName) && WriteInPlace(fileName, std::string(text))) return;
        WriteFailed(fileName, cause);
    }
    bool ok = false;
    std::string cause;
    {
        Platform::TOSFile file;
        if (file.Open(tmp, Platform::TFileAccess::faWrite, nullptr)) {
            std::int64_t n = file.Write(text.data(), std::int64_t(text.size()));
            ok = n == std::int64_t(text.size()) && file.Commit();
        }
        if (!ok) cause = LastErrorCause();
    }
    // The temporary file is private; the settings keep the mode they had.
    if (ok && !Platform::MatchPermissions(tmp, fileName)) {
        ok = false;
        cause = LastErrorCause();
    }
    if (ok) {
        Platform::ReachedStep("settings.written");
        ok = Platform::RenameFile(tmp, fileName);
        if (!ok) cause = LastErrorCause();
    }
    if (!ok) {
        Platform::DeleteFile(tmp);
        WriteFailed(fileName, cause);
    }
    Platform::ReachedStep("settings.renamed");
    Platform::SyncDirectory(dir);
}

}  // namespace

namespace IniText {

std::optional<std::string> Find(std::string_view text, std::string_view section, std::string_view key) {
    bool inSection = false;
    std::string name;
    for (const TLine& l : SplitLines(text)) {
        std::string_view line = text.substr(l.Begin, l.End - l.Begin);
        if (SectionOf(line, name)) {
            // The first section of a name is the one that counts.
            if (inSection) return std::nullopt;
            inSection = SameTextAscii(name, section);
            continue;
        }
        std::string_view value;
        if (inSection && KeyOf(line, name, &value) && SameTextAscii(name, key))
            return Unquote(TrimBlanks(value));
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Entries(std::string_view text, std::string_view section) {
    std::vector<std::pair<std::string, std::string>> entries;
    bool inSection = false;
    std::string name;
    for (const TLine& l : SplitLines(text)) {
        std::string_view line = text.substr(l.Begin, l.End - l.Begin);
        if (SectionOf(line, name)) {
            if (inSection) break;
            inSection = SameTextAscii(name, section);
            continue;
        }
        std::string_view value;
        if (inSection && KeyOf(line, name, &value)) entries.emplace_back(name, Unquote(TrimBlanks(value)));
    }
    return entries;
}

std::string Write(std::string_view text, std::string_view section, std::string_view key,
                  std::string_view value) {
    auto breaksLine = [](std::string_view s) {
        return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    std::string k = TrimBlanks(key), sec = TrimBlanks(section);
    if (breaksLine(sec) || breaksLine(k) || breaksLine(value) || k.empty() ||
        k.find('=') != std::string::npos || k[0] == '[' || sec.find(']') != std::string::npos)
        throw Exception("Invalid settings entry [" + std::string(section) + "] " + std::string(key));

    const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::string entry = k + "=" + std::string(value);
    std::vector<TLine> lines = SplitLines(text);

    std::size_t sectionLine = lines.size();
    std::string name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = text.substr(lines[i].Begin, lines[i].End - lines[i].Begin);
        if (SectionOf(line, name) && SameTextAscii(name, sec)) {
            sectionLine = i;
            break;
        }
    }

    std::string out;
    if (sectionLine == lines.size()) {
        out.assign(text);
        if (!out.empty() && out.back() != '\n') out += eol;
        out += "[" + sec + "]" + eol + entry + eol;
        return out;
    }

    // Replace the key where it stands, else add it after the section's last
    // non-blank line.
    std::size_t insertAfter = sectionLine;
    for (std::size_t i = sectionLine + 1; i < lines.size(); ++i) {
        std::string_view line = text.substr(lines[i].Begin, lines[i].End - lines[i].Begin);
        if (SectionOf(line, name)) break;
        if (KeyOf(line, name) && SameTextAscii(name, k)) {
            out.assign(text.substr(0, lines[i].Begin));
            out += entry;
            out.append(text.substr(lines[i].End));
            return out;
        }
        if (!TrimBlanks(line).empty()) insertAfter = i;
    }
    const TLine& at = lines[insertAfter];
    out.assign(text.substr(0, at.Next));
    // The last line had no line break; a lone CR at its end is no break either.
    if (at.Next == 0 || text[at.Next - 1] != '\n') out += eol;
    out += entry + eol;
    out.append(text.substr(at.Next));
    return out;
}

bool ParseInteger(std::string_view s, std::int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == s.size()) return false;
    const std::uint64_t limit = base == 16 ? 0xFFFFFFFFu : (negative ? 2147483648u : 2147483647u);
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = LowerAscii(s[i]);
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        v = v * std::uint64_t(base) + std::uint64_t(d);
        if (v > limit) return false;
    }
    // Hexadecimal wraps into 32 bits as a signed integer would.
    std::int64_t r = base == 16 ? std::int64_t(std::int32_t(std::uint32_t(v))) : std::int64_t(v);
    value = negative ? -r : r;
    return true;
}

}  // namespace IniText

namespace {

// Settings files come as Notepad saves them: UTF-8, with or without its
// byte order mark, or on Chinese Windows in CP936. Values are UTF-8 inside,
// and a file is written back in the encoding it was read in.
struct TSettingsText {
    std::string Text;
    bool Legacy = false;
};

TSettingsText Decode(std::string raw) {
    std::string text;
    if (Platform::ConvertToUtf8(raw, "UTF-8", text)) return {std::move(raw), false};
    if (Platform::ConvertToUtf8(raw, DefaultLegacyCodePage, text)) return {std::move(text), true};
    return {std::move(raw), false};  // neither: the bytes as they are
}

// A value that CP936 cannot hold turns the whole file into UTF-8, marked so
// that Notepad reads it so too, rather than into a mix of the two.
std::string Encode(const TSettingsText& read, const std::string& text) {
    std::string out;
    if (!read.Legacy) return text;
    if (Platform::ConvertFromUtf8(text, DefaultLegacyCodePage, out)) return out;
    return "\xEF\xBB\xBF" + text;
}

}  // namespace

std::string ReadSettingsText(const std::string& fileName) {
    std::string raw;
    ReadFileText(fileName, raw);
    return Decode(std::move(raw)).Text;
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
    // An unreadable file reads as a missing one: every key has its default.
    std::optional<std::string> v = IniText::Find(ReadSettingsText(FFileName), section, key);
    return v ? *v : std::string(def);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
    std::int64_t v;
    if (!IniText::ParseInteger(ReadString(section, key), v)) return def;
    return v != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    WriteStrings(section, {{key, value}});
}

void TIniFile::WriteStrings(std::string_view section,
                            const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    std::string raw;
    // Rewriting a file we could not read would lose every other setting.
    if (!ReadFileText(FFileName, raw)) WriteFailed(FFileName, LastErrorCause());
    const TSettingsText read = Decode(std::move(raw));
    std::string text = read.Text;
    for (const auto& [key, value] : values) text = IniText::Write(text, section, key, value);
    ReplaceFile(FFileName, Encode(read, text));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}
