// unzipper: lists, extracts and tests ZIP archives with the engine.

#include <cstdio>
#include <exception>

#include "Options.h"
#include "Platform.h"
#include "SplitSet.h"

int main(int argc, char** argv) {
    Platform::UseUtf8StandardStreams();
    std::vector<std::string> args = Platform::ProgramArguments(argc, argv);
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    TOptions opts;
    try {
        opts = ParseOptions(int(args.size()), argp.data());
    } catch (const TUsageError& e) {
        std::fprintf(stderr, "unzipper: %s\n%s", e.what(), ShortUsage().c_str());
        return 2;
    }
    if (opts.Help) {
        std::fputs(HelpTextOf(), stdout);
        return 0;
    }
    if (opts.Version) {
        std::puts("unzipper (AutoUpdate) " UNZ_VERSION);
        return 0;
    }
    try {
        if (opts.Verb == "list") return RunList(opts);
        return RunExtract(opts, opts.Verb == "test");
    } catch (const EIncompleteZip& e) {
        std::fprintf(stderr, "unzipper: %s: %s (no end of central directory; try --recover)\n",
                     opts.Archive.c_str(), e.what());
    } catch (const EUnZipError& e) {
        // The last piece of a byte-split set alone holds only the set's end.
        std::string first = MissingFirstPiece(opts.Archive);
        std::string hint = first.empty() ? "" : " (a piece of a split set whose first piece " + first + " is missing)";
        std::fprintf(stderr, "unzipper: %s: %s%s\n", opts.Archive.c_str(), e.what(), hint.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unzipper: %s: %s\n", opts.Archive.c_str(), e.what());
    }
    return 2;
}
