#include "Descriptor.h"

#include <algorithm>
#include <array>
#include <span>

#include "Errors.h"
#include "Helpers.h"
#include "IniFile.h"
#include "Messages.h"
#include "Platform.h"
#include "uPublic.h"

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

bool IsSafeRelativePath(std::string_view path) {
    if (!IsContainedRelativePath(path)) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find_first_of("\\/", start);
        if (!IsSafeName(path.substr(start, end == std::string_view::npos ? end : end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// Every key with its field, in the descriptor's order; the optional signed ones last.
template <class TDesc>  // TDescriptor or const TDescriptor
auto Fields(TDesc& d) {
    using namespace DescriptorKey;
    return std::array<std::pair<std::string_view, decltype(&d.Sig)>, 13>{{{Name, &d.Info.name},
                                                                          {Zip, &d.Info.zip},
                                                                          {Md5, &d.Info.md5},
                                                                          {Exe, &d.Info.exe},
                                                                          {Dir, &d.Info.dir},
                                                                          {Sha256, &d.Sha256},
                                                                          {Version, &d.Version},
                                                                          {Sig, &d.Sig},
                                                                          {Torrent, &d.Torrent},
                                                                          {InfoHash, &d.InfoHash},
                                                                          {Seeder, &d.Seeder},
                                                                          {Size, &d.Size},
                                                                          {Report, &d.Report}}};
}
// The signature covers these last keys when present: the swarm's three, size, report.
constexpr std::size_t SignedExtraCount = 5;

// The keys of d that are not empty, with their values.
std::vector<std::pair<std::string_view, std::string_view>> PresentKeys(const TDescriptor& d) {
    std::vector<std::pair<std::string_view, std::string_view>> present;
    for (const auto& [key, value] : Fields(d))
        if (!value->empty()) present.emplace_back(key, *value);
    return present;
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

TSignedExtras TDescriptor::SignedExtras() const {
    TSignedExtras extras;
    const auto fields = Fields(*this);
    for (const auto& [key, value] : std::span(fields).last(SignedExtraCount))
        if (!value->empty()) extras.emplace_back(key, *value);
    return extras;
}

TDescriptor ReadDescriptorValues(std::string_view text) {
    TDescriptor d;
    for (const auto& [key, value] : Fields(d))
        *value = IniText::Find(text, DescriptorKey::Section, key).value_or("");
    d.Info.md5 = LowerAscii(d.Info.md5);
    return d;
}

std::string ParseDescriptor(std::string_view raw, const std::string& legacyCodePage, TDescriptor& d,
                            std::string* text) {
    if (raw.size() > MaxDescriptorSize) return MsgDescriptorTooBig;
    std::string decoded;
    if (!DecodeDescriptorText(raw, legacyCodePage, decoded)) return MsgUnknownEncoding;
    d = ReadDescriptorValues(decoded);
    if (text) *text = std::move(decoded);
    if (std::string fault = VersionInfoFault(d.Info); !fault.empty()) return fault;
    if (!d.Size.empty() && !ParsePackageSize(d.Size)) return MsgBadSize;
    return {};
}

std::optional<std::int64_t> ParsePackageSize(std::string_view text) {
    if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > (std::int64_t(1) << 53)) return std::nullopt;
    return v;
}

bool IsProgramFolderName(std::string_view name) {
    if (name.starts_with('.')) return true;
    for (std::string_view prefix : ReservedPrefixes)
        if (name.size() >= prefix.size() && SameTextAscii(name.substr(0, prefix.size()), prefix)) return true;
    // An 8.3 alias ends its base in "~" and digits: "AUTOUP~1.INI".
    const std::string_view base = name.substr(0, name.find('.'));
    const std::size_t tilde = base.rfind('~');
    return tilde != std::string_view::npos && tilde + 1 < base.size() &&
           base.find_first_not_of("0123456789", tilde + 1) == std::string_view::npos;
}

std::optional<TDescriptor> ReadDescriptorFile(const std::string& fileName, const std::string& legacyCodePage) {
    std::string raw, text;
    if (!Platform::FileExists(fileName) || Platform::FileSize(fileName) > std::int64_t(MaxDescriptorSize) ||
        !ReadFileText(fileName, raw) || raw.size() > MaxDescriptorSize ||
        !DecodeDescriptorText(raw, legacyCodePage, text))
        return std::nullopt;
    return ReadDescriptorValues(text);
}

std::string VersionInfoFault(const TVersionInfo& info) {
    const std::pair<std::string_view, const std::string*> values[] = {{DescriptorKey::Name, &info.name},
                                                                      {DescriptorKey::Zip, &info.zip},
                                                                      {DescriptorKey::Md5, &info.md5},
                                                                      {DescriptorKey::Exe, &info.exe},
                                                                      {DescriptorKey::Dir, &info.dir}};
    for (const auto& [key, value] : values)
        if (value->empty()) return MsgKeyMissing + std::string(key);
    if (info.md5.size() != 32 || info.md5.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return MsgBadMd5;
    for (const auto& [key, value] : {values[0], values[1], values[4]})
        if (!IsSafeName(*value)) return std::string(key) + MsgNotSingleName;
    if (!IsSafeRelativePath(info.exe)) return MsgExeOutside;
    // Windows would take the two for one folder.
    if (SameTextAscii(info.name, info.dir)) return MsgDirIsName;
    // Installing over the program or its files, or caching the package in
    // their place, would take the workstation out of service for good.
    for (const auto& [key, value] : {values[0], values[4]}) {
        if (IsProgramFolderName(*value)) return std::string(key) + MsgReservedName;
        if (value->size() > MaxFolderNameLength)
            return std::string(key) + MsgNameTooLongFor + std::to_string(MaxFolderNameLength) + MsgBytesUnit;
    }
    if (info.zip.size() > MaxZipNameLength)
        return std::string(DescriptorKey::Zip) + MsgNameTooLongFor + std::to_string(MaxZipNameLength) + MsgBytesUnit;
    return {};
}

std::string ReportUrlFault(std::string_view url) {
    constexpr std::string_view Scheme = "http://";
    const bool plain = std::none_of(url.begin(), url.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
    });
    if (url.size() <= Scheme.size() || url.size() > MaxReportUrlSize || !url.starts_with(Scheme) || !plain)
        return MsgBadReportUrl;
    return {};
}

bool IsValidVersionInfo(const TVersionInfo& info) { return VersionInfoFault(info).empty(); }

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

std::string DescriptorText(const TDescriptor& d) {
    std::string text;
    for (const auto& [key, value] : PresentKeys(d)) text = IniText::Write(text, DescriptorKey::Section, key, value);
    return text;
}

bool UpdateDescriptorFile(const std::string& fileName, const TDescriptor& d, std::string& err) {
    if (!Platform::FileExists(fileName)) {
        err = fileName + ": no such file";
        return false;
    }
    try {
        TIniFile(fileName).WriteStrings(DescriptorKey::Section, PresentKeys(d));
        return true;
    } catch (const Exception& e) {
        err = fileName + ": " + e.what();
        return false;
    }
}
