#pragma once

// The command line of unzipper: a command (a verb, or unzip's -l, -t, -p;
// extracting when neither is given), then the archive, options and patterns
// in any order, as unzip takes them.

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
    bool Quiet = false;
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

// Patterns matched as the engine matches FilesList: stored names, "/" or
// "\" alike, letter case ignored.
class TPatternSet {
public:
    explicit TPatternSet(const std::vector<std::string>& patterns);
    bool Matches(std::size_t index, const TZipHeaderInfo& entry) const;
    bool AnyMatches(const TZipHeaderInfo& entry) const;

private:
    std::vector<std::string> FLowered;
};

// Names come from the archive: no control byte reaches the terminal.
std::string Printable(std::string_view s);

// Commands return the process exit code: 0 done, 1 some entries failed, 2 the
// archive could not be read, 11 a pattern matched nothing.
int RunList(const TOptions& opts);
int RunExtract(const TOptions& opts, bool testOnly);
