// unzipper list: the directory as unzip -l, unzip -v or zipinfo -1 show it, or as TSV.

#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Helpers.h"
#include "Methods.h"
#include "Options.h"
#include "Platform.h"
#include "StreamReader.h"

namespace {

// The method of the data itself: under AES, the one its extra block names.
std::uint16_t DataMethod(const TZipHeaderInfo& h) { return h.FAes ? h.FAes->Method : h.FCompressionMethod; }

// As unzip -v names them; Deflate's letter is the level the writer chose.
std::string MethodName(const TZipHeaderInfo& h) {
    const std::uint16_t method = DataMethod(h);
    const TZipMethodInfo* info = FindZipMethod(method);
    if (!info || info->ShortName.empty()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "Unk:%03u", unsigned(method));
        return buf;
    }
    std::string name(info->ShortName);
    if (method == ZipMethod::Deflated) name += std::string(":") + "NXFS"[(h.FGeneralFlags >> 1) & 3];
    return name;
}

// Year, month, day, hour, minute, second.
std::array<unsigned, 6> DosFields(std::uint32_t dos) {
    unsigned date = dos >> 16, time = dos & 0xFFFF;
    // For example 0x586163C5 splits into date 0x5861 and time 0x63C5, giving 2024-03-01 12:30:10.
    // Seconds are stored halved, so they come out even. Nothing is range checked: a zero stamp
    // yields 1980-00-00 00:00:00.
    return {1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2};
}

// As unzip shows it: no seconds.
std::string DateTime(std::uint32_t dos) {
    auto f = DosFields(dos);
    char buf[32];
    // The year is at most 2107 and the other fields have at most two digits, so the text is 16
    // characters wide even for an impossible date and the columns stay aligned.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", f[0], f[1], f[2], f[3], f[4]);
    return buf;
}

// The leading space lets the note be appended straight to the name; an unencrypted entry adds
// nothing.
std::string EncryptionNote(const TZipHeaderInfo& h) {
    if (!h.Encrypted()) return "";
    if (!h.FAes) return " (encrypted)";
    // Strengths 1, 2 and 3 give 128, 192 and 256 bits; any other strength is shown as "?" instead
    // of a computed size.
    const int bits = 64 + 64 * h.FAes->Strength;
    return " (AES-" + (h.FAes->Strength >= 1 && h.FAes->Strength <= 3 ? std::to_string(bits) : "?") + ")";
}

// Space saved, as unzip shows it.
// unzip -v's per cent: its ratio rounded, so 5 bytes of 27 save 82 %, and
// grown data shows below zero.
int Savings(std::int64_t compressed, std::int64_t uncompressed) {
    const int p = Permille(uncompressed, compressed);
    return p < 0 ? -((5 - p) / 10) : (p + 5) / 10;
}

// Keys are matched exactly, letter case included. ParseOptions stores the key unchecked, so a
// wrong one is first reported here.
TZipSortMode SortModeOf(const std::string& name) {
    static const std::map<std::string, TZipSortMode> modes = {
        {"name", TZipSortMode::ByName},
        {"filename", TZipSortMode::ByFileName},
        {"dir", TZipSortMode::ByDirectoryName},
        {"date", TZipSortMode::ByDate},
        {"compressed", TZipSortMode::ByCompressedSize},
        {"uncompressed", TZipSortMode::ByUnCompressedSize},
        {"rate", TZipSortMode::ByRate},
        {"none", TZipSortMode::ByNone},
    };
    auto it = modes.find(name);
    if (it == modes.end()) throw TUsageError("unknown sort order '" + name + "'");
    return it->second;
}

// A number in decimal or hex (at least width digits) after a tab.
void AppendField(std::string& out, std::uint64_t v, int base = 10, int width = 0) {
    // A 64-bit value needs at most 20 decimal or 16 hex digits, so it fits for both bases used
    // here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    out += '\t';
    // With width 8, 0xabc has three digits and gets five zeros: 00000abc.
    for (int pad = width - int(r.ptr - buf); pad > 0; --pad) out += '0';
    out.append(buf, r.ptr);
}

void AppendDateTime(std::string& out, std::uint32_t dos) {
    auto v = DosFields(dos);
    // Each separator goes before its field, so the leading tab also opens the column. Unlike
    // DateTime, this form keeps the seconds.
    const char seps[6] = {'\t', '-', '-', ' ', ':', ':'};
    for (int i = 0; i < 6; ++i) {
        out += seps[i];
        if (i > 0 && v[i] < 10) out += '0';
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, v[i]);
        out.append(buf, r.ptr);
    }
}

// snprintf returns the length the full text would have had, so the result is capped at 255 to
// append only what the buffer holds; longer text is cut.
void Append(std::string& out, const char* format, auto... args) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, format, args...);
    out.append(buf, std::size_t(std::min(n, int(sizeof buf) - 1)));
}

// The entries listed, by position in the sort order (all of them when no
// pattern chose), each built only while its line is written.
class TEntries {
public:
    explicit TEntries(const TUnZipper& zip) : FZip(zip) {}
    std::size_t size() const { return FAll ? std::size_t(FZip.EntryCount()) : FPicked.size(); }
    void Pick(std::int32_t index) { FPicked.push_back(index); }
    void PickAll() { FAll = true; }
    // Each entry in turn; the header is reused.
    template <class F>
    void ForEach(F f) const {
        TZipHeaderInfo h;
        for (std::size_t k = 0; k < size(); ++k) {
            FZip.GetEntry(FAll ? std::int32_t(k) : FPicked[k], h);
            f(h);
        }
    }

private:
    const TUnZipper& FZip;
    std::vector<std::int32_t> FPicked;
    bool FAll = false;
};

// What waits goes out in large pieces, so that a listing of many entries
// is never held whole.
void Drain(std::string& out, bool all = false) {
    if (out.size() < (1 << 16) && !all) return;
    std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
}

// One line per entry, every field a script may want.
void WriteTsv(std::string& out, const TEntries& entries) {
    out += "name\tmethod\tcompressed\tuncompressed\tcrc32\tdatetime\tdisk\toffset\tattributes\tencrypted\n";
    entries.ForEach([&out](const TZipHeaderInfo& h) {
        out += Printable(BackslashesToSlashes(h.StoredName()));
        AppendField(out, DataMethod(h));
        AppendField(out, std::uint64_t(h.CompressedSize()));
        AppendField(out, std::uint64_t(h.UncompressedSize()));
        AppendField(out, h.FCRC32, 16, 8);
        AppendDateTime(out, h.LocalDosDateTime());
        AppendField(out, std::uint64_t(h.DiskStart()));
        AppendField(out, std::uint64_t(h.LocalHeaderOffset()));
        AppendField(out, h.FExternalAttributes, 16);
        AppendField(out, h.Encrypted() ? 1 : 0);
        out += '\n';
        Drain(out);
    });
}

// Recorded sizes may lie up to 2^62 each: the totals must not wrap.
std::int64_t AddSize(std::int64_t total, std::int64_t size) {
    return size > INT64_MAX - total ? INT64_MAX : total + size;
}

// unzip's heading: the archive and its comment, which -q leaves out.
void WriteHeading(std::string& out, const std::string& archive, const std::string& comment) {
    out += "Archive:  " + Printable(archive) + "\n";
    if (!comment.empty()) out += comment + (comment.back() == '\n' ? "" : "\n");
}

std::string FileCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// unzip -l: the format scripts written for unzip parse.
void WriteShort(std::string& out, const TEntries& entries) {
    out += "  Length      Date    Time    Name\n";
    out += "---------  ---------- -----   ----\n";
    std::int64_t total = 0;
    entries.ForEach([&out, &total](const TZipHeaderInfo& h) {
        total = AddSize(total, h.UncompressedSize());
        Append(out, "%9" PRId64 "  %s   ", h.UncompressedSize(), DateTime(h.LocalDosDateTime()).c_str());
        out += Printable(BackslashesToSlashes(h.StoredName())) + "\n";
        Drain(out);
    });
    out += "---------                     -------\n";
    Append(out, "%9" PRId64 "                     ", total);
    out += FileCount(entries.size()) + "\n";
}

// zipinfo -1: names only, nothing else on standard output.
void WriteNames(std::string& out, const TEntries& entries) {
    entries.ForEach([&out](const TZipHeaderInfo& h) {
        out += Printable(BackslashesToSlashes(h.StoredName())) + "\n";
        Drain(out);
    });
}

// The table of unzip -v, then the totals.
void WriteTable(std::string& out, const TEntries& entries, bool rebuilt) {
    out += " Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n";
    out += "--------  ------  ------- ---- ---------- ----- --------  ----\n";
    std::int64_t totalU = 0, totalC = 0;
    entries.ForEach([&](const TZipHeaderInfo& h) {
        totalU = AddSize(totalU, h.UncompressedSize());
        totalC = AddSize(totalC, h.CompressedSize());
        Append(out, "%8" PRId64 "  %-7s%8" PRId64 " %3d%% %s %08x  ", h.UncompressedSize(),
               MethodName(h).c_str(), h.CompressedSize(),
               Savings(h.CompressedSize(), h.UncompressedSize()),
               DateTime(h.LocalDosDateTime()).c_str(), unsigned(h.FCRC32));
        out += Printable(BackslashesToSlashes(h.StoredName()));
        out += EncryptionNote(h) + "\n";
        Drain(out);
    });
    out += "--------          -------  ---                            -------\n";
    Append(out, "%8" PRId64 "         %8" PRId64 " %3d%%                            ", totalU, totalC,
           Savings(totalC, totalU));
    out += FileCount(entries.size()) + "\n";
    if (rebuilt) out += "(directory recovered from the local headers)\n";
}

}  // namespace

// A stream tells its entries only as they pass: each is decoded (to
// nowhere) to find its end and sizes. Returns the bytes read.
std::int64_t ReadStream(TUnZipper& zip, const TOptions& opts) {
    Platform::TOSFile file;
    std::string error;
    if (opts.Archive == "-" ? !file.OpenStandardInput(&error) : !file.OpenFifo(opts.Archive, &error))
        throw Exception("cannot open: " + error);
    TForwardStream input(TForwardStream::FileSource(file));
    zip.SetTestOnly(true);
    zip.SetDoAll(true);
    zip.SetRecreateDirs(true);
    if (opts.HavePassword) zip.SetPassword(opts.Password);
    // What testing would say is not the listing's to say.
    zip.OnHandleMessage = [](TUnZipper&, int, const std::string&, const std::string&, int, int& answer) {
        answer = Platform::mrOK;
    };
    zip.UnZipStream(input);
    return input.Position();
}

int RunList(const TOptions& opts) {
    TZipSortMode mode = SortModeOf(opts.Sort);
    TUnZipper zip;
    ConfigureArchive(zip, opts);
    std::string comment;
    std::int64_t archiveSize = 0;
    if (IsStreamArchive(opts.Archive)) {
        archiveSize = ReadStream(zip, opts);
    } else {
        zip.SetSortMode(mode);
        zip.LoadDirectory();
        zip.OpenArchive();  // raises what the directory read met
        comment = zip.ArchiveComment();
        zip.CloseArchive();
        archiveSize = Platform::FileSize(opts.Archive);
    }

    const TPatternSet patterns(opts.Patterns, opts.IgnoreCase), excludes(opts.Excludes, opts.IgnoreCase);
    TEntries entries(zip);
    std::vector<bool> matched(opts.Patterns.size()), excludedAny(opts.Excludes.size());
    if (patterns.Empty() && excludes.Empty()) {
        entries.PickAll();
    } else {
        TZipHeaderInfo h;
        for (std::int32_t i = 0; i < zip.EntryCount(); ++i) {
            zip.GetEntry(i, h);
            bool chosen = patterns.Empty();
            for (std::size_t p = 0; p < opts.Patterns.size(); ++p)
                if (patterns.Matches(p, h)) chosen = matched[p] = true;
            bool excluded = false;
            for (std::size_t x = 0; x < opts.Excludes.size(); ++x)
                if (excludes.Matches(x, h)) excluded = excludedAny[x] = true;
            if (chosen && !excluded) entries.Pick(i);
        }
    }
    std::string out;
    out.reserve((1 << 16) + 1024);
    int code = ExitCode::Ok;
    if (opts.Tsv) {
        WriteTsv(out, entries);
    } else if (opts.NamesOnly) {
        WriteNames(out, entries);
    } else if (opts.ZipInfo) {
        code = WriteZipInfo(out, opts, [&entries](const TEntryVisit& visit) { entries.ForEach(visit); },
                            entries.size(), zip.EntryCount(), archiveSize);
    } else {
        if (!opts.Quiet) WriteHeading(out, opts.Archive, comment);
        if (opts.Verbose)
            WriteTable(out, entries, zip.Rebuilt());
        else
            WriteShort(out, entries);
    }
    Drain(out, true);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return ExitCode::Damaged;
    for (std::size_t p = 0; p < matched.size(); ++p) {
        if (matched[p]) continue;
        std::fprintf(stderr, "caution: filename not matched:  %s\n", Printable(opts.Patterns[p]).c_str());
        code = ExitCode::NoMatch;
    }
    for (std::size_t x = 0; x < excludedAny.size(); ++x)
        if (!excludedAny[x])
            std::fprintf(stderr, "caution: excluded filename not matched:  %s\n", Printable(opts.Excludes[x]).c_str());
    return code;
}
