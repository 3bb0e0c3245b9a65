// Extraction: choosing entries, destination names, the overwrite rule, output
// files, their dates and attributes, and the verdict on each entry.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "Platform.h"
#include "ReadAhead.h"
#include "UnZipper.h"
#include "Wildcard.h"
#include "WinZipAes.h"
#include "WriteBehind.h"

namespace {

// Recorded sizes may lie up to 2^62 each: their sum must not wrap.
std::int64_t AddSize(std::int64_t total, std::int64_t size) {
    return size > INT64_MAX - total ? INT64_MAX : total + size;
}

// An invalid stamp counts as the oldest possible time.
std::uint32_t Comparable(std::uint32_t dos) { return IsValidDosDateTime(dos) ? dos : 0; }

// Bytes of an encrypted entry's data that belong to its cipher.
std::int64_t CipherBytes(const TZipHeaderInfo& h) {
    if (!h.Encrypted()) return 0;
    return h.FAes ? TWinZipAes::Overhead(h.FAes->Strength) : EncryptionHeaderSize;
}

// Why an encrypted entry cannot even be tried, if it cannot.
std::optional<TSkipReason> CipherProblem(const TZipHeaderInfo& h) {
    // PKWARE's strong encryption (flag bit 6) and a method 99 without its AES
    // block are ciphers we do not have; so is an AES key beyond 256 bits.
    if (h.FAes ? !TWinZipAes::ValidStrength(h.FAes->Strength)
               : (h.FGeneralFlags & FlagStrongEncryption) || h.FCompressionMethod == ZipMethod::Aes)
        return TSkipReason::srUnsupportedEncryption;
    if (h.FAes && h.CompressedSize() < CipherBytes(h)) return TSkipReason::srAuthenticationFailed;
    return std::nullopt;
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
    FKnownFolder.clear();
    FWriteBehind = false;

    TEntryDecoder decoder;
    FDecoder = &decoder;
    ConnectDecoder(decoder);

    bool restoreSort = false;
    TZipSortMode savedSort = FSortMode;
    auto finish = [&] {
        FDecoder = nullptr;
        FInput.reset();
        FFilesList.clear();
        if (restoreSort) ApplySortMode(savedSort);
    };
    try {
        if (!FTestOnly && !FDestDir.empty() && !DirectoryExists(FDestDir)) CreateDirectoryPath(FDestDir);
        // A spanned archive is read in archive order: pieces one after another.
        if (decoder.MultiDisk && FSortMode != TZipSortMode::ByNone) {
            restoreSort = true;
            ApplySortMode(TZipSortMode::ByNone);
            FSortMode = savedSort;
        }
        std::int32_t numFiles = SelectEntries(decoder);
        bool stopNow = false;
        if (OnStartUnZipInfo) OnStartUnZipInfo(*this, numFiles, decoder.TotalBytes, stopNow);
        if (numFiles > 0 && !stopNow) {
            ExtractSelected(decoder);
            if (!FTestOnly) DateFolders();
        }
    } catch (...) {
        finish();
        try {
            if (OnUnZipComplete) OnUnZipComplete(*this, decoder.ExtractedCount);
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
    finish();
    FTotalDone = decoder.TotalDone;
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

std::int32_t TUnZipper::SelectEntries(TEntryDecoder& decoder) {
    decoder.TotalBytes = 0;
    decoder.TotalDone = 0;
    std::vector<std::string> patterns;
    for (const std::string& p : FFilesList) patterns.push_back(LowerAscii(p));
    std::int32_t numFiles = EntryCount();
    for (std::int32_t i = 0; i < EntryCount(); ++i) {
        CheckCancel(false);
        TZipHeaderInfo* h = FSortedEntries->Entry(i);
        bool chosen = false;
        if (!h->IsFolder() || FRecreateDirs) {
            if (FDoAll) {
                chosen = true;
            } else if (!patterns.empty()) {
                std::string name = LowerAscii(h->StoredName());
                chosen = std::any_of(patterns.begin(), patterns.end(),
                                     [&](const std::string& p) { return WildcardMatch(p, name); });
            }
        }
        h->FSelected = chosen;
        if (chosen)
            decoder.TotalBytes = AddSize(decoder.TotalBytes, h->UncompressedSize());
        else
            --numFiles;
    }
    FTotalBytes = decoder.TotalBytes;
    return numFiles;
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
        if (!FSortedEntries->Entry(i)->FSelected) continue;
        do {
            ExtractEntry(i, decoder);
        } while (decoder.RetryEntry);
    }
}

TStream& TUnZipper::ArchiveInput() {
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

std::string TUnZipper::BuildDestFolder(const TZipHeaderInfo& entry) const {
    std::string base = FDestDir.empty() ? std::string() : FDestDir + Platform::PathDelim;
    if (!FRecreateDirs || entry.Directory().empty()) return base;
    std::string folder = entry.Directory();
    if (!FRelativePathList.empty()) StripRootDir(folder);
    // Whatever the archive says, the result stays below DestDir: no drive,
    // no root, no "." or "..".
    std::size_t at = 0;
    // A drive is a first part of a letter and a colon; elsewhere a colon is
    // part of a name.
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (folder.size() >= 2 && isLetter(folder[0]) && folder[1] == ':' && (folder.size() == 2 || folder[2] == '\\'))
        at = 2;
    std::string out = base;
    while (at < folder.size()) {
        std::size_t end = folder.find('\\', at);
        if (end == std::string::npos) end = folder.size();
        std::string_view part(folder.data() + at, end - at);
        if (!part.empty() && part != "." && part != "..") {
            out.append(part);
            out += Platform::PathDelim;
        }
        at = end + 1;
    }
    return out;
}

void TUnZipper::StripRootDir(std::string& folder) const {
    for (const std::string& prefix : FRelativePathList) {
        if (prefix.size() <= folder.size() && SameTextAscii(std::string_view(folder).substr(0, prefix.size()), prefix)) {
            folder.erase(0, prefix.size());
            return;
        }
    }
}

void TUnZipper::SkipEntry(const TZipHeaderInfo& entry) {
    // The total percentage still ends at 100 when the rest is written.
    FTotalBytes = std::max<std::int64_t>(FTotalBytes - entry.UncompressedSize(), 0);
    if (FDecoder) FDecoder->TotalBytes = std::max<std::int64_t>(FDecoder->TotalBytes - entry.UncompressedSize(), 0);
}

void TUnZipper::SkipFile(TSkipReason reason, const std::string& name, std::int32_t fileIndex) {
    bool retry = false;  // asked for, never acted on
    if (OnSkippingFile) OnSkippingFile(*this, reason, name, fileIndex, retry);
    SkipEntry(*FScratchHeader);
}

bool TUnZipper::CheckPassword(std::int32_t fileIndex, TEntryDecoder& decoder) {
    const TZipHeaderInfo& h = *FScratchHeader;
    const std::uint8_t expected = EncryptionCheckByte(h.FGeneralFlags, h.FCRC32, h.FDosDateTime);
    for (;;) {
        TStream& in = ArchiveInput();
        std::int64_t at = in.Position();
        if (h.FAes ? decoder.CheckAesHeader(in, FPassword, h.FAes->Strength) == 1
                   : decoder.CheckEncryptionHeader(in, FPassword) == expected)
            return true;
        if (!OnBadPassword) return false;
        std::string newPassword = FPassword;
        OnBadPassword(*this, fileIndex, newPassword);
        if (newPassword == FPassword) return false;
        FPassword = newPassword;
        in.Seek(at, 0);
    }
}

bool TUnZipper::MayOverwrite(std::int32_t fileIndex, std::string& fname) {
    if (FOverwriteMode == TUZOverwriteMode::Always || !HoldsNonFolder(fname)) return true;
    const TZipHeaderInfo& h = *FScratchHeader;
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
        return Comparable(h.FDosDateTime) > Comparable(Platform::FileDosDateTime(std::string_view(fname)));
    case TUZOverwriteMode::ifOlder:
        return Comparable(h.FDosDateTime) < Comparable(Platform::FileDosDateTime(std::string_view(fname)));
    default:
        return false;
    }
}

void TUnZipper::SeekEntryData(const TZipHeaderInfo& h) {
    if (FEndRecord.ThisDisk() != 0 && h.DiskStart() != FCurrentPart)
        OpenPart(std::int32_t(std::min<std::int64_t>(h.DiskStart(), 0x7FFFFFFE)) + 1);
    FLocalHeader = SkipLocalHeader(ArchiveInput(), h);
}

TLocalHeaderRec TUnZipper::SkipLocalHeader(TStream& in, const TZipHeaderInfo& h) {
    in.Seek(h.LocalHeaderOffset(), 0);
    std::uint8_t raw[TLocalHeaderRec::Size];
    if (!in.ReadExact(raw, sizeof raw)) throw EFatalUnzipError("Premature end of file reached");
    const TLocalHeaderRec local = TLocalHeaderRec::Parse(raw);
    in.Seek(std::int64_t(local.FileNameLength) + local.ExtraFieldLength, 1);
    return local;
}

TEntryParams TUnZipper::DecodeParams(const TZipHeaderInfo& h) {
    TEntryParams params;
    params.Method = h.FCompressionMethod;
    params.GeneralFlags = h.FGeneralFlags;
    params.CompressedSize = h.CompressedSize() - CipherBytes(h);
    params.UncompressedSize = h.UncompressedSize();
    if (h.Encrypted() && h.FAes) {
        params.Method = h.FAes->Method;
        params.AesStrength = h.FAes->Strength;
        params.AesWithoutCrc = h.FAes->VendorVersion == 2;
    }
    return params;
}

bool TUnZipper::DecodeChecked(TEntryDecoder& decoder, const TEntryParams& params, TStream& in, TStream* out,
                              std::string& failure) {
    try {
        decoder.DecodeEntry(params, in, out);
        return true;
    } catch (const EBiggerThanUncompressed&) {
        failure = "size mismatch";
    } catch (const EZCompressionError& e) {
        // This entry's data is bad; the next one's may be fine. (From an
        // entry under the traditional cipher it means a wrong password that
        // passed the one-byte check.)
        failure = e.Detail().empty() ? std::string(e.what()) : e.Detail();
    } catch (const EZLibError& e) {
        failure = e.what();
    }
    return false;
}

bool TUnZipper::DecodeToFile(TEntryDecoder& decoder, const TEntryParams& params, TStream& in, TLFNFileStream* out,
                             bool behind, const std::string& fname, std::string& failure) {
    // A large entry in a run of several threads stores each block while the
    // next one decodes.
    std::unique_ptr<TWriteBehind> writer;
    if (out && behind && params.UncompressedSize >= WriteBehindFrom) writer = std::make_unique<TWriteBehind>(*out);
    try {
        bool decoded = DecodeChecked(decoder, params, in, writer ? static_cast<TStream*>(writer.get()) : out, failure);
        if (writer && !writer->Finish()) throw ECantWriteUCF("Cannot write uncompressed file");
        writer.reset();
        // A write that fails only when the buffer drains is still a failure.
        if (out && !out->Flush()) throw ECantWriteUCF("Cannot write uncompressed file");
        return decoded;
    } catch (const ECantWriteUCF&) {
        writer.reset();  // its writes are over before their error is read
        std::string why = out ? out->WriteError() : std::string();
        // A full disk fails every entry after this one too.
        throw ECantWriteUCF("Cannot write \"" + fname + "\"" + (why.empty() ? std::string() : ": " + why));
    }
}

bool TUnZipper::DecodeInto(TEntryDecoder& decoder, TStream* out, std::string& failure) {
    return DecodeChecked(decoder, DecodeParams(*FScratchHeader), ArchiveInput(), out, failure);
}

void TUnZipper::StampOutput(TLFNFileStream& out, const TZipHeaderInfo& h, bool retainAttributes,
                            bool startWriteback) {
    // Through the open file: everything was written and flushed.
    Platform::SetFileDosDateTime(out.FileHandle(), ClampDosDateTime(h.FDosDateTime));
    if (retainAttributes) Platform::ApplyZipAttributes(out.FileHandle(), h.FExternalAttributes, h.HostOS());
    if (startWriteback) out.File().StartWriteback();
}

void TUnZipper::ReportFailedEntry(std::int32_t fileIndex, TEntryDecoder& decoder, const std::string& fname,
                                  const std::string& failure) {
    const TZipHeaderInfo& h = *FScratchHeader;
    bool retry = false;
    if (h.Encrypted() && h.FAes && decoder.AuthenticationFailed()) {
        // The verifier passed: a wrong password gets this far once in 65,536.
        if (OnSkippingFile) OnSkippingFile(*this, TSkipReason::srAuthenticationFailed, h.StoredName(), fileIndex, retry);
        return;
    }
    if (h.Encrypted() && !h.FAes) {
        // Wrong bytes from an entry under the traditional cipher mean a wrong
        // password.
        if (OnBadPassword) {
            std::string newPassword = FPassword;
            OnBadPassword(*this, fileIndex, newPassword);
            if (newPassword != FPassword) {
                FPassword = newPassword;
                decoder.RetryEntry = true;
            }
        }
        if (!decoder.RetryEntry && OnSkippingFile)
            OnSkippingFile(*this, TSkipReason::srBadPassword, h.StoredName(), fileIndex, retry);
        return;
    }
    // Damaged data (under AES too: the right key and still wrong bytes).
    ReportDamagedEntry(fileIndex, fname, failure, decoder.Crc(), decoder.MethodKnown());
}

void TUnZipper::ReportDamagedEntry(std::int32_t fileIndex, const std::string& fname, const std::string& failure,
                                   std::uint32_t crc, bool methodKnown) {
    const TZipHeaderInfo& h = *FScratchHeader;
    // The CRC speaks first; with a right CRC the size was wrong.
    std::string reason = failure;
    if (reason.empty() && methodKnown && crc == h.FCRC32) reason = "size mismatch";
    if (!reason.empty() && OnEntryFailed) {
        OnEntryFailed(*this, fileIndex, fname, reason);
        return;
    }
    if (OnBadCRC) OnBadCRC(*this, crc, h.FCRC32, fileIndex);
}

void TUnZipper::ExtractEntry(std::int32_t fileIndex, TEntryDecoder& decoder) {
    decoder.RetryEntry = false;
    TZipHeaderInfo& h = *FScratchHeader;
    h.Assign(*FSortedEntries->Entry(fileIndex));
    if (h.IsFolder()) {
        if (FTestOnly || PlaceFolderEntry(fileIndex)) ++decoder.ExtractedCount;
        return;
    }
    SeekEntryData(h);

    std::string fname = FTestOnly ? h.StoredName() : BuildDestFolder(h) + h.FileName();
    // "." and ".." would name the folder itself or its parent.
    if (!FTestOnly && (h.FileName() == "." || h.FileName() == "..")) {
        SkipFile(TSkipReason::srCreateError, fname, fileIndex);
        return;
    }
    bool skipIt = false;
    if (OnStartUnZip) OnStartUnZip(*this, fileIndex, fname, skipIt);
    if (skipIt) return;
    ExtractFile(fileIndex, decoder, fname);
}

void TUnZipper::ExtractFile(std::int32_t fileIndex, TEntryDecoder& decoder, std::string fname) {
    const TZipHeaderInfo& h = *FScratchHeader;
    const bool link = h.IsSymlink() && !FTestOnly;
    // Before anything is made: on Windows "CON" would open the console and
    // "a:b" a stream of "a".
    if (!FTestOnly && !NameProblemBelow(FDestDir, fname).empty()) {
        SkipFile(TSkipReason::srInvalidName, fname, fileIndex);
        return;
    }
    if (link && (!FCreateLinks || !Platform::MakesSymlinks())) {
        SkipFile(TSkipReason::srLinksOff, fname, fileIndex);
        return;
    }
    // A part that is a file makes the creation fail, which says so.
    if (!FTestOnly && EnsureFolder(FolderOf(fname)) == TFolderState::fsThroughLink) {
        SkipFile(TSkipReason::srThroughLink, fname, fileIndex);
        return;
    }
    if (auto problem = h.Encrypted() ? CipherProblem(h) : std::nullopt) {
        SkipFile(*problem, h.StoredName(), fileIndex);
        return;
    }
    if (h.Encrypted() && !CheckPassword(fileIndex, decoder)) {
        SkipFile(TSkipReason::srBadPassword, h.StoredName(), fileIndex);
        return;
    }
    if (!FTestOnly && !MayOverwrite(fileIndex, fname)) {
        SkipFile(TSkipReason::srNoOverwrite, fname, fileIndex);
        return;
    }
    if (link)
        PlaceLinkEntry(fileIndex, decoder, fname);
    else
        WriteFileEntry(fileIndex, decoder, fname);
}

void TUnZipper::WriteFileEntry(std::int32_t fileIndex, TEntryDecoder& decoder, const std::string& fname) {
    const TZipHeaderInfo& h = *FScratchHeader;
    std::unique_ptr<TLFNFileStream> out;
    std::string writeName;
    if (!FTestOnly) {
        out = CreateOutput(fileIndex, fname, writeName);
        if (!out) return;
    }
    std::string failure;
    bool decoded = DecodeOutput(decoder, out, fname, writeName, failure);
    FCrc = decoder.Crc();
    bool verified = decoded && decoder.EntryVerified(h.FCRC32);
    if (verified && out) StampOutput(*out, h, FRetainAttributes, FStartWriteback);
    out.reset();
    // Only now may the verified file take the place of what stood there.
    if (verified && !FTestOnly && writeName != fname && !Platform::RenameFile(writeName, fname)) {
        Platform::DeleteFile(writeName);
        SkipFile(TSkipReason::srCreateError, fname, fileIndex);
        return;
    }
    if (verified) {
        if (OnEndUnZip) OnEndUnZip(*this, fileIndex, fname);
        ++decoder.ExtractedCount;
        return;
    }
    ReportFailedEntry(fileIndex, decoder, fname, failure);
    if (!FTestOnly) Platform::DeleteFile(writeName);
}

bool TUnZipper::DecodeOutput(TEntryDecoder& decoder, std::unique_ptr<TLFNFileStream>& out,
                             const std::string& fname, const std::string& writeName, std::string& failure) {
    try {
        return DecodeToFile(decoder, DecodeParams(*FScratchHeader), ArchiveInput(), out.get(), FWriteBehind, fname,
                            failure);
    } catch (...) {
        // No file that looks complete but is not stays behind.
        out.reset();
        if (!FTestOnly) Platform::DeleteFile(writeName);
        throw;
    }
}
