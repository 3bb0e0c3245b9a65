#pragma once

// The command line of unzipper: a command (a verb, or unzip's -l, -t, -p;
// extracting when neither is given), then the archive, options and patterns
// in any order, as unzip takes them.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "UnZipper.h"

struct TOptions {
    std::string Verb;  // list, extract, test, or pipe (-p)
    std::string Archive;
    std::vector<std::string> Patterns;
    std::vector<std::string> Excludes;  // -x
    bool Help = false;
    bool Version = false;
    // list
    std::string Sort = "none";
    bool Tsv = false;
    bool Verbose = false;    // -v: unzip -v's table, else unzip -l's
    bool NamesOnly = false;  // -Z1
    // -Z: zipinfo's listing. Its format (s, m, l, 2; 0 when none was given),
    // the header (-h) and totals (-t) asked for, and -T's decimal times.
    bool ZipInfo = false;
    char ZipInfoFormat = 0;
    bool ZipInfoHeader = false, ZipInfoTrailer = false, ZipInfoDecimalTime = false;
    // all commands
    bool Recover = false;
    bool ClassicParts = false;
    std::string OemCodePage = "CP936";
    // extract, test, pipe
    std::string DestDir;
    bool HavePassword = false;
    std::string Password;
    TUZOverwriteMode Overwrite = TUZOverwriteMode::Prompt;
    bool JunkPaths = false;
    std::string Root;
    bool NoAttributes = false;
    bool NoLinks = false;
    bool Quiet = false;      // -q: problems only
    bool Silent = false;     // -qq: nothing
    bool IgnoreCase = false; // -C
    int LowerCase = 0;  // -L: 1 names from MS-DOS, -LL: 2 every name
    // Said on stderr before the command runs, as unzip's "caution:" lines.
    std::vector<std::string> Cautions;
    int Threads = 0;  // 0: one per processor the process may use
};

// Throws TUsageError with a one-line reason.
struct TUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
TOptions ParseOptions(int argc, char** argv);
// --help's text (the manual page is made from it), and its usage lines.
const char* HelpTextOf();
std::string ShortUsage();

// The component set up for opts.Archive as every command wants it.
void ConfigureArchive(TUnZipper& zip, const TOptions& opts);

// Patterns matched against stored names, "/" or "\" alike; letter case
// counts unless ignoreCase (-C), as in unzip on Linux.
class TPatternSet {
public:
    TPatternSet(const std::vector<std::string>& patterns, bool ignoreCase);
    bool Matches(std::size_t index, const TZipHeaderInfo& entry) const;
    bool AnyMatches(const TZipHeaderInfo& entry) const;
    bool Empty() const { return FPatterns.empty(); }

private:
    std::vector<std::string> FPatterns;
    bool FIgnoreCase;
};

// unzip's pattern in the engine's words: stored names use backslashes and a
// set is <...> where unzip writes [...].
std::string EnginePattern(std::string pattern);

// "-" (standard input) or a FIFO: the archive is read as it arrives.
bool IsStreamArchive(const std::string& archive);

// Names come from the archive: no control byte reaches the terminal.
std::string Printable(std::string_view s);

// Exit codes as unzip documents them, for the scripts written for unzip.
namespace ExitCode {
constexpr int Ok = 0, Warning = 1, Damaged = 2, NotFound = 9, BadOptions = 10, NoMatch = 11, DiskFull = 50,
              Interrupted = 80, Unsupported = 81, BadPassword = 82;
}

// Commands return the process exit code (ExitCode).
int RunList(const TOptions& opts);
// unzip's ratio: saved space in tenths of a per cent, negative for growth.
int Permille(std::int64_t uncompressed, std::int64_t compressed);
// The listed entries, each built only while its line is written.
using TEntryVisit = std::function<void(const TZipHeaderInfo&)>;
using TEntriesWalk = std::function<void(const TEntryVisit&)>;
// zipinfo's listing of the count entries walk gives (chosen of entryTotal,
// in an archive of archiveSize bytes) into out; returns the exit code it
// calls for.
int WriteZipInfo(std::string& out, const TOptions& opts, const TEntriesWalk& walk, std::size_t count,
                 std::int64_t entryTotal, std::int64_t archiveSize);
int RunExtract(const TOptions& opts, bool testOnly);
