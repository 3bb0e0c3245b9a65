/*
 * Turns the command line into a TOptions and supplies what commands need to act on it: archive
 * settings, pattern matching and names fit for a terminal. TOptionParser walks the arguments once,
 * noting each option it meets with a mask of the verbs it suits. The verb may be settled only by a
 * later argument, so Finish tests those masks after the walk. A wrong command line ends in a
 * TUsageError. Patterns stay as typed in TOptions; TPatternSet translates them for the wildcard
 * matcher when a command builds one.
 */
#include "Options.h"

#include <cstdlib>
#include <cstring>

#include "Helpers.h"
#include "Platform.h"
#include "Wildcard.h"

namespace {

// The manual page is made from this text by help2man: keep its sections.
constexpr const char* HelpText =
    "Usage: unzipper [list|extract|test] [OPTION]... ARCHIVE [PATTERN]... [-x PATTERN...]\n"
    "  or:  unzipper -l|-v|-Z|-Z1|-t|-p [OPTION]... ARCHIVE [PATTERN]... [-x PATTERN...]\n"
    "List, test or extract the entries of a ZIP archive: ordinary, Zip64, split and\n"
    "multi-part archives; stored, Deflate, Deflate64, BZip2, LZMA, XZ, Zstandard,\n"
    "shrunk, reduced and imploded entries; traditional PKWARE and WinZip AES\n"
    "encryption. Without a command the entries are extracted, as unzip does.\n"
    "Options may also follow the archive. Without arguments this help is shown.\n"
    "\n"
    "PATTERNs choose the entries to list, test or extract (wildcards *, ? and\n"
    "[...]; letter case counts unless -C); -x leaves out the entries that match the\n"
    "PATTERNs after it. An ARCHIVE with wildcards that names no file ('*.zip')\n"
    "stands for every archive it matches in its folder, each handled in turn.\n"
    "\n"
    "ARCHIVE - reads the archive from standard input as it arrives (zip - | or\n"
    "curl | unzipper -), as does a FIFO named as ARCHIVE: the entries are taken\n"
    "from their local headers in turn, never seeking, up to the central\n"
    "directory, and checked as in a file (CRC, and the sizes of the data\n"
    "descriptor). Every command reads a stream; -l and -Z read it through, and\n"
    "-Z can show only what local headers hold. Stored data whose sizes follow it\n"
    "ends where a data descriptor with its signature fits it; under a cipher or\n"
    "a method that does not mark its end, such an entry is read up to 32 MiB.\n"
    "Without that descriptor the run cannot go on past the entry.\n"
    "\n"
    "Commands:\n"
    "  -l              list the entries as unzip -l: length, date, time, name\n"
    "  -v, list        list the entries as unzip -v: sizes, method, date, CRC, name\n"
    "  -Z [-s|-m|-l|-2] [-h] [-t] [-T]  the listing of zipinfo (unzip -Z): a line\n"
    "                  per entry with permissions, version, system, size, type,\n"
    "                  method, date and name (-m adds the saving, -l the\n"
    "                  compressed size), between a header (-h) and totals (-t);\n"
    "                  -2 names only, -T dates as yyyymmdd.hhmmss\n"
    "  -Z1             the entries' names only, one a line, as zipinfo -1\n"
    "  -t, test        decode and check the chosen entries, writing nothing\n"
    "      extract     extract the chosen entries (the default)\n"
    "  -p              extract the chosen entries to standard output and print\n"
    "                  nothing else there; only verified data is written\n"
    "\n"
    "Options:\n"
    "  -d DIR          extract below DIR (made when missing)\n"
    "  -o              replace existing files without asking\n"
    "  -n              never replace existing files: they are skipped, exit status 0\n"
    "                  (with -o too, -n holds and a caution is printed)\n"
    "  -u, --newer     replace an existing file only with a newer entry; files not\n"
    "                  there yet are extracted\n"
    "      --older     replace an existing file only with an older entry\n"
    "  -j              junk the stored folders: every file lands in DIR itself\n"
    "  -x PATTERN...   leave out the entries that match a PATTERN\n"
    "  -C              PATTERNs ignore letter case\n"
    "  -L              names made on MS-DOS in lower case (-LL: every name)\n"
    "  -P PASSWORD     the password of encrypted entries (without it a terminal is\n"
    "                  asked; the password shows in the process list)\n"
    "  -q              quiet: only problems are printed, on standard error; with -l,\n"
    "                  no archive name and comment\n"
    "  -qq             print nothing; the exit status tells\n"
    "  -T, --threads N  extract or test on N threads (default: one per processor,\n"
    "                  at most 16; 1: one entry at a time); the output is the same\n"
    "      --root PREFIX  extract only what lies below the stored folder PREFIX,\n"
    "                  without PREFIX\n"
    "      --no-attributes  do not apply the stored permissions\n"
    "      --no-links  write nothing for symbolic link entries (else they become\n"
    "                  links, when their targets stay inside DIR)\n"
    "      --sort KEY  list in the order of KEY: name, filename, dir, date,\n"
    "                  compressed, uncompressed, rate or none (archive order)\n"
    "      --tsv       list as tab-separated values with a header line\n"
    "      --recover   read an archive without a usable central directory from its\n"
    "                  local headers\n"
    "      --classic-parts  the parts of a split archive are named NAME.001, ...\n"
    "      --oem-codepage CP  code page of names without the UTF-8 flag (CP936)\n"
    "  -h, --help      show this help and exit\n"
    "      --version   show the version and exit\n"
    "\n"
    "Without -o, -n or -u a terminal is asked before an existing file is replaced\n"
    "([y]es, [n]o, [A]ll, [N]one, [r]ename: a new name in the same folder); without\n"
    "a terminal existing files are kept and reported as skipped.\n"
    "\n"
    "Names are kept below DIR: a root, a drive (C:) and \"..\" parts are dropped,\n"
    "and each entry so rewritten is named in a warning (exit status 1).\n"
    "\n"
    "Exit status:\n"
    "  0   every chosen entry was done and verified (or kept under -n, -u, or by\n"
    "      the answer at the terminal); the codes are unzip's\n"
    "  1   warnings: some entries were skipped (cannot create, an existing file\n"
    "      nobody decided about) or their names rewritten\n"
    "  2   the archive or an entry in it is damaged (bad CRC, failed\n"
    "      authentication, an unusable central directory)\n"
    "  9   the archive was not found\n"
    "  10  the command line is wrong\n"
    "  11  a PATTERN matched no entry, and nothing else went wrong\n"
    "  50  the disk is full\n"
    "  80  interrupted (Ctrl-C)\n"
    "  81  nothing done: the entries' methods or ciphers are not supported\n"
    "  82  nothing done: no correct password (\"unable to get password\" without a\n"
    "      terminal and -P)\n"
    "\n"
    "Examples:\n"
    "  unzipper -l package.zip\n"
    "  unzipper -Z1 package.zip 'docs/*'\n"
    "  unzipper package.zip -d /tmp/package -x 'docs/*'\n"
    "  unzipper -p package.zip readme.txt | less\n"
    "  curl -s http://host/package.zip | unzipper - -d /tmp/package\n"
    "  unzipper -Z -m package.zip\n";

// Which commands take an option.
enum TVerbs : unsigned { vList = 1, vExtract = 2, vTest = 4, vPipe = 8, vAll = 15 };

// An option as it was typed, with the TVerbs bits it is good for. It is kept until Finish because
// in "-o a.zip -l" the verb becomes known only after -o was read.
struct TOptionUse {
    std::string Name;
    unsigned Verbs;
};

// -T as in xz and zstd: -j is unzip's junk paths.
int ThreadCount(const std::string& name, const std::string& v) {
    // strtol leaves end at the first character it could not use, so "8x" stops at the "x" and is
    // refused. A number too large for long comes back as LONG_MAX and fails the upper limit, so no
    // separate overflow test is needed.
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 1 || n > 1024)
        throw TUsageError("option " + name + " needs a thread count from 1 to 1024");
    return int(n);
}

// Gives a mode letter the same word a spelled-out verb would have, so that Finish can compare the
// two. Mode 0, when no letter was given, falls to the default and means extract.
const char* VerbOf(char mode) {
    switch (mode) {
    case 'l': return "list";
    case 't': return "test";
    case 'p': return "pipe";
    default: return "extract";
    }
}

// Expects one of the four words that Finish puts into TOptions::Verb; whatever is not list, test
// or pipe counts as extract.
unsigned VerbBit(const std::string& verb) {
    if (verb == "list") return vList;
    if (verb == "test") return vTest;
    if (verb == "pipe") return vPipe;
    return vExtract;
}

}  // namespace

const char* HelpTextOf() { return HelpText; }

std::string ShortUsage() {
    // The inner find stops at the end of the first line and the outer one at the end of the
    // second; the last + 1 turns that position into a length that includes the newline. The two
    // usage lines must therefore stay the first two lines of HelpText.
    const std::string help = HelpText;
    return help.substr(0, help.find('\n', help.find('\n') + 1) + 1) + "Try 'unzipper --help' for more.\n";
}

namespace {

// One pass over the arguments: operands, long options and groups of
// one-letter options, each option noted with the verbs it is for.
class TOptionParser {
public:
    TOptionParser(int argc, char** argv) : FArgc(argc), FArgv(argv) {}

    TOptions Parse() {
        // A verb counts only as the very first argument. Later the same word is an operand, so
        // "unzipper -- test" extracts an archive named test.
        if (FArgc > 1 && (!std::strcmp(FArgv[1], "list") || !std::strcmp(FArgv[1], "extract") ||
                          !std::strcmp(FArgv[1], "test")))
            FVerb = FArgv[FAt++];
        // Value moves FAt forward when an option takes the next argument, so this loop does not
        // see that argument again.
        for (; FAt < FArgc; ++FAt) {
            const std::string a = FArgv[FAt];
            if (!FOptionsEnded && a == "--") {
                // From here on everything is an operand, a second "--" too. It also closes an -x
                // list: in "a.zip -x b -- c", b is excluded and c is a pattern.
                FOptionsEnded = true;
                FExcluding = false;
            } else if (FOptionsEnded || a.size() < 2 || a[0] != '-') {
                // A lone "-" is shorter than two characters and so arrives here, which lets it
                // stand as the archive name for standard input.
                Operand(a);
            } else if (a.starts_with("--")) {
                FExcluding = false;
                LongOption(a);
            } else {
                // Cleared before the group is read, not after, because an x in the group sets it
                // again for the operands that follow.
                FExcluding = false;
                ShortGroup(a);
            }
        }
        return Finish();
    }

private:
    // An option's value: the rest of its argument, else the next one.
    std::string Value(const std::string& name, const std::string& rest) {
        // Long options pass an empty rest and so take the next argument. That argument is taken
        // whatever it looks like: "-d -q" extracts into a folder named "-q" and does not set
        // quiet.
        if (!rest.empty()) return rest;
        if (FAt + 1 >= FArgc) throw TUsageError("option " + name + " needs a value");
        return FArgv[++FAt];
    }

    // Repeating a letter is harmless, while "-l -t" is refused. Letters that ZipInfoLetter claims
    // after -Z never get here, so "-Z -l -t" is no conflict.
    void SetMode(char m) {
        if (FMode && FMode != m) throw TUsageError(std::string("-") + FMode + " and -" + m + " exclude each other");
        FMode = m;
    }

    // An open -x list takes precedence even over a missing archive: "-x a b.zip" excludes both
    // names and leaves no archive, while "-x a -- b.zip" works. Otherwise the first operand is the
    // archive and the rest are patterns.
    void Operand(const std::string& a) {
        if (FExcluding)
            FOpts.Excludes.push_back(a);
        else if (FOpts.Archive.empty())
            FOpts.Archive = a;
        else
            FOpts.Patterns.push_back(a);
    }

    // Names are compared whole, so a value has to be a separate argument; "--sort=name" is an
    // unknown option. Branches that do not set verbs leave the option open to every verb.
    void LongOption(const std::string& a) {
        TOptions& o = FOpts;
        unsigned verbs = vAll;
        if (a == "--help") {
            o.Help = true;
        } else if (a == "--version") {
            o.Version = true;
        } else if (a == "--recover") {
            o.Recover = true;
        } else if (a == "--classic-parts") {
            o.ClassicParts = true;
        } else if (a == "--oem-codepage") {
            o.OemCodePage = Value(a, {});
        } else if (a == "--sort") {
            o.Sort = Value(a, {}), verbs = vList;
        } else if (a == "--tsv") {
            o.Tsv = true, verbs = vList;
        } else if (a == "--newer") {
            o.Overwrite = TUZOverwriteMode::ifNewer, verbs = vExtract;
        } else if (a == "--older") {
            o.Overwrite = TUZOverwriteMode::ifOlder, verbs = vExtract;
        } else if (a == "--root") {
            o.Root = Value(a, {}), verbs = vExtract;
        } else if (a == "--no-attributes") {
            o.NoAttributes = true, verbs = vExtract;
        } else if (a == "--no-links") {
            o.NoLinks = true, verbs = vExtract;
        } else if (a == "--threads") {
            o.Threads = ThreadCount(a, Value(a, {})), verbs = vExtract | vTest;
        } else {
            throw TUsageError("unknown option '" + a + "'");
        }
        // Noted under the spelling the user typed, because Finish quotes it when the option does
        // not suit the verb.
        FUsed.push_back({a, verbs});
    }

    // A group of one-letter options, as in -qo; one that takes a value takes
    // the rest of the group or the next argument.
    void ShortGroup(const std::string& a) {
        TOptions& o = FOpts;
        for (std::size_t k = 1; k < a.size(); ++k) {
            const char c = a[k];
            const std::string name = std::string("-") + c;
            // For "-dout" the rest at d is "out"; for "-qd out" it is empty at d, and Value goes
            // on to the next argument.
            const std::string rest = a.substr(k + 1);
            // Most letters concern extraction alone, so this is the default; a case that serves
            // other verbs must set its own mask.
            unsigned verbs = vExtract;
            // Set by letters that take a value: the rest of the group was that value, or there was
            // none, so no option letters remain.
            bool last = false;
            // After -Z the letters are zipinfo's, as unzip takes them.
            if (FZipInfo && ZipInfoLetter(c)) {
                // Marked for list only, since these letters shape the listing. The switch is
                // skipped, so here h does not ask for help and T does not set threads.
                FUsed.push_back({name, vList});
                continue;
            }
            switch (c) {
            case 'h': o.Help = true, verbs = vAll; break;
            case 'l': case 't': case 'p': SetMode(c), verbs = vAll; break;
            case 'o':
                // -o leaves Never in place and a later -n replaces Always, so between the two -n
                // wins in either order. Overwrite alone cannot show that both were given; the two
                // flags keep that for the caution in Finish.
                FSawAlways = true;
                if (o.Overwrite != TUZOverwriteMode::Never) o.Overwrite = TUZOverwriteMode::Always;
                break;
            case 'n': FSawNever = true, o.Overwrite = TUZOverwriteMode::Never; break;
            case 'u': o.Overwrite = TUZOverwriteMode::ifNewer; break;
            case 'j': o.JunkPaths = true; break;
            // The conditional picks the field to set: the first q sets Quiet and the next one
            // Silent, so "-qq" and "-q -q" come to the same.
            case 'q': (o.Quiet ? o.Silent : o.Quiet) = true, verbs = vAll; break;
            case 'v': o.Verbose = true, verbs = vList; break;
            // FZipInfo changes how letters are read from here on, both in this group and in later
            // arguments. Letters before it keep unzip's meaning: "-Zt" lists with totals, but
            // "-tZ" chooses the verb test, which Finish then rejects for -Z.
            case 'Z': FZipInfo = o.ZipInfo = true, verbs = vList; break;
            // Reached only when no -Z came before; after it ZipInfoLetter takes both digits.
            case '1':
            case '2': throw TUsageError(name + " is for -Z");
            case 'C': o.IgnoreCase = true, verbs = vAll; break;
            // Counts rather than sets, so "-LL" and "-L -L" both give 2.
            case 'L': ++o.LowerCase; break;
            case 'd': o.DestDir = Value(name, rest), last = true; break;
            case 'T': o.Threads = ThreadCount(name, Value(name, rest)), verbs = vExtract | vTest, last = true; break;
            case 'P':
                o.HavePassword = true;
                o.Password = Value(name, rest);
                verbs = vExtract | vTest | vPipe, last = true;
                break;
            case 'x':
                // x has to end its group, since its patterns are separate arguments: "-qx" is
                // accepted and "-xq" is not.
                if (!rest.empty()) throw TUsageError("-x takes the patterns that follow it");
                FExcluding = true, verbs = vAll;
                break;
            default: throw TUsageError("unknown option '" + name + "'");
            }
            FUsed.push_back({name, verbs});
            if (last) break;
        }
    }

    // zipinfo's own letters; false for the ones that keep unzip's meaning.
    bool ZipInfoLetter(char c) {
        // Returning true means the letter is used up; false sends it on to the switch in
        // ShortGroup, which is how -q, -C or -x still work after -Z.
        TOptions& o = FOpts;
        switch (c) {
        case '1': o.NamesOnly = true; return true;
        // One field holds the format, so the last letter wins: "-Zsm" lists in format m.
        case '2': case 's': case 'm': case 'l': o.ZipInfoFormat = c; return true;
        case 'h': o.ZipInfoHeader = true; return true;
        case 't': o.ZipInfoTrailer = true; return true;
        case 'T': o.ZipInfoDecimalTime = true; return true;
        // These throw instead of returning false; otherwise v would pass on to ShortGroup and
        // quietly be taken as unzip's -v.
        case 'v': case 'M': case 'z':
            throw TUsageError(std::string("-Z -") + c + " (zipinfo's " +
                              (c == 'v' ? "technical listing" : c == 'M' ? "pager" : "archive comment") +
                              ") is not supported");
        default: return false;
        }
    }

    // The verb, and every option checked against it.
    TOptions Finish() {
        TOptions& o = FOpts;
        // As unzip: no arguments asks for the help.
        if (FArgc <= 1) o.Help = true;
        // A single argument holding v, with nothing to list, asks for the version; "-v a.zip" has
        // one argument more and lists.
        if (o.Verbose && FArgc == 2 && o.Archive.empty()) o.Version = true;
        // Leaves before the checks below, so help and version need no archive and may stand beside
        // options of any verb. Errors thrown during the walk still come first.
        if (o.Help || o.Version) return o;
        // -Z and -v imply listing only when nothing else chose the verb. With "-v -t" the mode
        // stays t, and the check of FUsed below then refuses -v.
        if ((FZipInfo || o.Verbose) && !FMode && FVerb.empty()) FMode = 'l';
        if (FSawAlways && FSawNever) o.Cautions.push_back("caution:  both -n and -o specified; ignoring -o");
        // A letter that agrees with the verb is accepted, as in "list -l"; "extract -p" is refused
        // because p stands for pipe.
        if (FMode && !FVerb.empty() && VerbOf(FMode) != FVerb)
            throw TUsageError(std::string("-") + FMode + " and " + FVerb + " exclude each other");
        o.Verb = !FVerb.empty() ? FVerb : VerbOf(FMode);
        // The verb list keeps the table it always printed, unzip -v's.
        if (FVerb == "list") o.Verbose = true;
        // For "-o a.zip -l" the verb is list, the mask of -o holds only vExtract, and the message
        // names -o. This has to follow the assignment of o.Verb.
        for (const TOptionUse& u : FUsed)
            if (!(u.Verbs & VerbBit(o.Verb)))
                throw TUsageError("option " + u.Name + " is not for " + (o.Verb == "pipe" ? "-p" : o.Verb));
        if (o.Archive.empty()) throw TUsageError("no archive given");
        return o;
    }

    const int FArgc;
    char** const FArgv;
    // The argument being read, starting past the program name. It always rests on the last
    // argument used, as the loop in Parse adds one. It is not reset, so a parser serves for one
    // Parse.
    int FAt = 1;
    TOptions FOpts;
    std::string FVerb;
    char FMode = 0;
    std::vector<TOptionUse> FUsed;
    bool FOptionsEnded = false;
    bool FExcluding = false;
    bool FZipInfo = false;
    bool FSawAlways = false, FSawNever = false;
};

}  // namespace

TOptions ParseOptions(int argc, char** argv) { return TOptionParser(argc, argv).Parse(); }

// Makes settings only and opens nothing. RunList calls it before LoadDirectory or ReadStream, so
// that they are in force when the archive is first read.
void ConfigureArchive(TUnZipper& zip, const TOptions& opts) {
    // A name ending in "?" would open a file dialog: not from a shell.
    zip.SetZipName(opts.Archive);
    zip.SetIncompleteZipMode(opts.Recover ? TIncompleteZipMode::izAssumeBad
                                          : TIncompleteZipMode::izAssumeMulti);
    zip.SetBlockMode(opts.ClassicParts ? TBlockMode::bmClassic : TBlockMode::bmStandard);
    zip.SetOEMCodePage(opts.OemCodePage);
    zip.SetDoProcessMessages(false);
}

// RunList chooses by this between reading the directory and decoding the stream in one pass. "-"
// is settled first, without asking the platform about a file of that name.
bool IsStreamArchive(const std::string& archive) {
    return archive == "-" || Platform::IsFifo(archive);
}

// Works on its own copy, so the caller keeps the pattern as typed for messages. "docs/[ab]*"
// becomes "docs\<ab>*".
std::string EnginePattern(std::string pattern) {
    SlashesToBackslashes(pattern);
    for (std::size_t open = pattern.find('['); open != std::string::npos; open = pattern.find('[', open + 1)) {
        // "[]x]" holds a "]", as in unzip; an unclosed "[" is itself.
        const std::size_t close = pattern.find(']', open + 2);
        // With no "]" far enough to the right of this "[", a later "[" has none either, so
        // stopping here misses no set. A bare "[]" also ends here and stays as it is.
        if (close == std::string::npos) break;
        pattern[open] = '<';
        pattern[close] = '>';
        // The search resumes after the set, so a "[" inside it stays an ordinary member:
        // "[a[b]c[d]" becomes "<a[b>c<d>".
        open = close;
    }
    return pattern;
}

// Keeps the order and number of the patterns given, so an index here is also an index into the
// caller's list. RunList relies on this to report which patterns matched nothing.
TPatternSet::TPatternSet(const std::vector<std::string>& patterns, bool ignoreCase) : FIgnoreCase(ignoreCase) {
    for (const std::string& p : patterns) FPatterns.push_back(EnginePattern(p));
}

// The index is not checked and must be below the number of patterns given to the constructor.
bool TPatternSet::Matches(std::size_t index, const TZipHeaderInfo& entry) const {
    return FIgnoreCase ? WildcardMatch(FPatterns[index], entry.StoredName())
                       : WildcardMatchCase(FPatterns[index], entry.StoredName());
}

// An empty set matches nothing. A caller for whom no patterns means every entry has to ask Empty()
// first, as RunList does when it calls Matches itself.
bool TPatternSet::AnyMatches(const TZipHeaderInfo& entry) const {
    for (std::size_t i = 0; i < FPatterns.size(); ++i)
        if (Matches(i, entry)) return true;
    return false;
}

std::string Printable(std::string_view s) {
    std::string out(s);
    // Each control byte becomes one "?", newline and tab included, which also keeps a name on one
    // line and within its column in WriteTsv. The cast matters where char is signed: bytes from
    // 0x80 up would be negative, fall below 0x20 and spoil UTF-8 names.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}
