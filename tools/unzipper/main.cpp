// unzipper: lists, extracts and tests ZIP archives with the engine.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "Helpers.h"
#include "Options.h"
#include "Platform.h"
#include "SplitSet.h"
#include "Wildcard.h"

namespace {

// One archive: the command, its failure said as one line, and the exit code.
int RunCommand(const TOptions& opts) {
    // A split set with a fault: which piece, before anything else is said.
    const std::optional<TByteSplitFault> fault = FindByteSplitFault(opts.Archive);
    if (fault && opts.Recover)
        std::fprintf(stderr, "unzipper: %s: split set: %s; only the entries before it are read\n",
                     Printable(opts.Archive).c_str(), fault->Problem.c_str());
    if (fault && !opts.Recover) {
        std::fprintf(stderr, "unzipper: %s: split set: %s (--recover extracts the entries before it)\n",
                     Printable(opts.Archive).c_str(), fault->Problem.c_str());
        return ExitCode::Damaged;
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
    // As unzip: an archive that is not there has its own code.
    return IsStreamArchive(opts.Archive) || Platform::PathExists(opts.Archive) ? ExitCode::Damaged
                                                                                : ExitCode::NotFound;
}

// A name with wildcards that names no file is a set of archives in one
// folder, as unzip '*.zip' takes it; in name order.
std::vector<std::string> ArchivesOf(const std::string& name) {
    if (Platform::PathExists(name) || name.find_first_of("*?[") == std::string::npos) return {name};
    const std::string folder = ExtractFilePath(name), pattern = ExtractFileName(name);
    std::vector<Platform::TDirEntry> entries;
    if (folder.find_first_of("*?[") != std::string::npos ||
        !Platform::ListDirectory(folder.empty() ? "." : folder, entries))
        return {name};
    std::vector<std::string> found;
    for (const Platform::TDirEntry& e : entries)
        if (e.Type != Platform::TEntryType::etDirectory && WildcardMatchCase(EnginePattern(pattern), e.Name))
            found.push_back(folder + e.Name);
    if (found.empty()) return {name};
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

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
        return ExitCode::BadOptions;
    }
    if (opts.Help) {
        std::fputs(HelpTextOf(), stdout);
        return 0;
    }
    if (opts.Version) {
        std::puts("unzipper (AutoUpdate) " UNZ_VERSION);
        return 0;
    }
    for (const std::string& line : opts.Cautions) std::fprintf(stderr, "%s\n", line.c_str());
    const std::vector<std::string> archives = ArchivesOf(opts.Archive);
    if (archives.size() == 1) return RunCommand(opts);
    // As unzip '*.zip': each archive in turn, the worst code at the end.
    int worst = ExitCode::Ok, good = 0;
    for (std::size_t i = 0; i < archives.size(); ++i) {
        TOptions one = opts;
        one.Archive = archives[i];
        if (!opts.Quiet && !opts.NamesOnly && !opts.Tsv) {
            if (i > 0) std::fputs("\n", stdout);
            // -l and -v print their own heading.
            if (opts.Verb != "list") std::printf("Archive:  %s\n", Printable(one.Archive).c_str());
            std::fflush(stdout);
        }
        const int code = RunCommand(one);
        good += code == ExitCode::Ok || code == ExitCode::Warning || code == ExitCode::NoMatch;
        worst = std::max(worst, code);
    }
    const std::size_t bad = archives.size() - std::size_t(good);
    if (!opts.Silent) {
        std::fprintf(stderr, "\n%d archive%s successfully processed.\n", good, good == 1 ? " was" : "s were");
        if (bad) std::fprintf(stderr, "%zu archive%s fatal errors.\n", bad, bad == 1 ? " had" : "s had");
    }
    return worst;
}

