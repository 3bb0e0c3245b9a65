// Placing entries in the destination as it is found: folders never made or
// entered through a link, an existing file (or link) replaced as a whole by a
// verified one and never written through, symbolic links only where they
// stay inside, and each entry's failure its own.

#include "EntryDecoder.h"
#include "Helpers.h"
#include "Platform.h"
#include "UnZipper.h"

namespace {

// Longer than any path a link could hold.
constexpr std::int64_t MaxLinkTarget = 4095;

}  // namespace

// The folders handed over by TakeMade are recorded before the state is returned, whatever it is,
// so parents made ahead of a failure are listed in FEntryFolders too.
TFolderState TUnZipper::EnsureFolder(const std::string& folder) {
    NoteNeededFolder(folder);
    TFolderState state = FPlace.EnsureFolder(folder);
    for (std::string& f : FPlace.TakeMade()) FEntryFolders.push_back(std::move(f));
    return state;
}

// True means the folder is ready or the entry came down to the destination itself without data;
// before each false, SkipFile has been given the reason.
bool TUnZipper::PlaceFolderEntry(std::int32_t fileIndex, const TZipHeaderInfo& h) {
    std::string folder = BuildDestFolder(h);
    std::string path = WithoutTrailingBackslash(folder);
    if (path.empty() || path == FDestDir) {
        // "" or "/" names no folder: data stored under it has no place.
        if (h.UncompressedSize() > 0 || h.CompressedSize() > 0) {
            SkipFile(h, TSkipReason::srNoFileName, h.StoredName(), fileIndex);
            return false;
        }
    } else if (!NameProblemBelow(FDestDir, path).empty()) {
        // The name is judged before EnsureFolder runs, so a refused one creates nothing.
        SkipFile(h, TSkipReason::srInvalidName, folder, fileIndex);
        return false;
    } else {
        // Every state but fsReady returns here, so attributes are applied only to a folder that is
        // in place.
        switch (EnsureFolder(path)) {
        case TFolderState::fsReady: break;
        case TFolderState::fsThroughLink: SkipFile(h, TSkipReason::srThroughLink, folder, fileIndex); return false;
        case TFolderState::fsNotAFolder: SkipFile(h, TSkipReason::srNotAFolder, folder, fileIndex); return false;
        case TFolderState::fsFailed: SkipFile(h, TSkipReason::srCreateError, folder, fileIndex); return false;
        }
        if (FRetainAttributes) {
            std::string leaf;
            // Without a holder the attributes are left out, and the entry still succeeds.
            if (auto holder = FPlace.Holder(path, leaf))
                holder->ApplyZipAttributes(leaf, h.FExternalAttributes, h.HostOS(), true);
        }
    }
    if (OnFolderCreated) OnFolderCreated(*this, fileIndex, folder);
    return true;
}

// A null result has already been reported through SkipFile.
std::unique_ptr<TOutputFile> TUnZipper::CreateOutput(std::int32_t fileIndex, const TZipHeaderInfo& h,
                                                     const std::string& fname) {
    auto out = FPlace.CreateOutput(fname, FReplaceReadOnly, FFlushFilesOnClose, FBufferSize);
    if (!out) SkipFile(h, TSkipReason::srCreateError, fname, fileIndex);
    return out;
}

// The link's target is the entry's data, so it is decoded into memory and verified first; nothing
// is placed until it has also passed LinkAllowed.
void TUnZipper::PlaceLinkEntry(std::int32_t fileIndex, const TZipHeaderInfo& h,
                               TEntryDecoder& decoder, const std::string& fname) {
    // The bound comes before the collector is sized from the header: 4095 passes, 4096 is refused,
    // and so is the 2^62 that stands in for an unknown size in a stream.
    if (h.UncompressedSize() > MaxLinkTarget) {
        SkipFile(h, TSkipReason::srUnsafeLink, fname, fileIndex);
        return;
    }
    TTargetCollector target(std::size_t(h.UncompressedSize()));
    std::string failure;
    bool decoded = DecodeInto(h, decoder, &target, failure);
    // Decoding can finish and still give the wrong bytes, so both checks must pass.
    if (!decoded || !decoder.EntryVerified(h.FCRC32)) {
        ReportFailedEntry(fileIndex, h, decoder, fname, failure);
        return;
    }
    if (!FPlace.LinkAllowed(fname, target.Target())) {
        SkipFile(h, TSkipReason::srUnsafeLink, fname, fileIndex);
        return;
    }
    if (!FPlace.PlaceSymlink(target.Target(), fname, FPlace.HoldsNonFolder(fname))) {
        SkipFile(h, TSkipReason::srCreateError, fname, fileIndex);
        return;
    }
    if (OnEndUnZip) OnEndUnZip(*this, fileIndex, fname);
    ++decoder.ExtractedCount;
}

// Runs after the entries in UnZipStream, because adding files to a folder changes its modification
// time.
void TUnZipper::DateFolders() {
    std::unique_ptr<TZipHeaderInfo> entry = NewHeader();
    for (std::int32_t i = 0; i < EntryCount(); ++i) {
        if (!Selected(i) || !FEntries->IsFolder(RecordOf(i))) continue;
        GetEntry(i, *entry);
        const TZipHeaderInfo& h = *entry;
        std::string path = WithoutTrailingBackslash(BuildDestFolder(h));
        // A selected folder may have been refused by PlaceFolderEntry, so selection alone is not
        // enough.
        if (!FPlace.IsPlacedFolder(path)) continue;
        std::string leaf;
        auto holder = FPlace.Holder(path, leaf);
        if (!holder) continue;
        // The Unix time wins when present; DOS fields can encode impossible dates such as month 0,
        // hence the clamp.
        if (h.FUnixTime)
            holder->SetUnixTime(leaf, *h.FUnixTime);
        else
            holder->SetDosDateTime(leaf, ClampDosDateTime(h.FDosDateTime));
    }
}
