// Placing entries in the destination as it is found: folders never made or
// entered through a link, an existing file (or link) replaced as a whole by a
// verified one and never written through, symbolic links only where they
// stay inside, and each entry's failure its own.

#include <algorithm>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "Platform.h"
#include "UnZipper.h"

namespace {

// Longer than any path a link could hold.
constexpr std::int64_t MaxLinkTarget = 4095;

}  // namespace

bool TUnZipper::IsBelowDestDir(std::string_view path) const {
    if (FDestDir.empty()) return path.empty() || !IsPathDelimiter(path.front());
    return path.size() > FDestDir.size() && path.compare(0, FDestDir.size(), FDestDir) == 0 &&
           IsPathDelimiter(path[FDestDir.size()]);
}

TFolderState TUnZipper::EnsureFolder(const std::string& folder) {
    NoteNeededFolder(folder);
    if (folder.empty() || folder == FKnownFolder || folder == FDestDir) return TFolderState::fsReady;
    TFolderState state = TFolderState::fsReady;
    if (IsBelowDestDir(folder)) {
        state = PrepareFolder(CheckedBase(FDestDir, FKnownFolder, folder), folder);
    } else if (!DirectoryExists(folder)) {
        // A place the host chose (OnStartUnZip): its own business.
        CreateDirectoryPath(folder);
    }
    if (state == TFolderState::fsReady) FKnownFolder = folder;
    return state;
}

bool TUnZipper::HoldsNonFolder(const std::string& fname) {
    Platform::TEntryType type{};
    return Platform::PathTypeOf(fname, type) && type != Platform::TEntryType::etDirectory;
}

bool TUnZipper::PlaceFolderEntry(std::int32_t fileIndex) {
    const TZipHeaderInfo& h = *FScratchHeader;
    std::string folder = BuildDestFolder(h);
    std::string path = WithoutTrailingBackslash(folder);
    if (path.empty() || path == FDestDir) {
        // "" or "/" names no folder: data stored under it has no place.
        if (h.UncompressedSize() > 0 || h.CompressedSize() > 0) {
            SkipFile(TSkipReason::srNoFileName, h.StoredName(), fileIndex);
            return false;
        }
    } else if (!NameProblemBelow(FDestDir, path).empty()) {
        SkipFile(TSkipReason::srInvalidName, folder, fileIndex);
        return false;
    } else {
        switch (EnsureFolder(path)) {
        case TFolderState::fsReady: break;
        case TFolderState::fsThroughLink: SkipFile(TSkipReason::srThroughLink, folder, fileIndex); return false;
        case TFolderState::fsNotAFolder: SkipFile(TSkipReason::srNotAFolder, folder, fileIndex); return false;
        case TFolderState::fsFailed: SkipFile(TSkipReason::srCreateError, folder, fileIndex); return false;
        }
        if (FRetainAttributes) Platform::ApplyZipAttributes(path, h.FExternalAttributes, h.HostOS(), true);
    }
    if (OnFolderCreated) OnFolderCreated(*this, fileIndex, folder);
    return true;
}

std::unique_ptr<TLFNFileStream> TUnZipper::CreateOutput(std::int32_t fileIndex, const std::string& fname,
                                                        std::string& writeName) {
    writeName = fname;
    std::unique_ptr<TLFNFileStream> out;
    try {
        out = std::make_unique<TLFNFileStream>(fname, omCreateNew, FFlushFilesOnClose, FBufferSize);
    } catch (const EFCreateError&) {
        // A file, a link (dangling or not), a file with other hard links: it
        // is replaced as a whole once the new one is verified, so a failed
        // entry leaves it as it was and nothing is written through it.
        Platform::TEntryType type{};
        bool replaceable = Platform::PathTypeOf(fname, type) && type != Platform::TEntryType::etDirectory &&
                           !(type == Platform::TEntryType::etFile && Platform::IsReadOnly(fname) &&
                             !FReplaceReadOnly);
        if (replaceable) {
            try {
                out = CreateBeside(fname, writeName, FFlushFilesOnClose, FBufferSize);
            } catch (const EFCreateError&) {
            }
        }
    }
    // Always a new file: sizing it first would only cost a system call.
    if (out) return out;
    SkipFile(TSkipReason::srCreateError, fname, fileIndex);
    return nullptr;
}

void TUnZipper::PlaceLinkEntry(std::int32_t fileIndex, TEntryDecoder& decoder, const std::string& fname) {
    const TZipHeaderInfo& h = *FScratchHeader;
    if (h.UncompressedSize() > MaxLinkTarget) {
        SkipFile(TSkipReason::srUnsafeLink, fname, fileIndex);
        return;
    }
    TTargetCollector target(std::size_t(h.UncompressedSize()));
    std::string failure;
    bool decoded = DecodeInto(decoder, &target, failure);
    FCrc = decoder.Crc();
    if (!decoded || !decoder.EntryVerified(h.FCRC32)) {
        ReportFailedEntry(fileIndex, decoder, fname, failure);
        return;
    }
    // Resolved from where it stands, the link must not lead out; links
    // made so are never followed by later entries either.
    std::string rel = FDestDir.empty() ? fname : fname.substr(std::min(fname.size(), FDestDir.size() + 1));
    if (!IsBelowDestDir(fname) || !LinkStaysInside(rel, target.Target())) {
        SkipFile(TSkipReason::srUnsafeLink, fname, fileIndex);
        return;
    }
    std::string err;
    if (!PlaceSymlink(target.Target(), fname, HoldsNonFolder(fname), err)) {
        SkipFile(TSkipReason::srCreateError, fname, fileIndex);
        return;
    }
    if (OnEndUnZip) OnEndUnZip(*this, fileIndex, fname);
    ++decoder.ExtractedCount;
}

void TUnZipper::DateFolders() {
    for (std::int32_t i = 0; i < EntryCount(); ++i) {
        const TZipHeaderInfo& h = *FSortedEntries->Entry(i);
        if (!h.FSelected || !h.IsFolder()) continue;
        std::string path = WithoutTrailingBackslash(BuildDestFolder(h));
        if (path.empty() || path == FDestDir || !IsBelowDestDir(path) || !IsRealFolder(FDestDir, path)) continue;
        Platform::SetFileDosDateTime(path, ClampDosDateTime(h.FDosDateTime));
    }
}
