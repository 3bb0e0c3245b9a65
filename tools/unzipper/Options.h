#pragma once

// The command line of unzipper: one verb, then the archive, options and
// patterns in any order.

#include <string>
#include <string_view>
#include <vector>

#include "UnZipper.h"

struct TOptions {
    std::string Verb;
    std::string Archive;
    std::vector<std::string> Patterns;
    // list
    std::string Sort = "none";
    bool Tsv = false;
    // all verbs
    bool Recover = false;
    bool ClassicParts = false;
    std::string OemCodePage = "CP936";
    // extract and test
    std::string DestDir;
    bool HavePassword = false;
    std::string Password;
    TUZOverwriteMode Overwrite = TUZOverwriteMode::Prompt;
    bool JunkPaths = false;
    std::string Root;
    bool NoAttributes = false;
    bool NoLinks = false;
    bool Quiet = false;
};

// Throws TUsageError with a one-line reason.
struct TUsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
TOptions ParseOptions(int argc, char** argv);
const char* UsageText();

// The component set up for opts.Archive as every verb wants it.
void ConfigureArchive(TUnZipper& zip, const TOptions& opts);

// Names come from the archive: no control byte reaches the terminal.
std::string Printable(std::string_view s);

// Verbs return the process exit code: 0 done, 1 some entries failed,
// 2 the archive could not be read.
int RunList(const TOptions& opts);
int RunExtract(const TOptions& opts, bool testOnly);
