// Extraction: the run, and each entry's steps from its place in the
// destination and the overwrite rule to its output (decoding and the verdict:
// UnZipperDecode.cpp; the entries chosen and their names: UnZipperSelect.cpp).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "Platform.h"
#include "ReadAhead.h"
#include "UnZipper.h"

namespace {

// Where the entry and the file stand in time: -1, 0 or 1. An entry with only
// a DOS stamp is compared at its two-second steps in local time, as the file
// it made would be; an invalid stamp counts as the oldest possible time.
int CompareWithFile(const TZipHeaderInfo& h, TPlacement& place, const std::string& fname) {
    std::int64_t file = 0;
    std::string leaf;
    auto folder = place.Holder(fname, leaf);
    const bool haveFile = folder && folder->UnixTimeOf(leaf, file);
    if (h.FUnixTime) {
        if (!haveFile) return 1;
        return *h.FUnixTime < file ? -1 : *h.FUnixTime > file ? 1 : 0;
    }
    const std::uint32_t entry = IsValidDosDateTime(h.FDosDateTime) ? h.FDosDateTime : 0;
    std::uint32_t fileDos = haveFile ? Platform::DosDateTimeOfUnixTime(file) : 0;
    if (!IsValidDosDateTime(fileDos)) fileDos = 0;
    return entry < fileDos ? -1 : entry > fileDos ? 1 : 0;
}

}  // namespace

int TUnZipper::UnZip() {
    FCancelRequested = false;
    TScopeExit after([this] {
        FCancelRequested = false;
        FFilesList.clear();
    });
    LoadDirectory();
    OpenArchive();
    int result = RunExtraction();
    CloseArchive();
    return result;
}

int TUnZipper::RunExtraction() {
    // Restored after OnUnZipComplete, which still sees the run's settings.
    TScopeExit restoreFlags([this, extracting = bool(FExtracting), keepOpen = FKeepZipOpen] {
        FExtracting = extracting;
        FKeepZipOpen = keepOpen;
    });
    FExtracting = true;
    FKeepZipOpen = true;
    FCancelRequested = false;
    FPlace.Forget();
    FEntryFolders.clear();
    FKeepEntryFolders = false;
    FLeftFolders.clear();
    FWriteBehind = false;
    FWarnedEntry = -1;

    TEntryDecoder decoder;
    FDecoder = &decoder;
    ConnectDecoder(decoder);

    // The order of SortMode, put aside while the run goes in archive order.
    std::optional<std::vector<std::int32_t>> savedOrder;
    auto finish = [&] {
        FDecoder = nullptr;
        FInput.reset();
        FFilesList.clear();
        if (savedOrder) FOrder = std::move(*savedOrder);
    };
    try {
        if (!FTestOnly && !FDestDir.empty() && !DirectoryExists(FDestDir)) CreateDirectoryPath(FDestDir);
        FDestWasEmpty = !FTestOnly && Platform::FolderIsEmpty(FDestDir);
        FPlace.SetNothingBelow(FDestWasEmpty);
        // A spanned archive is read in archive order: pieces one after
        // another; so is a test, which writes nothing that another order
        // would serve, and reads the archive front to back.
        if ((decoder.MultiDisk || FTestOnly) && !FOrder.empty()) {
            savedOrder = std::move(FOrder);
            FOrder.clear();
        }
        std::int32_t numFiles = SelectEntries(decoder);
        bool stopNow = false;
        if (OnStartUnZipInfo) OnStartUnZipInfo(*this, numFiles, decoder.TotalBytes, stopNow);
        if (numFiles > 0 && !stopNow) {
            ExtractSelected(decoder);
            if (!FTestOnly) {
                RemoveLeftFolders();
                DateFolders();
            }
        }
    } catch (...) {
        RemoveLeftFolders();
        finish();
        try {
            if (OnUnZipComplete) OnUnZipComplete(*this, decoder.ExtractedCount);
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    finish();
    if (OnUnZipComplete) OnUnZipComplete(*this, decoder.ExtractedCount);
    return decoder.ExtractedCount;
}

void TUnZipper::ConnectDecoder(TEntryDecoder& decoder) {
    decoder.MultiDisk = FEndRecord.ThisDisk() != 0;
    decoder.InflateEngine = FInflateEngine;
    decoder.OnCheckpoint = [this] { CheckCancel(true); };
    decoder.OnNextPart = [this]() -> TStream* { return OpenPart(FCurrentPart + 2); };
    decoder.OnQueryUser = [this](int id, const std::string& text, const std::string& caption,
                                 int buttons) { return QueryUser(id, text, caption, buttons); };
    if (OnDecrypt)
        decoder.OnDecrypt = [this](std::uint8_t* buf, std::int32_t len) { OnDecrypt(*this, buf, len, FPassword); };
    if (OnFilePercentDone) decoder.OnFilePercentDone = [this](int p) { OnFilePercentDone(*this, p); };
    if (OnTotalPercentDone) decoder.OnTotalPercentDone = [this](int p) { OnTotalPercentDone(*this, p); };
}

void TUnZipper::ExtractSelected(TEntryDecoder& decoder) {
    // Read after OnStartUnZipInfo, whose handler may ask for one thread.
    const int threads = ThreadsToUse();
    FWriteBehind = threads > 1;
    std::vector<std::int32_t> jobs;
    if (threads > 1 && PlanParallel(jobs)) {
        ExtractSelectedParallel(decoder, std::move(jobs), threads);
        return;
    }
    for (std::int32_t i = 0; i < EntryCount(); ++i) {
        if (!Selected(i)) continue;
        do {
            ExtractEntry(i, decoder);
        } while (decoder.RetryEntry);
    }
}

TStream& TUnZipper::ArchiveInput() {
    if (FStreamInput) return *FStreamInput;
    // Entries come in archive order: one big read serves many small ones.
    if (!FInput || FInputOpens != FPartOpens) {
        if (!FInput)
            FInput = std::make_unique<TReadAhead>(FArchiveStream.get());
        else
            FInput->Retarget(FArchiveStream.get());
        FInputOpens = FPartOpens;
    }
    return *FInput;
}

void TUnZipper::SkipEntry(const TZipHeaderInfo& entry) {
    // The total percentage still ends at 100 when the rest is written.
    if (FDecoder) FDecoder->TotalBytes = std::max<std::int64_t>(FDecoder->TotalBytes - entry.UncompressedSize(), 0);
}

void TUnZipper::SkipFile(const TZipHeaderInfo& h, TSkipReason reason, const std::string& name, std::int32_t fileIndex) {
    bool retry = false;  // asked for, never acted on
    if (OnSkippingFile) OnSkippingFile(*this, reason, name, fileIndex, retry);
    SkipEntry(h);
}

bool TUnZipper::MayOverwrite(std::int32_t fileIndex, const TZipHeaderInfo& h, std::string& fname) {
    if (FOverwriteMode == TUZOverwriteMode::Always || !FPlace.HoldsNonFolder(fname)) return true;
    switch (FOverwriteMode) {
    case TUZOverwriteMode::Prompt: {
        if (OnPromptForOverwrite) {
            bool overwrite = false;
            OnPromptForOverwrite(*this, overwrite, fileIndex, fname);
            return overwrite;
        }
        std::string text = "Replace existing file " + h.FileName() + "?";
        if (text.size() > 300) text.resize(300);
        return QueryUser(MsgFileExists, text, "File Exists Alert", Platform::mbYesNo) == Platform::mrYes;
    }
    case TUZOverwriteMode::ifNewer:
        return CompareWithFile(h, FPlace, fname) > 0;
    case TUZOverwriteMode::ifOlder:
        return CompareWithFile(h, FPlace, fname) < 0;
    default:
        return false;
    }
}

void TUnZipper::SeekEntryData(std::int32_t fileIndex, const TZipHeaderInfo& h) {
    if (FEndRecord.ThisDisk() != 0 && h.DiskStart() != FCurrentPart)
        OpenPart(std::int32_t(std::min<std::int64_t>(h.DiskStart(), 0x7FFFFFFE)) + 1);
    std::string disagreement;
    SkipLocalHeader(ArchiveInput(), h, &disagreement);
    // An entry tried again (another password) is not reported again.
    if (disagreement.empty() || !OnEntryWarning || std::exchange(FWarnedEntry, fileIndex) == fileIndex) return;
    OnEntryWarning(*this, fileIndex, h.StoredName(), "local header disagrees with the central directory: " +
                                                         disagreement);
}

void TUnZipper::ExtractEntry(std::int32_t fileIndex, TEntryDecoder& decoder) {
    decoder.RetryEntry = false;
    TZipHeaderInfo& h = *FScratchHeader;
    GetEntry(fileIndex, h);
    if (h.IsFolder()) {
        if (FTestOnly || PlaceFolderEntry(fileIndex, h)) ++decoder.ExtractedCount;
        return;
    }
    SeekEntryData(fileIndex, h);

    std::string fname = FTestOnly ? std::string(FEntries->StoredName(RecordOf(fileIndex))) : BuildDestName(h);
    // "." and ".." would name the folder itself or its parent.
    if (!FTestOnly && (h.FileName() == "." || h.FileName() == "..")) {
        SkipFile(h, TSkipReason::srCreateError, fname, fileIndex);
        return;
    }
    bool skipIt = false;
    if (OnStartUnZip) OnStartUnZip(*this, fileIndex, fname, skipIt);
    if (skipIt) return;
    ExtractFile(fileIndex, h, decoder, std::move(fname));
}

void TUnZipper::ExtractFile(std::int32_t fileIndex, const TZipHeaderInfo& h,
                            TEntryDecoder& decoder, std::string fname) {
    if (!std::exchange(FKeepEntryFolders, false)) FEntryFolders.clear();
    const int before = decoder.ExtractedCount;
    try {
        ExtractFileAs(fileIndex, h, decoder, std::move(fname));
    } catch (...) {
        DropEntryFolders();
        throw;
    }
    // Tried again (another password), the entry still owns what it made.
    if (decoder.RetryEntry)
        FKeepEntryFolders = true;
    else if (decoder.ExtractedCount == before)
        DropEntryFolders();
}

void TUnZipper::DropEntryFolders() {
    if (FEntryFolders.empty()) return;
    // Workers may be writing into them: removed once they are done.
    if (FParallel)
        FLeftFolders.insert(FLeftFolders.end(), FEntryFolders.begin(), FEntryFolders.end());
    else
        FPlace.RemoveEmptyFolders(FEntryFolders);
    FEntryFolders.clear();
}

void TUnZipper::RemoveLeftFolders() {
    if (FLeftFolders.empty()) return;
    // A folder of its own entry stays, whatever failed in it (a worker may
    // have made it before the entry came).
    std::vector<std::string> left = std::exchange(FLeftFolders, {});
    TZipHeaderInfo h;
    for (std::int32_t r = 0; r < EntryCount() && !left.empty(); ++r) {
        if (!FEntries->Selected(r) || !FEntries->IsFolder(r)) continue;
        FEntries->Get(r, h);
        const std::string path = WithoutTrailingBackslash(BuildDestFolder(h));
        std::erase_if(left, [&](const std::string& f) {
            return path.starts_with(f) && (path.size() == f.size() || IsPathDelimiter(path[f.size()]));
        });
    }
    FPlace.RemoveEmptyFolders(std::move(left));
}

void TUnZipper::ExtractFileAs(std::int32_t fileIndex, const TZipHeaderInfo& h,
                              TEntryDecoder& decoder, std::string fname) {
    const bool link = h.IsSymlink() && !FTestOnly;
    // Before anything is made: on Windows "CON" would open the console and
    // "a:b" a stream of "a".
    if (!FTestOnly && !NameProblemBelow(FDestDir, fname).empty()) {
        SkipFile(h, TSkipReason::srInvalidName, fname, fileIndex);
        return;
    }
    if (link && (!FCreateLinks || !Platform::MakesSymlinks())) {
        SkipFile(h, TSkipReason::srLinksOff, fname, fileIndex);
        return;
    }
    // A part that is a file makes the creation fail, which says so.
    if (!FTestOnly && EnsureFolder(FolderOf(fname)) == TFolderState::fsThroughLink) {
        SkipFile(h, TSkipReason::srThroughLink, fname, fileIndex);
        return;
    }
    if (auto problem = h.Encrypted() ? CipherProblem(h) : std::nullopt) {
        SkipFile(h, *problem, h.StoredName(), fileIndex);
        return;
    }
    if (auto problem = h.Encrypted() ? CheckPassword(fileIndex, h, decoder) : std::nullopt) {
        SkipFile(h, *problem, h.StoredName(), fileIndex);
        return;
    }
    if (!FTestOnly && !MayOverwrite(fileIndex, h, fname)) {
        SkipFile(h, TSkipReason::srNoOverwrite, fname, fileIndex);
        return;
    }
    if (link)
        PlaceLinkEntry(fileIndex, h, decoder, fname);
    else
        WriteFileEntry(fileIndex, h, decoder, fname);
}

void TUnZipper::WriteFileEntry(std::int32_t fileIndex, const TZipHeaderInfo& h,
                               TEntryDecoder& decoder, const std::string& fname) {
    std::unique_ptr<TOutputFile> out;
    if (!FTestOnly) {
        out = CreateOutput(fileIndex, h, fname);
        if (!out) return;
    }
    std::string failure;
    bool decoded = DecodeOutput(h, decoder, out, fname, failure);
    bool verified = decoded && decoder.EntryVerified(h.FCRC32);
    if (verified && out) {
        StampOutput(out->Stream(), h, FRetainAttributes, FStartWriteback);
        // Only now does the verified file take its name (and the place of
        // what stood there).
        if (!out->Place()) {
            out.reset();
            SkipFile(h, TSkipReason::srCreateError, fname, fileIndex);
            return;
        }
    }
    out.reset();
    if (verified) {
        if (OnEndUnZip) OnEndUnZip(*this, fileIndex, fname);
        ++decoder.ExtractedCount;
        return;
    }
    ReportFailedEntry(fileIndex, h, decoder, fname, failure);
}
