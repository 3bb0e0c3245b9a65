#pragma once

// The update descriptor upgrade.ini, the one place that knows its keys: the
// updater, signing, the swarm and the proctor's tools all read and write it
// through here. Proctor machines really write it as Notepad's UTF-8 with a
// BOM, UTF-16 with a BOM, plain UTF-8, or the legacy code page of a Chinese
// Windows tool; CRLF or LF. Every value is checked before anything on disk
// changes, and a refusal names the fault.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* DescriptorFileName = "upgrade.ini";
// A descriptor is a handful of lines; anything bigger is not one.
inline constexpr std::size_t MaxDescriptorSize = 64 * 1024;
// The code page of descriptors and entry names that are not UTF-8.
inline constexpr const char* DefaultLegacyCodePage = "CP936";

// Section settings and its keys.
namespace DescriptorKey {
inline constexpr std::string_view Section = "settings";
inline constexpr std::string_view Name = "name", Zip = "zip", Md5 = "md5", Exe = "exe", Dir = "dir";
inline constexpr std::string_view Sha256 = "sha256", Version = "version", Sig = "sig";  // signed mode
inline constexpr std::string_view Torrent = "torrent", InfoHash = "infohash", Seeder = "seeder";  // the swarm
inline constexpr std::string_view Size = "size";  // the package's bytes, optional
inline constexpr std::string_view Report = "report";  // room-status: where workstations report
}  // namespace DescriptorKey

// The names the updater keeps for itself in the program folder, which name
// and dir must never take (compared without letter case, as Windows does):
// every name starting with ReservedPrefix (the program, its sharer, the
// settings and key files, any lock or file a later version adds), every name
// starting with a dot (the staging, old and trash folders ".<x>.new-*", the
// download's temporary files, a hidden lock), and every 8.3 alias "XXXXXX~1"
// by which Windows may reach one of them.
inline constexpr std::string_view ReservedPrefixes[] = {"AutoUpdate", "RunTarnwhistOnlyOnce"};
bool IsProgramFolderName(std::string_view name);
// The longest name and dir: their staging and trash siblings
// (".<name>.trash-<pid>-<n>") must still fit in a 255-byte name.
inline constexpr std::size_t MaxFolderNameLength = 255 - 29;
// The longest zip: its partial download ".<zip>.part-info" must fit.
inline constexpr std::size_t MaxZipNameLength = 255 - 11;

// The descriptor's five values, in the order the descriptor names them.
struct TVersionInfo {
    std::string name;  // installation folder inside the program folder
    std::string zip;   // package file name (server: beside the descriptor)
    std::string md5;   // lower-case hex digest of the package
    std::string exe;   // client program inside the installation folder
    std::string dir;   // package folder inside the program folder
};

// Optional keys (the swarm's, size, report) that the signature covers when they are
// present, as key and value in a fixed order.
using TSignedExtras = std::vector<std::pair<std::string, std::string>>;

// Every key of section settings, as read (md5 lowered); empty when absent.
struct TDescriptor {
    TVersionInfo Info;
    std::string Sha256;   // signed mode: the package's SHA-256 (hex)
    std::string Version;  // signed mode: the monotonic version (decimal)
    std::string Sig;      // signed mode: the signature (hex)
    std::string Torrent;  // the swarm: see Torrent.h
    std::string InfoHash;
    std::string Seeder;
    std::string Size;     // the package's size in bytes (decimal); empty: not stated
    std::string Report;   // room-status's http:// URL; empty: no reports

    TSignedExtras SignedExtras() const;  // the present optional keys
};

// The stated package size: 0 to 2^53 in decimal without a leading zero;
// nothing when it is malformed.
std::optional<std::int64_t> ParsePackageSize(std::string_view text);

// The longest report URL a descriptor may name.
inline constexpr std::size_t MaxReportUrlSize = 512;
// Empty when url is a report URL: http://, at most MaxReportUrlSize bytes,
// no blanks or control characters. Else the fault in Chinese.
std::string ReportUrlFault(std::string_view url);

// The descriptor's bytes as UTF-8: UTF-16 after its BOM, UTF-8 with or
// without a BOM, else converted from legacyCodePage (an iconv name). False
// when the bytes are none of these.
bool DecodeDescriptorText(std::string_view raw, const std::string& legacyCodePage, std::string& text);

// The values of decoded text, unchecked.
TDescriptor ReadDescriptorValues(std::string_view text);

// The whole reading of a fetched descriptor: the size cap, the decoding, the
// values and their check. Empty when they are valid, else the fault in
// Chinese ("md5 应为32位十六进制数字"). text, when given, gets the decoded text.
std::string ParseDescriptor(std::string_view raw, const std::string& legacyCodePage, TDescriptor& descriptor,
                            std::string* text = nullptr);

// A descriptor file's values, unchecked; nothing when the file is missing,
// unreadable, too large or of an unknown encoding.
std::optional<TDescriptor> ReadDescriptorFile(const std::string& fileName,
                                              const std::string& legacyCodePage = DefaultLegacyCodePage);

// Empty when the five values are valid, else the fault in Chinese: all five
// present; md5 32 hex digits; name, zip and dir single safe names (dir other
// than name, neither a name of the program folder's own, none too long for
// the updater's siblings of it); exe a path of safe names inside the
// installation folder.
std::string VersionInfoFault(const TVersionInfo& info);
bool IsValidVersionInfo(const TVersionInfo& info);

// A signed version: 1 to 19 decimal digits without a leading zero.
std::optional<std::uint64_t> ParseVersion(std::string_view text);

// ---- the writer: every key of d that is not empty, in the order above -----

// A new descriptor holding them.
std::string DescriptorText(const TDescriptor& d);
// Sets them in the descriptor file, keeping every other line, in one
// replacement of the file; false with err (file: cause) when it cannot.
bool UpdateDescriptorFile(const std::string& fileName, const TDescriptor& d, std::string& err);
