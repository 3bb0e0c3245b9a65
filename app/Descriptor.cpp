/*
 * Turns the raw bytes of a descriptor into fields in two steps: DecodeDescriptorText settles the
 * encoding and yields UTF-8, then ReadDescriptor looks the settings up in that text and returns
 * the verdict on Info. ParseVersion is a separate step, since ReadDescriptor keeps Version as
 * text. No state survives between calls.
 */
#include "Descriptor.h"

#include "Helpers.h"
#include "IniFile.h"
#include "Platform.h"

namespace {

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view Utf16LeBom = "\xFF\xFE";
constexpr std::string_view Utf16BeBom = "\xFE\xFF";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        // C0 and C1 could only begin overlong two-byte forms, so n == 1 needs no minimum check
        // below.
        if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
        else return false;
        // i < s.size() holds here, so the subtraction cannot wrap.
        if (n > s.size() - i - 1) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // E0 80 80 gives cp 0, below 0x800: overlong. F4 90 80 80 gives 0x110000: too high.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

bool DecodeDescriptorText(std::string_view raw, const std::string& legacyCodePage, std::string& text) {
    if (raw.starts_with(Utf16LeBom) || raw.starts_with(Utf16BeBom)) {
        const char* from = raw.starts_with(Utf16LeBom) ? "UTF-16LE" : "UTF-16BE";
        raw.remove_prefix(2);
        return raw.size() % 2 == 0 && Platform::ConvertToUtf8(raw, from, text);
    }
    if (raw.starts_with(Utf8Bom)) {
        raw.remove_prefix(Utf8Bom.size());
        // A BOM settles the encoding: malformed bytes after it are refused, not retried as
        // legacyCodePage.
        if (!IsUtf8(raw)) return false;
        text.assign(raw);
        return true;
    }
    // Tried before the legacy code page, so bytes valid in both, plain ASCII included, count as
    // UTF-8.
    if (IsUtf8(raw)) {
        text.assign(raw);
        return true;
    }
    return Platform::ConvertToUtf8(raw, legacyCodePage, text);
}

std::string ReadDescriptor(std::string_view text, TDescriptor& d) {
    // A missing key and an empty value both read as "".
    auto value = [&](std::string_view key) { return IniText::Find(text, "settings", key).value_or(""); };
    d.Info.name = value("name");
    d.Info.zip = value("zip");
    d.Info.md5 = LowerAscii(value("md5"));
    d.Info.exe = value("exe");
    d.Info.dir = value("dir");
    d.Sha256 = value("sha256");
    d.Version = value("version");
    d.Sig = value("sig");
    return VersionInfoFault(d.Info);
}

std::optional<std::uint64_t> ParseVersion(std::string_view text) {
    // One spelling per number: a signed "7" is not also "07".
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Cannot overflow: 19 nines are below 2^64 - 1, about 1.8e19.
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}
