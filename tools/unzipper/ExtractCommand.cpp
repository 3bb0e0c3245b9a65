// unzipper extract, test and -p: one line per event, like unzip.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>

#include "Helpers.h"
#include "Options.h"
#include "Platform.h"
#include "StreamReader.h"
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
    case TSkipReason::srLinksOff:
        return Platform::MakesSymlinks() ? "symbolic link, links are off" : "symbolic link, not made on this system";
    case TSkipReason::srNoFileName: return "no file name";
    case TSkipReason::srNotAFolder: return "a file of that name is in the way";
    case TSkipReason::srWrongAesStrength: return "damaged: the AES key strength does not fit the data";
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
public:
    static bool Interrupted() { return WasInterrupted.load(); }

private:
    static void OnInterrupt() {
        WasInterrupted = true;
        if (TUnZipper* zip = Running.load()) zip->Cancel();
    }
    static inline std::atomic<TUnZipper*> Running{nullptr};
    static inline std::atomic<bool> WasInterrupted{false};
};

// Turns the component's events into unzip's lines, counts what went wrong and
// asks the questions only a person at a terminal can answer.
class TExtractReporter {
public:
    TExtractReporter(const TOptions& opts, bool testOnly)
        : FOpts(opts),
          FTestOnly(testOnly),
          FPipe(opts.Verb == "pipe"),
          FQuiet(opts.Quiet || FPipe),
          FSilent(opts.Silent),
          FInteractive(Platform::IsTerminal(0)),
          FPatterns(opts.Patterns, opts.IgnoreCase),
          FExcludes(opts.Excludes, opts.IgnoreCase) {}

    void Attach(TUnZipper& zip);
    // Prints the summary line; returns the exit code.
    int Finish(const TUnZipper& zip, int done);
    // The run ended with an error: the entry it was on is named first.
    void Abandon() { FlushPending(); }
    // The run had begun on the entries when the archive failed it (a piece
    // of the set missing): what was done is summed up, as damage.
    bool Started() const { return FChosen > 0; }
    int Ended() const { return FEnded; }
    void ArchiveFailed(const std::string& reason) {
        if (reason.find(std::strerror(ENOSPC)) != std::string::npos)
            ++FDiskFull;
        else
            FDamaged = true;
    }
    // -p: standard output went away (| head); the run was cancelled.
    bool OutputBroken() const { return FOutputBroken; }
    // -p works in a folder of its own, which no message names.
    void HideFolder(const std::string& folder) { FHiddenFolder = folder + Platform::PathDelim; }

private:
    void StartEntry(const TUnZipper& zip, int index, const std::string& fname, bool& skip);
    void FolderCreated(const std::string& folder);
    void EndEntry(const std::string& fname);
    void Skipping(TSkipReason reason, const std::string& fname);
    void BadCRC(std::uint32_t calc, std::uint32_t stored);
    void Failed(const std::string& fname, const std::string& reason);
    void DirectoryRebuilt();
    void TrailingBytes(std::int64_t count);
    void AskPassword(const TZipHeaderInfo& entry, std::string& password);
    int HandleMessage(int id, const std::string& text, int buttons);
    bool AskOverwrite(std::string& fname);
    void CopyToOutput(const std::string& fname);
    void FlushPending();
    std::string Shown(const std::string& fname) const;

    void Say(const std::string& line);
    // "testing: NAME   OK", as Say would print it.
    void SayTested(const std::string& fname);
    // Under -q (and -p) only problems are printed, and on stderr.
    void Problem(const std::string& line);

    const TOptions& FOpts;
    void NoteRewrites(const TZipHeaderInfo& entry);
    void LowerUpperCaseName(const TZipHeaderInfo& entry, std::string& fname) const;

    const bool FTestOnly, FPipe, FQuiet, FSilent, FInteractive;
    const TPatternSet FPatterns, FExcludes;
    int FChosen = 0, FExcluded = 0, FKept = 0, FSkipped = 0, FFailed = 0, FEnded = 0;
    // What decides the exit code when these are the only problems.
    int FWarnings = 0, FBadPasswords = 0, FUnsupportedCount = 0, FDiskFull = 0, FDamagedEntries = 0;
    // A password was wanted and nobody could be asked.
    bool FNoPasswordSource = false;
    bool FDamaged = false;
    int FPasswordsAsked = 0;
    bool FReplaceAll = false, FReplaceNone = false;
    // The entry's method is one we lack: its CRC failure was already told.
    bool FUnsupported = false;
    // An existing file was kept because someone chose so, not for want of asking.
    bool FKeptByChoice = false;
    std::string FCurrent;
    // "inflating: x" waits until the entry is written or fails: a file that
    // is skipped shows only its "skipping" line.
    std::string FPending;
    std::string FHiddenFolder;
    std::string FLine;
    // The entry being started, built into the same buffers each time.
    TZipHeaderInfo FEntry;
    bool FOutputBroken = false;
    TUnZipper* FZip = nullptr;
    TProgressBar FBar;
};

void TExtractReporter::Attach(TUnZipper& zip) {
    FZip = &zip;
    zip.OnStartUnZipInfo = [this](TUnZipper& z, int numFiles, std::int64_t, bool&) {
        FChosen = numFiles;
        if (z.Rebuilt()) DirectoryRebuilt();
        if (z.EndRecord().FSkippedBytes > 0) TrailingBytes(z.EndRecord().FSkippedBytes);
    };
    zip.OnStartUnZip = [this](TUnZipper& z, int index, std::string& fname, bool& skip) {
        StartEntry(z, index, fname, skip);
        if (!skip && FOpts.LowerCase) LowerUpperCaseName(z.Entry(index), fname);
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
    zip.OnEntryWarning = [this](TUnZipper&, int, const std::string& fname, const std::string& text) {
        ++FWarnings;
        Problem("  warning: " + Printable(BackslashesToSlashes(fname)) + ": " + text);
    };
    zip.OnBadPassword = [this](TUnZipper& z, int index, std::string& password) {
        AskPassword(z.Entry(index), password);
    };
    zip.OnPromptForOverwrite = [this](TUnZipper&, bool& overwrite, int, std::string& fname) {
        overwrite = AskOverwrite(fname);
    };
    zip.OnHandleMessage = [this](TUnZipper&, int id, const std::string& text, const std::string&, int buttons,
                                 int& answer) { answer = HandleMessage(id, text, buttons); };
    if (!FQuiet && Platform::IsTerminal(2) && Platform::FileSize(FOpts.Archive) > 4 * 1024 * 1024)
        zip.OnTotalPercentDone = [this](TUnZipper&, int percent) { FBar.Show(percent); };
}

void TExtractReporter::StartEntry(const TUnZipper& zip, int index, const std::string& fname, bool& skip) {
    // Testing every entry needs nothing of it but its name.
    if (!FExcludes.Empty() || !FPatterns.Empty() || !FTestOnly) zip.GetEntry(index, FEntry);
    const TZipHeaderInfo& entry = FEntry;
    // The engine's FilesList ignores letter case; without -C case counts.
    if (FExcludes.AnyMatches(entry) || (!FPatterns.Empty() && !FPatterns.AnyMatches(entry))) {
        skip = true;
        ++FExcluded;
        return;
    }
    // Into the buffer of the entry before: a test names every entry.
    const bool hidden = !FHiddenFolder.empty() && fname.starts_with(FHiddenFolder);
    FCurrent.assign(fname, hidden ? FHiddenFolder.size() : 0);
    FPasswordsAsked = 0;
    FKeptByChoice = FOpts.Overwrite != TUZOverwriteMode::Prompt;
    if (!FTestOnly && !FPipe) NoteRewrites(entry);
    if (FQuiet || FTestOnly) return;
    const bool stored = (entry.FAes ? entry.FAes->Method : entry.FCompressionMethod) == ZipMethod::Stored;
    FPending = std::string(stored ? "  extracting: " : "  inflating: ") + Printable(FCurrent);
}

// As unzip: a name that is not written as stored says what was dropped.
void TExtractReporter::NoteRewrites(const TZipHeaderInfo& entry) {
    TUnZipper::TNameRewrites r = TUnZipper::RewritesOf(entry);
    // -j drops every folder, "../" with them; a root is still cut as unzip -j says.
    if (!FZip->RecreateDirs()) r.ParentParts = false;
    const std::string name = Printable(BackslashesToSlashes(entry.StoredName()));
    if (r.ParentParts) Problem("warning:  skipped \"../\" path component(s) in " + name);
    if (r.AbsolutePath) Problem("warning:  stripped absolute path spec from " + name);
    FWarnings += r.ParentParts + r.AbsolutePath;
}

// -L as unzip: every name made on MS-DOS (FAT) in lower case, even one with
// small letters, so DOS/A.TXT and DOS/b.txt stay in one folder; -LL every name.
void TExtractReporter::LowerUpperCaseName(const TZipHeaderInfo& entry, std::string& fname) const {
    if (FOpts.LowerCase < 2 && entry.HostOS() != 0) return;
    const std::size_t from = FOpts.DestDir.empty() ? 0 : FOpts.DestDir.size() + 1;
    if (from >= fname.size()) return;
    fname = fname.substr(0, from) + LowerAscii(fname.substr(from));
}

void TExtractReporter::FolderCreated(const std::string& folder) {
    ++FEnded;
    if (!FQuiet && !FTestOnly) Say("  creating: " + Printable(folder));
}

void TExtractReporter::EndEntry(const std::string& fname) {
    ++FEnded;
    FlushPending();
    if (FPipe)
        CopyToOutput(fname);
    else if (FTestOnly && !FQuiet)
        SayTested(fname);
}

void TExtractReporter::Skipping(TSkipReason reason, const std::string& fname) {
    FPending.clear();
    // An entry may be stored under no name at all.
    const std::string shown = fname.empty() ? "\"\"" : Printable(BackslashesToSlashes(Shown(fname)));
    // The part and why, as "CON: the reserved device name CON".
    std::string why = reason == TSkipReason::srInvalidName
                          ? "not a name here: " + Printable(NameProblemBelow("", fname))
                          : ReasonText(reason);
    if (reason == TSkipReason::srBadPassword && FNoPasswordSource) why = "unable to get password";
    const std::string line = "  skipping: " + shown + "  (" + why + ")";
    // Keeping an existing file is what -n, -u and a "no" ask for.
    if (reason == TSkipReason::srNoOverwrite && FKeptByChoice) {
        ++FKept;
        if (!FQuiet) Say(line);
        return;
    }
    // A failed authentication code is damage found, not a choice.
    if (reason == TSkipReason::srAuthenticationFailed || reason == TSkipReason::srWrongAesStrength) {
        ++FFailed;
        ++FDamagedEntries;
    } else {
        ++FSkipped;
    }
    FBadPasswords += reason == TSkipReason::srBadPassword;
    FUnsupportedCount += reason == TSkipReason::srUnsupportedEncryption;
    Problem(line);
}

void TExtractReporter::BadCRC(std::uint32_t calc, std::uint32_t stored) {
    FlushPending();
    ++FFailed;
    if (std::exchange(FUnsupported, false)) return;
    ++FDamagedEntries;
    char buf[64];
    std::snprintf(buf, sizeof buf, "  bad CRC %08x (should be %08x): ", unsigned(calc), unsigned(stored));
    Problem(buf + Printable(BackslashesToSlashes(FCurrent)));
}

void TExtractReporter::Failed(const std::string& fname, const std::string& reason) {
    FlushPending();
    ++FFailed;
    if (reason.find(std::strerror(ENOSPC)) != std::string::npos)
        ++FDiskFull;
    else
        ++FDamagedEntries;
    Problem("  error: " + Printable(BackslashesToSlashes(Shown(fname))) + "  (" + Printable(reason) + ")");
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

// Another end record after the archive's own: whatever wrote it, the file
// is not the archive it claims to be.
void TExtractReporter::TrailingBytes(std::int64_t count) {
    ++FWarnings;
    FBar.Clear();
    std::fflush(stdout);
    std::fprintf(stderr, "unzipper: %s: warning: %lld bytes after the end of the archive, with another end record, "
                         "are not part of it\n",
                 Printable(FOpts.Archive).c_str(), static_cast<long long>(count));
}

void TExtractReporter::AskPassword(const TZipHeaderInfo& entry, std::string& password) {
    // Only a person at a terminal can give another password; an empty
    // answer gives up on the entry.
    if (!FOpts.HavePassword && !FInteractive && entry.Encrypted()) FNoPasswordSource = true;
    if (FOpts.HavePassword || !FInteractive || FPasswordsAsked >= 3) return;
    ++FPasswordsAsked;
    FBar.Clear();
    std::string line;
    std::string prompt = "[" + Printable(FOpts.Archive) + "] " +
                         Printable(BackslashesToSlashes(entry.StoredName())) + " password: ";
    if (Platform::ReadSecretLine(prompt, line) && !line.empty()) password = line;
}

int TExtractReporter::HandleMessage(int id, const std::string& text, int buttons) {
    if (id == MsgUnknownMethod) {
        FPending.clear();
        FUnsupported = true;
        ++FUnsupportedCount;
        Problem("  " + Printable(BackslashesToSlashes(FCurrent)) + ": " + text);
    } else {
        FlushPending();
        Problem("  " + text);
    }
    return buttons == Platform::mbOK ? Platform::mrOK : Platform::mrCancel;
}

// Without a terminal an existing file is kept. A new name stays in the
// file's folder, which was checked on the way: no separator, not taken.
bool TExtractReporter::AskOverwrite(std::string& fname) {
    if (FReplaceAll) return true;
    if (FReplaceNone) FKeptByChoice = true;
    if (FReplaceNone || !FInteractive) return false;
    FBar.Clear();
    for (;;) {
        std::fprintf(stdout, "%s [y]es, [n]o, [A]ll, [N]one, [r]ename: ",
                     Printable(BackslashesToSlashes(FCurrent)).c_str());
        std::fflush(stdout);
        std::string reply;
        if (!std::getline(std::cin, reply)) return false;
        if (reply == "r") {
            std::fputs("new name: ", stdout);
            std::fflush(stdout);
            std::string name;
            if (!std::getline(std::cin, name)) return false;
            const std::string renamed = ExtractFilePath(fname) + name;
            if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
                Platform::PathExists(renamed))
                continue;
            if (!FPending.empty()) FPending = FPending.substr(0, FPending.find(": ") + 2) + Printable(Shown(renamed));
            fname = renamed;
            FCurrent = Shown(renamed);
            return true;
        }
        if (reply == "A") FReplaceAll = true;
        if (reply == "N") FReplaceNone = true;
        FKeptByChoice = true;
        return reply == "y" || reply == "Y" || reply == "A";
    }
}

// -p: the verified file goes to standard output and is gone.
void TExtractReporter::CopyToOutput(const std::string& fname) {
    bool written = true;
    if (std::FILE* in = std::fopen(fname.c_str(), "rb")) {
        char buffer[1 << 16];
        std::size_t n;
        while (written && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            written = std::fwrite(buffer, 1, n, stdout) == n;
        std::fclose(in);
    }
    written = written && std::fflush(stdout) == 0;
    Platform::DeleteFile(fname);
    if (!written && !FOutputBroken) {
        FOutputBroken = true;
        FZip->Cancel();
    }
}

std::string TExtractReporter::Shown(const std::string& fname) const {
    if (!FHiddenFolder.empty() && fname.starts_with(FHiddenFolder)) return fname.substr(FHiddenFolder.size());
    return fname;
}

void TExtractReporter::FlushPending() {
    if (FPending.empty()) return;
    Say(FPending);
    FPending.clear();
}

void TExtractReporter::Say(const std::string& line) {
    if (FSilent) return;
    FBar.Clear();
    std::fputs((line + "\n").c_str(), stdout);
}

void TExtractReporter::SayTested(const std::string& fname) {
    if (FSilent) return;
    FBar.Clear();
    // One line per entry of a test: built in a buffer kept for the run.
    constexpr std::string_view head = "    testing: ";
    FLine.assign(head);
    FLine.append(fname);
    for (std::size_t i = head.size(); i < FLine.size(); ++i) {
        const char c = FLine[i];
        if (c == '\\') FLine[i] = '/';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) FLine[i] = '?';
    }
    FLine.append("   OK\n");
    std::fwrite(FLine.data(), 1, FLine.size(), stdout);
}

void TExtractReporter::Problem(const std::string& line) {
    if (FSilent) return;
    FBar.Clear();
    std::fflush(stdout);
    std::fputs((line + "\n").c_str(), FQuiet ? stderr : stdout);
}

int TExtractReporter::Finish(const TUnZipper& zip, int done) {
    FBar.Clear();
    FlushPending();
    if (FOutputBroken) {
        std::fputs("unzipper: standard output was closed\n", stderr);
        return ExitCode::Warning;
    }
    if (TCancelOnInterrupt::Interrupted()) return ExitCode::Interrupted;
    // As unzip: a pattern that names nothing is said, and has its own code.
    bool unmatched = false;
    for (std::size_t i = 0; i < FOpts.Patterns.size(); ++i) {
        bool found = false;
        for (std::int32_t e = 0; e < zip.EntryCount() && !found; ++e) found = FPatterns.Matches(i, zip.Entry(e));
        if (!found) {
            unmatched = true;
            std::fflush(stdout);
            if (!FSilent)
                std::fprintf(stderr, "caution: filename not matched:  %s\n", Printable(FOpts.Patterns[i]).c_str());
        }
    }
    // A stream tells its entries only as they come.
    if (IsStreamArchive(FOpts.Archive))
        for (std::int32_t e = 0; e < zip.EntryCount(); ++e) FChosen += zip.Entry(e).FSelected;
    const int chosen = FChosen - FExcluded;
    const int missed = chosen - done - FKept;
    const bool clean = missed == 0 && FSkipped == 0 && FFailed == 0 && !FDamaged;
    // The help promises problems on stderr under -q.
    FILE* out = FPipe || FQuiet ? stderr : stdout;
    if (FSilent) {
    } else if (FTestOnly) {
        if (clean)
            std::fputs("OK\n", out);
        else if (missed != 0 || !FDamaged)
            std::fprintf(out, "%d of %d entries failed\n", missed, chosen);
        else
            std::fprintf(out, "%d entries OK, but the archive is damaged\n", chosen);
    } else if (!FQuiet || missed != 0) {
        std::fprintf(out, "%d of %d entries extracted", done, chosen);
        std::string parts;
        for (auto [n, what] : {std::pair{FKept, "kept"}, {FSkipped, "skipped"}, {FFailed, "failed"}})
            if (n) parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        if (!parts.empty()) std::fprintf(out, " (%s)", parts.c_str());
        std::fputs("\n", out);
    }
    std::fflush(out);
    if (!clean) {
        // A run whose only problems share one cause says which, as unzip.
        const int problems = std::max(missed, FFailed + FSkipped);
        if (FDiskFull) return ExitCode::DiskFull;
        // As unzip: a bad CRC is an error in the archive.
        if (FDamaged || FDamagedEntries) return ExitCode::Damaged;
        if (FBadPasswords && FBadPasswords == problems && done == 0) return ExitCode::BadPassword;
        if (FUnsupportedCount && FUnsupportedCount >= problems && done == 0) return ExitCode::Unsupported;
        return ExitCode::Warning;
    }
    if (FWarnings) return ExitCode::Warning;
    return unmatched ? ExitCode::NoMatch : ExitCode::Ok;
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
    zip.SetThreads(opts.Threads);
    if (!opts.Root.empty()) zip.SetRootDir(opts.Root);
    if (opts.HavePassword) zip.SetPassword(opts.Password);
    if (opts.Patterns.empty()) {
        zip.SetDoAll(true);
        return;
    }
    std::vector<std::string> patterns;
    for (const std::string& p : opts.Patterns) patterns.push_back(EnginePattern(p));
    zip.SetFilesList(patterns);
}

// -p extracts into a private folder of its own and hands each verified file
// on; the folder goes with everything in it.
class TPipeFolder {
public:
    TPipeFolder() : FPath(Platform::MakeTempDirectory(Platform::TempDir(), "unzipper-p")) {}
    ~TPipeFolder() {
        std::error_code ec;
        if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
    }
    TPipeFolder(const TPipeFolder&) = delete;
    TPipeFolder& operator=(const TPipeFolder&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

}  // namespace

int RunExtract(const TOptions& opts, bool testOnly) {
    // The reporter outlives the component that calls it.
    TExtractReporter reporter(opts, testOnly);
    std::optional<TPipeFolder> pipeFolder;
    TUnZipper zip;
    ConfigureExtraction(zip, opts, testOnly);
    if (opts.Verb == "pipe") {
        Platform::IgnoreBrokenPipe();
        pipeFolder.emplace();
        if (pipeFolder->Path().empty()) throw Exception("cannot make a temporary folder: " + Platform::LastErrorText());
        zip.SetDestDir(pipeFolder->Path());
        zip.SetRecreateDirs(true);
        zip.SetOverwriteMode(TUZOverwriteMode::Always);
        zip.SetRetainAttributes(false);
        reporter.HideFolder(pipeFolder->Path());
    }
    reporter.Attach(zip);
    TCancelOnInterrupt cancel(zip);
    int done = 0;
    try {
        if (IsStreamArchive(opts.Archive)) {
            Platform::TOSFile file;
            std::string error;
            if (opts.Archive == "-" ? !file.OpenStandardInput(&error) : !file.OpenFifo(opts.Archive, &error))
                throw Exception("cannot open: " + error);
            TForwardStream input(TForwardStream::FileSource(file));
            done = zip.UnZipStream(input);
        } else {
            done = zip.UnZip();
        }
    } catch (...) {
        if (reporter.OutputBroken()) return reporter.Finish(zip, done);
        if (TCancelOnInterrupt::Interrupted()) {
            reporter.Abandon();
            std::fputs("unzipper: interrupted\n", stderr);
            return ExitCode::Interrupted;
        }
        reporter.Abandon();
        // A stream says its entries only as they come.
        if (!reporter.Started() && !(IsStreamArchive(opts.Archive) && zip.EntryCount() > 0)) throw;
        try {
            throw;
        } catch (const Exception& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "unzipper: %s: %s\n", Printable(opts.Archive).c_str(), e.what());
            reporter.ArchiveFailed(e.what());
        }
        return reporter.Finish(zip, reporter.Ended());
    }
    return reporter.Finish(zip, done);
}
