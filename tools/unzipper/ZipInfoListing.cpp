// unzipper -Z: zipinfo's listings, byte for byte as Info-ZIP's zipinfo
// prints them, for the scripts and eyes used to them: the header, one
// ls -l like line per entry (-s, -m, -l), names (-1, -2) and the totals.

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "Helpers.h"
#include "Options.h"
#include "Streams.h"

// unzip's ratio: saved space in tenths of a per cent, rounded, negative for
// growth; large sizes are scaled first, as unzip does, not to overflow.
int Permille(std::int64_t uncompressed, std::int64_t compressed) {
    if (uncompressed <= 0) return 0;
    const bool large = uncompressed > 2000000;
    const auto denom = std::uint64_t(large ? uncompressed / 1000 : uncompressed);
    const std::uint64_t scale = large ? 1 : 1000;
    const bool grew = compressed > uncompressed;
    const std::uint64_t diff = grew ? std::uint64_t(compressed) - std::uint64_t(uncompressed)
                                    : std::uint64_t(uncompressed) - std::uint64_t(compressed);
    // Sizes may lie up to 2^63: the ratio saturates instead of overflowing.
    constexpr std::uint64_t Most = 9999999;
    const std::uint64_t q = diff > (UINT64_MAX - denom) / scale ? Most
                                                                : std::min((scale * diff + denom / 2) / denom, Most);
    return grew ? -int(q) : int(q);
}

namespace {

void Append(std::string& out, const char* format, auto... args) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, format, args...);
    out.append(buf, std::size_t(std::min(n, int(sizeof buf) - 1)));
}

const char* HostName(unsigned host) {
    static const char* const names[] = {"fat", "ami", "vms", "unx", "cms", "atr", "hpf", "mac",
                                        "zzz", "cpm", "t20", "ntf", "qds", "aco", "vft", "mvs",
                                        "be ", "nsk", "ths", "osx"};
    if (host < std::size(names)) return names[host];
    return host == 30 ? "ath" : "???";
}

// Systems whose attributes are MS-DOS's (the low byte).
bool DosAttributes(unsigned host) {
    return host == 0 || host == 4 || host == 6 || host == 11 || host == 13 || host == 14 || host == 15;
}

std::string DosAttributeText(const TZipHeaderInfo& h) {
    const std::uint32_t a = h.FExternalAttributes;
    const std::string name = LowerAscii(h.StoredName());
    const bool program = name.ends_with(".exe") || name.ends_with(".com") || name.ends_with(".bat") ||
                         name.ends_with(".cmd") || name.ends_with(".btm");
    std::string s = "-r-----";
    if (a & 0x08)
        s[0] = 'V';
    else if (a & 0x10)
        s[0] = 'd';
    if (!(a & 0x01)) s[2] = 'w';
    if ((a & 0x10) || program) s[3] = 'x';
    if (a & 0x20) s[4] = 'a';
    if (a & 0x02) s[5] = 'h';
    if (a & 0x04) s[6] = 's';
    return s;
}

std::string UnixModeText(std::uint32_t mode) {
    std::string s = "?---------";
    switch (mode & 0170000) {
    case 0100000: s[0] = '-'; break;
    case 0040000: s[0] = 'd'; break;
    case 0120000: s[0] = 'l'; break;
    case 0010000: s[0] = 'p'; break;
    case 0140000: s[0] = 's'; break;
    case 0060000: s[0] = 'b'; break;
    case 0020000: s[0] = 'c'; break;
    default: break;
    }
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i)) s[std::size_t(1 + i)] = "rwxrwxrwx"[i];
    // Set-id and sticky bits take the execute places, capitals without x.
    auto special = [&](std::uint32_t bit, std::size_t at, char c) {
        if (mode & bit) s[at] = s[at] == 'x' ? c : char(c - 'a' + 'A');
    };
    special(04000, 3, 's');
    special(02000, 6, 's');
    special(01000, 9, 't');
    return s;
}

std::string MethodText(const TZipHeaderInfo& h) {
    const unsigned m = h.FCompressionMethod;
    const char level = "NXFS"[(h.FGeneralFlags >> 1) & 3];
    switch (m) {
    case 0: return "stor";
    case 1: return "shrk";
    case 2: case 3: case 4: case 5: return "re:" + std::to_string(m - 1);
    case 6: return std::string("i") + (h.FGeneralFlags & 2 ? '8' : '4') + ':' + (h.FGeneralFlags & 4 ? '3' : '2');
    case 7: return "tokn";
    case 8: return std::string("def") + level;
    case 9: return std::string("d64") + level;
    case 10: return "dcli";
    case 12: return "bzp2";
    case 14: return "lzma";
    case 18: return "ters";
    case 19: return "lz77";
    case 97: return "wavp";
    case 98: return "ppmd";
    default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "u%03u", m % 1000);
        return buf;
    }
    }
}

// zipinfo takes an entry's time from the extended timestamp or the old
// Info-ZIP Unix block, else the DOS fields as they are; not from the NTFS
// times, which the engine also reads.
std::optional<std::int64_t> ZipInfoUnixTime(const TZipHeaderInfo& h) {
    if (!h.FUnixTime || h.FUnixTimeFromNtfs) return std::nullopt;
    return h.FUnixTime;
}

// Year, month, day, hour, minute, second in local time, as the file shows.
struct TStamp {
    unsigned Fields[6];
};

TStamp StampOf(const TZipHeaderInfo& h) {
    if (const auto t = ZipInfoUnixTime(h)) {
        const std::time_t when = std::time_t(*t);
        if (const std::tm* tm = std::localtime(&when))
            return {{unsigned(tm->tm_year + 1900), unsigned(tm->tm_mon + 1), unsigned(tm->tm_mday),
                     unsigned(tm->tm_hour), unsigned(tm->tm_min), unsigned(tm->tm_sec)}};
    }
    const unsigned date = h.FDosDateTime >> 16, time = h.FDosDateTime & 0xFFFF;
    return {{1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2}};
}

std::string DateText(const TStamp& s, bool decimal) {
    char buf[48];
    const unsigned* f = s.Fields;
    if (decimal) {
        std::snprintf(buf, sizeof buf, "%04u%02u%02u.%02u%02u%02u", f[0], f[1], f[2], f[3], f[4], f[5]);
    } else {
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(buf, sizeof buf, "%02u-%s-%02u %02u:%02u", f[0] % 100,
                      f[1] >= 1 && f[1] <= 12 ? months[f[1] - 1] : "???", f[2], f[3], f[4]);
    }
    return buf;
}

void AppendLine(std::string& out, const TZipHeaderInfo& h, char format, bool decimal) {
    const unsigned host = h.HostOS();
    std::string perms = DosAttributes(host) ? DosAttributeText(h) : UnixModeText(h.FExternalAttributes >> 16);
    perms.resize(std::max<std::size_t>(perms.size(), 10), ' ');
    const unsigned version = h.FVersionMadeBy & 0xFF;
    const bool text = (h.FInternalAttributes & 1) != 0;
    char kind[3] = {text ? 't' : 'b', '-', '\0'};
    if (h.Encrypted()) kind[0] = char(kind[0] - 'a' + 'A');
    if (h.FCentralExtraLength != 0)
        kind[1] = h.HasDataDescriptor() ? 'X' : 'x';
    else if (h.HasDataDescriptor())
        kind[1] = 'l';
    Append(out, "%s %2u.%u %s %8" PRId64 " %s", perms.c_str(), version / 10, version % 10, HostName(host),
           h.UncompressedSize(), kind);
    if (format == 'm') {
        // The encryption header is no part of the data's size.
        const int p = Permille(h.UncompressedSize(), h.CompressedSize() - (h.Encrypted() ? 12 : 0));
        Append(out, "%3d%%", (p + 5) / 10);
    } else if (format == 'l') {
        Append(out, " %8" PRId64, h.CompressedSize());
    }
    out += " " + MethodText(h) + " " + DateText(StampOf(h), decimal) + " ";
    out += Printable(BackslashesToSlashes(h.StoredName())) + "\n";
}

}  // namespace

int WriteZipInfo(std::string& out, const TOptions& opts, const TEntriesWalk& walk, std::size_t count,
                 std::int64_t entryTotal, std::int64_t archiveSize) {
    const char format = opts.ZipInfoFormat;
    // The header and totals come with a whole archive's lines, not with
    // chosen entries' (then only as -h and -t ask); for the whole archive
    // -h or -t asks for both with -s, -m or -l, just the one with -2 or alone.
    const bool chosen = !opts.Patterns.empty() || !opts.Excludes.empty();
    const bool asked = opts.ZipInfoHeader || opts.ZipInfoTrailer;
    const bool both = !chosen && (asked ? format != 0 && format != '2' : format != '2');
    const bool header = both || opts.ZipInfoHeader;
    const bool trailer = both || opts.ZipInfoTrailer;
    const bool lines = format != 0 || !asked || chosen;
    if (header) {
        Append(out, "Archive:  %s\n", Printable(opts.Archive).c_str());
        Append(out, "Zip file size: %" PRId64 " bytes, number of entries: %" PRId64 "\n",
               archiveSize, entryTotal);
    }
    std::int64_t totalU = 0, totalC = 0;
    walk([&](const TZipHeaderInfo& h) {
        if (lines && format == '2')
            out += Printable(BackslashesToSlashes(h.StoredName())) + "\n";
        else if (lines)
            AppendLine(out, h, format ? format : 's', opts.ZipInfoDecimalTime);
        totalU += h.UncompressedSize();
        totalC += h.CompressedSize() - (h.Encrypted() ? 12 : 0);
    });
    if (!trailer) return entryTotal == 0 ? ExitCode::Warning : ExitCode::Ok;
    if (entryTotal == 0) {
        out += "Empty zipfile.\n";
        return ExitCode::Warning;
    }
    const int p = Permille(totalU, totalC);
    Append(out, "%zu file%s, %" PRId64 " bytes uncompressed, %" PRId64 " bytes compressed:  %s%d.%d%%\n",
           count, count == 1 ? "" : "s", totalU, totalC, p < 0 ? "-" : "", std::abs(p) / 10,
           std::abs(p) % 10);
    return ExitCode::Ok;
}
