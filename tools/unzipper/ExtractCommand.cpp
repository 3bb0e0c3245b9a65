// unzipper extract and unzipper test: one line per event, like unzip.

#include <atomic>
#include <cstdio>
#include <iostream>
#include <utility>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "Options.h"
#include "Platform.h"
#include "ZipErrors.h"

namespace {

const char* ReasonText(TSkipReason r) {
    switch (r) {
    case TSkipReason::srBadPassword: return "incorrect password";
    case TSkipReason::srNoOverwrite: return "file exists";
    case TSkipReason::srCreateError: return "cannot create file";
    case TSkipReason::srFileOpenError: return "cannot open file";
    case TSkipReason::srUnsupportedEncryption: return "strong encryption not supported";
    case TSkipReason::srAuthenticationFailed: return "authentication failed: damaged data or wrong password";
    case TSkipReason::srThroughLink: return "a folder on its path is a symbolic link";
    case TSkipReason::srUnsafeLink: return "symbolic link leads outside the destination";
    case TSkipReason::srLinksOff: return "symbolic link, links are off";
    case TSkipReason::srNoFileName: return "no file name";
    case TSkipReason::srNotAFolder: return "a file of that name is in the way";
    default: return "skipped";
    }
}

class TProgressBar {
public:
    ~TProgressBar() { Clear(); }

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

// Ctrl-C cancels the extraction in progress, for as long as this lives.
class TCancelOnInterrupt {
public:
    explicit TCancelOnInterrupt(TUnZipper& zip) {
        Running = &zip;
        Platform::SetInterruptHandler(OnInterrupt);
    }
    ~TCancelOnInterrupt() {
        Platform::SetInterruptHandler(nullptr);
        Running = nullptr;
    }
    TCancelOnInterrupt(const TCancelOnInterrupt&) = delete;
    TCancelOnInterrupt& operator=(const TCancelOnInterrupt&) = delete;

private:
    static void OnInterrupt() {
        if (TUnZipper* zip = Running.load()) zip->Cancel();
    }
    static inline std::atomic<TUnZipper*> Running{nullptr};
};

// Turns the component's events into unzip's lines, counts what went wrong and
// asks the questions only a person at a terminal can answer.
class TExtractReporter {
public:
    TExtractReporter(const TOptions& opts, bool testOnly)
        : FOpts(opts), FTestOnly(testOnly), FQuiet(opts.Quiet), FInteractive(Platform::IsTerminal(0)) {}

    void Attach(TUnZipper& zip);
    // Prints the summary line; returns the exit code.
    int Finish(int done);

private:
    void StartEntry(const TZipHeaderInfo& entry, const std::string& fname);
    void FolderCreated(const std::string& folder);
    void EndEntry(const std::string& fname);
    void Skipping(TSkipReason reason, const std::string& fname);
    void BadCRC(std::uint32_t calc, std::uint32_t stored);
    void Failed(const std::string& fname, const std::string& reason);
    void DirectoryRebuilt();
    void AskPassword(const TZipHeaderInfo& entry, std::string& password);
    int HandleMessage(int id, const std::string& text, int buttons);
    int AskOverwrite();

    void Say(const std::string& line);
    // Under -q only problems are printed, and on stderr.
    void Problem(const std::string& line);

    const TOptions& FOpts;
    const bool FTestOnly, FQuiet, FInteractive;
    int FChosen = 0, FSkipped = 0, FFailed = 0;
    bool FDamaged = false;
    int FPasswordsAsked = 0;
    bool FReplaceAll = false, FReplaceNone = false;
    // The entry's method is one we lack: its CRC failure was already told.
    bool FUnsupported = false;
    std::string FCurrent;
    TProgressBar FBar;
};

void TExtractReporter::Attach(TUnZipper& zip) {
    zip.OnStartUnZipInfo = [this](TUnZipper& z, int numFiles, std::int64_t, bool&) {
        FChosen = numFiles;
        if (z.Rebuilt()) DirectoryRebuilt();
    };
    zip.OnStartUnZip = [this](TUnZipper& z, int index, std::string& fname, bool&) {
        StartEntry(z.Entry(index), fname);
    };
    zip.OnFolderCreated = [this](TUnZipper&, int, const std::string& folder) { FolderCreated(folder); };
    zip.OnEndUnZip = [this](TUnZipper&, int, const std::string& fname) { EndEntry(fname); };
    zip.OnSkippingFile = [this](TUnZipper&, TSkipReason reason, const std::string& fname, int, bool&) {
        Skipping(reason, fname);
    };
    zip.OnBadCRC = [this](TUnZipper&, std::uint32_t calc, std::uint32_t stored, int) { BadCRC(calc, stored); };
    zip.OnEntryFailed = [this](TUnZipper&, int, const std::string& fname, const std::string& reason) {
        Failed(fname, reason);
    };
    zip.OnBadPassword = [this](TUnZipper& z, int index, std::string& password) {
        AskPassword(z.Entry(index), password);
    };
    zip.OnHandleMessage = [this](TUnZipper&, int id, const std::string& text, const std::string&, int buttons,
                                 int& answer) { answer = HandleMessage(id, text, buttons); };
    if (!FQuiet && Platform::IsTerminal(2) && Platform::FileSize(FOpts.Archive) > 4 * 1024 * 1024)
        zip.OnTotalPercentDone = [this](TUnZipper&, int percent) { FBar.Show(percent); };
}

void TExtractReporter::StartEntry(const TZipHeaderInfo& entry, const std::string& fname) {
    FCurrent = fname;
    FPasswordsAsked = 0;
    if (FQuiet || FTestOnly) return;
    const bool stored = (entry.FAes ? entry.FAes->Method : entry.FCompressionMethod) == ZipMethod::Stored;
    Say(std::string(stored ? "  extracting: " : "  inflating: ") + Printable(fname));
}

void TExtractReporter::FolderCreated(const std::string& folder) {
    if (!FQuiet && !FTestOnly) Say("  creating: " + Printable(folder));
}

void TExtractReporter::EndEntry(const std::string& fname) {
    if (FTestOnly && !FQuiet) Say("    testing: " + Printable(BackslashesToSlashes(fname)) + "   OK");
}

void TExtractReporter::Skipping(TSkipReason reason, const std::string& fname) {
    ++FSkipped;
    // An entry may be stored under no name at all.
    std::string shown = fname.empty() ? "\"\"" : Printable(BackslashesToSlashes(fname));
    Problem("  skipping: " + shown + "  (" + ReasonText(reason) + ")");
}

void TExtractReporter::BadCRC(std::uint32_t calc, std::uint32_t stored) {
    ++FFailed;
    if (std::exchange(FUnsupported, false)) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "  bad CRC %08x (should be %08x): ", unsigned(calc), unsigned(stored));
    Problem(buf + Printable(BackslashesToSlashes(FCurrent)));
}

void TExtractReporter::Failed(const std::string& fname, const std::string& reason) {
    ++FFailed;
    Problem("  error: " + Printable(BackslashesToSlashes(fname)) + "  (" + Printable(reason) + ")");
}

// Entries the directory named may be missing altogether: the run cannot be
// called clean, whatever happens to the entries found.
void TExtractReporter::DirectoryRebuilt() {
    FDamaged = true;
    FBar.Clear();
    std::fflush(stdout);
    std::fprintf(stderr, "unzipper: %s: damaged archive: its central directory is unusable; "
                         "entries were recovered from the local headers and some may be missing\n",
                 Printable(FOpts.Archive).c_str());
}

void TExtractReporter::AskPassword(const TZipHeaderInfo& entry, std::string& password) {
    // Only a person at a terminal can give another password; an empty
    // answer gives up on the entry.
    if (FOpts.HavePassword || !FInteractive || FPasswordsAsked >= 3) return;
    ++FPasswordsAsked;
    FBar.Clear();
    std::string line;
    std::string prompt = "[" + Printable(FOpts.Archive) + "] " +
                         Printable(BackslashesToSlashes(entry.StoredName())) + " password: ";
    if (Platform::ReadSecretLine(prompt, line) && !line.empty()) password = line;
}

int TExtractReporter::HandleMessage(int id, const std::string& text, int buttons) {
    if (id == MsgFileExists) return AskOverwrite();
    if (id == MsgUnknownMethod) {
        FUnsupported = true;
        Problem("  " + Printable(BackslashesToSlashes(FCurrent)) + ": " + text);
    } else {
        Problem("  " + text);
    }
    return buttons == Platform::mbOK ? Platform::mrOK : Platform::mrCancel;
}

// Without a terminal an existing file is kept.
int TExtractReporter::AskOverwrite() {
    if (FReplaceAll) return Platform::mrYes;
    if (FReplaceNone || !FInteractive) return Platform::mrNo;
    FBar.Clear();
    std::fprintf(stdout, "%s [y]es, [n]o, [A]ll, [N]one: ", Printable(BackslashesToSlashes(FCurrent)).c_str());
    std::fflush(stdout);
    std::string reply;
    if (!std::getline(std::cin, reply)) return Platform::mrNo;
    if (reply == "A") FReplaceAll = true;
    if (reply == "N") FReplaceNone = true;
    return reply == "y" || reply == "Y" || reply == "A" ? Platform::mrYes : Platform::mrNo;
}

void TExtractReporter::Say(const std::string& line) {
    FBar.Clear();
    std::fputs((line + "\n").c_str(), stdout);
}

void TExtractReporter::Problem(const std::string& line) {
    FBar.Clear();
    std::fflush(stdout);
    std::fputs((line + "\n").c_str(), FQuiet ? stderr : stdout);
}

int TExtractReporter::Finish(int done) {
    FBar.Clear();
    const int missed = FChosen - done;
    const bool clean = missed == 0 && FSkipped == 0 && FFailed == 0 && !FDamaged;
    if (FTestOnly) {
        if (clean)
            std::puts("OK");
        else if (missed != 0 || !FDamaged)
            std::printf("%d of %d entries failed\n", missed, FChosen);
        else
            std::printf("%d entries OK, but the archive is damaged\n", FChosen);
    } else if (!FQuiet || missed != 0) {
        std::printf("%d of %d entries extracted", done, FChosen);
        if (FSkipped || FFailed) std::printf(" (%d skipped, %d failed)", FSkipped, FFailed);
        std::printf("\n");
    }
    std::fflush(stdout);
    return clean ? 0 : 1;
}

void ConfigureExtraction(TUnZipper& zip, const TOptions& opts, bool testOnly) {
    ConfigureArchive(zip, opts);
    zip.SetTestOnly(testOnly);
    zip.SetDestDir(opts.DestDir);
    zip.SetRecreateDirs(!opts.JunkPaths);
    zip.SetOverwriteMode(opts.Overwrite);
    // As unzip -o: the new file takes the old one's place, read-only or not.
    zip.SetReplaceReadOnly(opts.Overwrite == TUZOverwriteMode::Always);
    zip.SetCreateLinks(!opts.NoLinks);
    zip.SetRetainAttributes(!opts.NoAttributes);
    if (!opts.Root.empty()) zip.SetRootDir(opts.Root);
    if (opts.HavePassword) zip.SetPassword(opts.Password);
    if (opts.Patterns.empty()) {
        zip.SetDoAll(true);
        return;
    }
    std::vector<std::string> patterns;
    for (std::string p : opts.Patterns) {
        SlashesToBackslashes(p);  // stored names use backslashes
        patterns.push_back(p);
    }
    zip.SetFilesList(patterns);
}

}  // namespace

int RunExtract(const TOptions& opts, bool testOnly) {
    // The reporter outlives the component that calls it.
    TExtractReporter reporter(opts, testOnly);
    TUnZipper zip;
    ConfigureExtraction(zip, opts, testOnly);
    reporter.Attach(zip);
    TCancelOnInterrupt cancel(zip);
    const int done = zip.UnZip();
    return reporter.Finish(done);
}
