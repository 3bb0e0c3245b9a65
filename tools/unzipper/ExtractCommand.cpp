// unzipper extract and unzipper test: one line per event, like unzip.

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <iostream>

#include "Helpers.h"
#include "Options.h"
#include "Platform.h"

namespace {

std::atomic<TUnZipper*> Running{nullptr};

void OnInterrupt() {
    if (TUnZipper* zip = Running.load()) zip->Cancel();
}

const char* ReasonText(TSkipReason r) {
    switch (r) {
    case TSkipReason::srBadPassword: return "incorrect password";
    case TSkipReason::srNoOverwrite: return "file exists";
    case TSkipReason::srCreateError: return "cannot create file";
    case TSkipReason::srFileOpenError: return "cannot open file";
    default: return "skipped";
    }
}

class TProgressBar {
public:
    void Show(int percent) {
        if (percent == FLast) return;
        FLast = percent;
        int filled = percent * 40 / 100;
        std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(std::size_t(filled), '#').c_str(),
                     std::string(std::size_t(40 - filled), '.').c_str(), percent);
        std::fflush(stderr);
        FShown = true;
    }
    // Makes room for a line of text.
    void Clear() {
        if (!FShown) return;
        std::fprintf(stderr, "\r%50s\r", "");
        FShown = false;
        FLast = -1;
    }

private:
    int FLast = -1;
    bool FShown = false;
};

}  // namespace

int RunExtract(const TOptions& opts, bool testOnly) {
    TUnZipper zip;
    ConfigureArchive(zip, opts);
    zip.SetTestOnly(testOnly);
    zip.SetDestDir(opts.DestDir);
    zip.SetRecreateDirs(!opts.JunkPaths);
    zip.SetOverwriteMode(opts.Overwrite);
    zip.SetRetainAttributes(!opts.NoAttributes);
    zip.SetThreads(opts.Threads);
    if (!opts.Root.empty()) zip.SetRootDir(opts.Root);
    if (opts.HavePassword) zip.SetPassword(opts.Password);
    if (opts.Patterns.empty()) {
        zip.SetDoAll(true);
    } else {
        std::vector<std::string> patterns;
        for (std::string p : opts.Patterns) {
            SlashesToBackslashes(p);  // stored names use backslashes
            patterns.push_back(p);
        }
        zip.SetFilesList(patterns);
    }

    const bool interactive = Platform::IsTerminal(0);
    const bool quiet = opts.Quiet;
    int chosen = 0, skipped = 0, failed = 0;
    std::string current;
    TProgressBar bar;
    auto say = [&](const std::string& line) {
        bar.Clear();
        std::fputs((line + "\n").c_str(), stdout);
    };
    auto problem = [&](const std::string& line) {
        bar.Clear();
        std::fflush(stdout);
        std::fputs((line + "\n").c_str(), quiet ? stderr : stdout);
    };

    zip.OnStartUnZipInfo = [&](TUnZipper&, int numFiles, std::int64_t, bool&) { chosen = numFiles; };
    zip.OnStartUnZip = [&](TUnZipper& z, int index, std::string& fname, bool&) {
        current = fname;
        if (quiet || testOnly) return;
        bool stored = z.Entry(index).FCompressionMethod == 0;
        say(std::string(stored ? "  extracting: " : "  inflating: ") + Printable(fname));
    };
    zip.OnFolderCreated = [&](TUnZipper&, int, const std::string& folder) {
        if (!quiet && !testOnly) say("  creating: " + Printable(folder));
    };
    zip.OnEndUnZip = [&](TUnZipper&, int, const std::string& fname) {
        if (testOnly && !quiet) say("    testing: " + Printable(BackslashesToSlashes(fname)) + "   OK");
    };
    zip.OnSkippingFile = [&](TUnZipper&, TSkipReason reason, const std::string& fname, int, bool&) {
        ++skipped;
        problem("  skipping: " + Printable(BackslashesToSlashes(fname)) + "  (" + ReasonText(reason) + ")");
    };
    zip.OnBadCRC = [&](TUnZipper&, std::uint32_t calc, std::uint32_t stored, int) {
        ++failed;
        char buf[64];
        std::snprintf(buf, sizeof buf, "  bad CRC %08x (should be %08x): ", unsigned(calc), unsigned(stored));
        problem(buf + Printable(BackslashesToSlashes(current)));
    };
    int asked = 0;
    zip.OnBadPassword = [&](TUnZipper& z, int index, std::string& password) {
        // Only a person at a terminal can give another password; an empty
        // answer gives up on the entry.
        if (opts.HavePassword || !interactive || asked >= 3) return;
        ++asked;
        bar.Clear();
        std::string line;
        std::string prompt = "[" + Printable(opts.Archive) + "] " +
                             Printable(BackslashesToSlashes(z.Entry(index).StoredName())) + " password: ";
        if (Platform::ReadSecretLine(prompt, line) && !line.empty()) password = line;
    };
    zip.OnStartUnZip = [next = zip.OnStartUnZip, &asked](TUnZipper& z, int i, std::string& f, bool& s) {
        asked = 0;
        next(z, i, f, s);
    };
    bool replaceAll = false, replaceNone = false;
    zip.OnHandleMessage = [&](TUnZipper&, int id, const std::string& text, const std::string&, int buttons,
                              int& answer) {
        if (id == MsgFileExists) {
            answer = Platform::mrNo;
            if (replaceAll) answer = Platform::mrYes;
            if (replaceAll || replaceNone || !interactive) return;
            bar.Clear();
            std::fprintf(stdout, "%s [y]es, [n]o, [A]ll, [N]one: ", Printable(BackslashesToSlashes(current)).c_str());
            std::fflush(stdout);
            std::string reply;
            if (!std::getline(std::cin, reply)) return;
            if (reply == "A") replaceAll = true;
            if (reply == "N") replaceNone = true;
            if (reply == "y" || reply == "Y" || reply == "A") answer = Platform::mrYes;
            return;
        }
        problem("  " + text);
        answer = buttons == Platform::mbOK ? Platform::mrOK : Platform::mrCancel;
    };
    if (!quiet && Platform::IsTerminal(2) && Platform::FileSize(opts.Archive) > 4 * 1024 * 1024)
        zip.OnTotalPercentDone = [&](TUnZipper&, int percent) { bar.Show(percent); };

    Running = &zip;
    Platform::SetInterruptHandler(OnInterrupt);
    struct TRestore {
        ~TRestore() {
            Platform::SetInterruptHandler(nullptr);
            Running = nullptr;
        }
    } restore;

    int done = 0;
    try {
        done = zip.UnZip();
    } catch (...) {
        bar.Clear();
        throw;
    }
    bar.Clear();
    int missed = chosen - done;
    if (testOnly) {
        if (missed == 0 && skipped == 0 && failed == 0)
            std::puts(quiet ? "OK" : "OK");
        else
            std::printf("%d of %d entries failed\n", missed, chosen);
    } else if (!quiet || missed != 0) {
        std::printf("%d of %d entries extracted", done, chosen);
        if (skipped || failed) std::printf(" (%d skipped, %d failed)", skipped, failed);
        std::printf("\n");
    }
    std::fflush(stdout);
    return missed == 0 && skipped == 0 && failed == 0 ? 0 : 1;
}
