#include "UnZipper.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "Helpers.h"
#include "Platform.h"
#include "ReadAhead.h"
#include "SplitSet.h"

namespace {

constexpr const char* NotAZipText = "Not a valid zip file!";
// Input that cannot be an archive at all.
constexpr const char* NotAZipArchiveText = "not a zip archive";

// The extension of the file-name part, with its dot; empty when none.
std::string FileExtension(std::string_view path) {
    std::string name = ExtractFileName(path);
    auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Only the file-name part is searched for a dot: "v1.2/data" with ".zfc" becomes "v1.2/data.zfc".
std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    std::string folder = ExtractFilePath(path);
    std::string name = ExtractFileName(path);
    auto dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return folder + name + std::string(ext);
}

// Moves forward by count, but never past the end (of the last piece).
void SkipForward(TStream& stream, std::int64_t count) {
    if (auto* reader = dynamic_cast<TReadAhead*>(&stream)) {
        reader->Skip(count);
        return;
    }
    // A plain stream has no next piece to go on into, so the move is clamped to its end. Comparing
    // count with what is left, before adding, keeps a huge declared length from overflowing.
    std::int64_t pos = stream.Position();
    std::int64_t size = stream.Size();
    stream.Seek(count > size - pos ? size : pos + count, 0);
}

// Without an end record: a piece or a truncated archive starts with a ZIP
// signature, or holds a local header behind a self-extractor's stub; a text
// file or a picture does neither.
bool MayBeCutArchive(TStream& stream) {
    constexpr std::int64_t StubLimit = 64 * 1024;
    std::string head(StubLimit, '\0');
    stream.Seek(0, 0);
    head.resize(std::size_t(ReadUpTo(stream, head.data(), StubLimit)));
    if (head.size() >= 2 && head[0] == 'P' && head[1] == 'K') return true;
    return head.find(std::string_view(reinterpret_cast<const char*>(LocalSigBytes), 4)) != std::string::npos;
}

// Finds two central headers naming one local header. Headers nearly always
// come in archive order: a key above every key so far cannot repeat one, and
// the set is only filled once one does not.
class TLocalHeaderKeys {
public:
    bool Repeats(const TZipHeaderInfo& header, const TZipDirectory& before) {
        TKey key{header.DiskStart(), header.LocalHeaderOffset()};
        if (!FUseSet) {
            if (before.Empty() || key > FMaxKey) {
                FMaxKey = key;
                return false;
            }
            FUseSet = true;
            for (std::int32_t i = 0; i < before.Count(); ++i) FSeen.insert({before.DiskStart(i), before.LocalHeaderOffset(i)});
        }
        return !FSeen.insert(key).second;
    }

private:
    using TKey = std::pair<std::int64_t, std::int64_t>;
    struct THash {
        std::size_t operator()(const TKey& k) const { return std::hash<std::int64_t>()(k.first * 1000003 ^ k.second); }
    };
    std::unordered_set<TKey, THash> FSeen;
    bool FUseSet = false;
    TKey FMaxKey{-1, -1};
};

// Restores a flag on every way out.
class TFlagGuard {
public:
    TFlagGuard(bool& flag, bool value) : FFlag(flag), FSaved(flag) { flag = value; }
    ~TFlagGuard() { FFlag = FSaved; }
    TFlagGuard(const TFlagGuard&) = delete;
    TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
    bool& FFlag;
    bool FSaved;
};

}  // namespace

// ---- construction and settings ---------------------------------------------

TUnZipper::TUnZipper() : FScratchHeader(NewHeader()) {}

TUnZipper::~TUnZipper() {
    ResetArchive();
}

void TUnZipper::Assign(const TUnZipper& source) {
    if (&source == this) return;
    FZipName = source.FZipName;
    FPartBaseName = source.FPartBaseName;
    FSplitStem = source.FSplitStem;
    FSplitLastName = source.FSplitLastName;
    FDestDir = source.FDestDir;
    FRootDir = source.FRootDir;
    FSortMode = source.FSortMode;
    FRecreateDirs = source.FRecreateDirs;
    FOverwriteMode = source.FOverwriteMode;
    FFilesList = source.FFilesList;
    FRelativePathList = source.FRelativePathList;
    FDoAll = source.FDoAll;
    FIncompleteZipMode = source.FIncompleteZipMode;
    FKeepZipOpen = source.FKeepZipOpen;
    FDoProcessMessages = source.FDoProcessMessages;
    FRetainAttributes = source.FRetainAttributes;
    FReplaceReadOnly = source.FReplaceReadOnly;
    OnStartUnZipInfo = source.OnStartUnZipInfo;
    OnFilePercentDone = source.OnFilePercentDone;
    OnTotalPercentDone = source.OnTotalPercentDone;
    OnStartUnZip = source.OnStartUnZip;
    OnEndUnZip = source.OnEndUnZip;
    OnPromptForOverwrite = source.OnPromptForOverwrite;
    OnSkippingFile = source.OnSkippingFile;
    OnBadPassword = source.OnBadPassword;
    OnBadCRC = source.OnBadCRC;
    OnInCompleteZip = source.OnInCompleteZip;
    OnGetNextDisk = source.OnGetNextDisk;
    OnUnZipComplete = source.OnUnZipComplete;
    OnGetNextBuffer = source.OnGetNextBuffer;
    OnFileNameForSplitPart = source.OnFileNameForSplitPart;
}

void TUnZipper::SetOEMConvert(TOEMConvert v) {
    FOEMConvert = v;
    // The scratch header was made with its own copy of the setting, so it has to be told. Headers
    // already in the list keep the setting they were read with.
    FScratchHeader->FOEMConvert = v;
}

void TUnZipper::SetOEMCodePage(const std::string& v) {
    FOEMCodePage = v;
    FScratchHeader->FOEMCodePage = v;
}

std::unique_ptr<TZipHeaderInfo> TUnZipper::NewHeader() const {
    auto h = std::make_unique<TZipHeaderInfo>();
    h->FOEMConvert = FOEMConvert;
    h->FOEMCodePage = FOEMCodePage;
    return h;
}

std::string TUnZipper::ChooseFileName(const std::string& value) {
    std::string folder = ExtractFilePath(value.substr(0, value.size() - 1));
    std::string initial = !folder.empty() && DirectoryExists(folder) ? folder : Platform::GetCurrentDir();
    std::string chosen;
    if (!Platform::FileOpenDialog("Open a Zip File",
                                  "Zip Files (*.ZIP)|*.zip|SFX Files (*.EXE)|*.exe|"
                                  "Jar Files (*.JAR)|*.jar|All Files (*.*)|*.*",
                                  initial, chosen))
        throw EUserCanceled("User canceled setting zip file name.");
    return chosen;
}

void TUnZipper::SetZipName(const std::string& value) {
    // File names are case-sensitive here: another case is another file.
    if (value == FZipName) return;
    std::string name = !value.empty() && value.back() == '?' ? ChooseFileName(value) : value;
    // As 7-Zip: any piece of a zip -s set opens the set.
    if (std::string last = SpannedSetLastPiece(name); !last.empty()) name = last;
    if (name == FZipName) return;
    FZipName = name;
    std::string folder = ExtractFilePath(name);
    std::string file = ExtractFileName(name);
    auto firstDot = file.find('.');
    FPartBaseName = folder + file.substr(0, firstDot);
    FSplitStem = ChangeFileExt(name, "");
    FSplitLastName = name;
    ForgetDirectory();
    FArchiveDate = {};
    FEndRecord.Clear();
    FArchiveStream.reset();
    FRebuilt = false;
}

void TUnZipper::SetDestDir(const std::string& value) {
    if (value != "?") {
        FDestDir = WithoutTrailingBackslash(value);
        return;
    }
    std::string folder = DirectoryExists(FDestDir) ? FDestDir : Platform::GetCurrentDir();
    if (!Platform::FolderDialog("Select the destination folder", folder))
        throw EUserCanceled("User canceled Set Desination Directory");
    if (!DirectoryExists(folder)) CreateDirectoryPath(folder);
    FDestDir = WithoutTrailingBackslash(folder);
}

void TUnZipper::SetRootDir(const std::string& value) {
    std::string root = value;
    SlashesToBackslashes(root);  // stored folders use backslashes
    // "docs/img" is kept as "docs\img\". An empty root stays empty, yet still replaces the
    // relative path list with one empty item.
    if (!root.empty() && root.back() != '\\') root += '\\';
    FRootDir = root;
    FRelativePathList.assign(1, root);
}

// ---- opening and closing ---------------------------------------------------

TUnZipper::TFileStamp TUnZipper::StampOf(TLFNFileStream& stream) const {
    // A DOS file time moves in steps of two seconds, so the size is kept beside it to tell apart
    // two states written close together.
    return {Platform::FileDosDateTime(stream.FileHandle()), stream.Size()};
}

void TUnZipper::ForgetDirectory() {
    FOrder.clear();
    FEntries.reset();
}

std::unique_ptr<TLFNFileStream> TUnZipper::OpenArchiveFile() const {
    std::vector<std::string> pieces = FindByteSplitSet(FZipName);
    // A set with a piece missing or of the wrong size: recovery reads the
    // entries that lie before the fault.
    if (pieces.empty() && FIncompleteZipMode == TIncompleteZipMode::izAssumeBad)
        if (auto fault = FindByteSplitFault(FZipName)) pieces = std::move(fault->Before);
    if (!pieces.empty())
        return std::make_unique<TLFNFileStream>(std::make_unique<TJoinedFileStream>(pieces), FBufferSize);
    auto file = std::make_unique<TLFNFileStream>(FZipName, omReadDenyWrite, FFlushFilesOnClose, FBufferSize);
    // A pipe or a device reads as nothing, or as endless zeros: an archive is
    // read by jumping around, so only a file will do.
    if (!file->IsRegularFile()) throw ENotAZipFile(NotAZipArchiveText + std::string(" (not a regular file)"));
    if (file->Size() == 0) throw ENotAZipFile(NotAZipArchiveText + std::string(" (empty file)"));
    return file;
}

void TUnZipper::OpenArchive() {
    if (!FArchiveStream) FArchiveStream = OpenArchiveFile();
    // A stream kept open is checked against the stamp on each call, so a file changed in the
    // meantime is read again. Callers must therefore fetch entry pointers anew after this, and
    // check their indexes again.
    if (!FEntries || !(StampOf(*FArchiveStream) == FArchiveDate)) ScanDirectory(FArchiveStream.get());
}

void TUnZipper::LoadDirectory() {
    FCancelRequested = false;
    TFlagGuard busy(FBusy, true);
    TFlagGuard extracting(FExtracting, true);
    TScopeExit closer([this] { CloseArchive(); });
    // With a handler, the first failure is retried in any case, as there is no earlier stamp to
    // compare. From the second on, the stamp of this try must differ from the last one's, or the
    // method returns without an exception.
    bool retried = false;
    TFileStamp lastSeen;
    for (;;) {
        try {
            OpenArchive();
            return;
        } catch (const EIncompleteZip&) {
            FArchiveStream.reset();
            // The handler was asked inside the read: try again while it
            // changes something (the medium); an unchanged file ends it.
            if (!OnInCompleteZip || (retried && FArchiveDate == lastSeen)) return;
            retried = true;
            lastSeen = FArchiveDate;
        } catch (...) {
            ResetArchive();
            throw;
        }
    }
}

void TUnZipper::CloseArchive() {
    if (!FKeepZipOpen) FArchiveStream.reset();
}

void TUnZipper::ResetArchive() {
    FArchiveStream.reset();
    ForgetDirectory();
    FEndRecord.Clear();
    FRebuilt = false;
    FArchiveDate = {};
    FPartCount = 1;
    FCurrentPart = 0;
    FPartMode = TPartMode::pmNone;
    // With the name emptied, SetZipName accepts the same name again; otherwise it would return
    // early, as for an unchanged one.
    FZipName.clear();
}

void TUnZipper::CheckCancel(bool honourPause) {
    if (FDoProcessMessages) ProcessPendingMessages();
    if (honourPause) {
        // A cancel ends the pause as well, and is then answered below.
        while (FPaused && !FCancelRequested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (FDoProcessMessages) ProcessPendingMessages();
        }
    }
    if (FCancelRequested) {
        // Cleared before the throw, so that one request stops one operation and not the next one
        // too.
        FCancelRequested = false;
        throw EUserCanceled("User Aborted Operation");
    }
}

// ---- reading the directory -------------------------------------------------

void TUnZipper::ScanDirectory(TStream* stream) {
    TFlagGuard extracting(FExtracting, true);
    TStream* s = stream;
    FArchiveDate = StampOf(*FArchiveStream);
    ForgetDirectory();
    // A file read again has changed: an empty one keeps the cleared record,
    // not the one of the archive it replaced.
    FEndRecord.Clear();

    std::unique_ptr<TLFNFileStream> zfcStream;
    bool found = FindEndRecord(*s, zfcStream);
    bool zfc = zfcStream != nullptr;
    if (zfc) s = zfcStream.get();
    FOffsetShift = 0;
    if (found)
        s = SeekCentralDirectory(s, zfc);
    else
        AnswerMissingEndRecord(s);
    // An empty directory at the end of a file that holds local headers is a
    // lying end record like any other.
    if (found && !zfc && FEndRecord.EntryTotal() == 0 && FEndRecord.FEndRecPos > 0 && !FEndRecord.FZip64End &&
        PartMode() == TPartMode::pmNone && FindLocalHeader(*s, 0) >= 0 && !RebuildFromLocalHeaders(s))
        GiveUpArchive();

    if (EntryCount() == 0) FEntries = std::make_unique<TZipDirectory>();
    FPartCount = std::int32_t(FEndRecord.ThisDisk()) + 1;

    {
        TReadAhead reader(s);
        TStream* rs = &reader;
        ReadCentralDirectory(rs, reader, zfc);
        s = reader.Target();
    }

    if (FEndRecord.ThisDisk() != 0 && FEndRecord.HasComment()) {
        if (!zfc && FEndRecord.ThisDisk() != FCurrentPart)
            s = OpenPart(std::int32_t(FEndRecord.ThisDisk()) + 1);
        LoadArchiveComment(*s);
    }
    // The central-directory file stands in for the last piece; the piece
    // open is the one named ZipName.
    if (zfc) FCurrentPart = 0;
    ApplySortMode(FSortMode);
}

bool TUnZipper::FindEndRecord(TStream& s, std::unique_ptr<TLFNFileStream>& zfc) {
    // A directory cannot start on a later piece than the one with the end record: a record on disk
    // 2 that puts the start on disk 3 counts as not found.
    auto usable = [this](bool read) { return read && FEndRecord.CentralStartDisk() <= FEndRecord.ThisDisk(); };
    if (usable(FEndRecord.ReadEndRecord(s))) return true;
    std::string zfcName = ChangeFileExt(FZipName, ".zfc");
    if (!FileExists(zfcName)) return false;
    zfc = std::make_unique<TLFNFileStream>(zfcName, omReadDenyNone, false, FBufferSize);
    if (usable(FEndRecord.ReadEndRecord(*zfc))) return true;
    zfc.reset();
    FEndRecord.Clear();
    return false;
}

TStream* TUnZipper::SeekCentralDirectory(TStream* s, bool zfc) {
    if (FEndRecord.ThisDisk() >= 0xFFFFFF) GiveUpArchive();  // no real set has this many pieces
    auto thisDisk = std::int32_t(FEndRecord.ThisDisk());
    FCurrentPart = zfc ? 0 : thisDisk;
    // Known before any piece is opened, so that the last one gets its name.
    FPartCount = thisDisk + 1;
    if (thisDisk != 0) {
        // A mode set earlier is kept. Otherwise a name with a drive letter on a removable drive
        // means disks to be changed, and any other name means files.
        if (PartMode() == TPartMode::pmNone) {
            std::string head = UpperAscii(HeadChars(FZipName, 3));
            SetPartMode(head.size() >= 2 && head[1] == ':' && IsRemovableDrive(head) ? TPartMode::pmDisks
                                                                                     : TPartMode::pmFiles);
        }
    } else {
        SetPartMode(TPartMode::pmNone);
    }
    if (FEndRecord.EntryTotal() > 0) {
        // A long directory can begin some pieces before the end record: one that starts on disk 1
        // of a set ending on disk 3 needs part 2 opened first.
        if (!zfc && PartMode() != TPartMode::pmNone && FEndRecord.CentralStartDisk() != FCurrentPart)
            s = OpenPart(std::int32_t(FEndRecord.CentralStartDisk()) + 1);
        // A .zfc file holds the directory from its first byte, so the offset recorded for the
        // archive does not apply to it.
        s->Seek(zfc ? 0 : FEndRecord.CentralOffset(), 0);
        if (!zfc && PartMode() == TPartMode::pmNone) FindShiftedDirectory(*s);
    }
    return s;
}

void TUnZipper::AnswerMissingEndRecord(TStream*& s) {
    if (OnInCompleteZip) {
        TIncompleteZipMode mode = FIncompleteZipMode;
        OnInCompleteZip(*this, mode);
        FIncompleteZipMode = mode;
    }
    // Only izAssumeBad can return, and then with the list rebuilt. EIncompleteZip is the one
    // LoadDirectory catches to try again; the other exceptions end the loading and reset the
    // archive.
    switch (FIncompleteZipMode) {
    case TIncompleteZipMode::izAssumeNotAZip:
        throw ENotAZipFile(NotAZipText);
    case TIncompleteZipMode::izAssumeMulti:
        if (!MayBeCutArchive(*s)) throw ENotAZipFile(NotAZipArchiveText);
        throw EIncompleteZip("Incomplete Zip File");
    case TIncompleteZipMode::izAssumeBad:
        if (!RebuildFromLocalHeaders(s)) GiveUpArchive();
        break;
    }
}

void TUnZipper::GiveUpArchive() {
    // The reset closes the stream that callers still point at, so this method must throw and never
    // return to them.
    ResetArchive();
    throw EBadZipFile(NotAZipText);
}

void TUnZipper::FindShiftedDirectory(TStream& s) {
    // Bytes put in front of an archive (a self-extractor stub, `cat junk
    // a.zip`) move everything; the directory still ends at the end record.
    std::int64_t offset = FEndRecord.CentralOffset();
    std::uint8_t sig[4];
    std::int64_t pos = s.Position();
    if (ReadUpTo(s, sig, 4) == 4 && GetU32(sig) == CentralHeaderSig) {
        s.Seek(pos, 0);
        return;
    }
    // Counting back from the end records gives the real start. With the end record at 10,500 and a
    // directory of 500 bytes it is 10,000; if 8,000 was recorded, the shift is 2,000. Without a
    // header signature there, the recorded offset stands.
    std::int64_t end = FEndRecord.FZip64End ? FEndRecord.FZip64EndPos : FEndRecord.FEndRecPos;
    std::int64_t actual = end - FEndRecord.CentralSize();
    if (end >= 0 && actual > offset) {
        s.Seek(actual, 0);
        if (ReadUpTo(s, sig, 4) == 4 && GetU32(sig) == CentralHeaderSig) {
            FOffsetShift = actual - offset;
            s.Seek(actual, 0);
            return;
        }
    }
    s.Seek(pos, 0);
}

void TUnZipper::ReadCentralDirectory(TStream*& s, TReadAhead& reader, bool zfc) {
    auto read = std::make_unique<TZipDirectory>();
    // A directory that lies is given up for the local headers, once; its
    // headers are then read again for what they add to those.
    while (!ReadCentralHeaders(s, reader, zfc, *read)) {
        read = std::make_unique<TZipDirectory>();
        FOffsetShift = 0;
        if (!RebuildFromLocalHeaders(s)) GiveUpArchive();
    }
    reader.OnExhausted = nullptr;
    if (FRebuilt || read->Empty()) return;
    read->SortToArchiveOrder();
    FEntries = std::move(read);
}

bool TUnZipper::ReadCentralHeaders(TStream*& s, TReadAhead& reader, bool zfc, TZipDirectory& read) {
    TLocalHeaderKeys keys;
    std::int32_t previous = -1;
    std::int64_t pendingExtra = 0;
    if (!FRebuilt) {
        // Room for what the directory says it holds, within what its size
        // (and the file's) can hold: a large directory is then never copied
        // while it grows, and a lying one reserves no more than the file.
        constexpr std::int64_t HeaderMin = TCentralHeaderRec::Size;
        const std::int64_t size = std::clamp<std::int64_t>(std::min(FEndRecord.CentralSize(), s->Size()), 0,
                                                           std::int64_t(1) << 30);
        const std::int64_t entries = std::clamp<std::int64_t>(FEndRecord.EntryTotal(), 0, size / HeaderMin);
        read.Reserve(std::size_t(entries), std::size_t(size - entries * HeaderMin));
    }
    std::unique_ptr<TZipHeaderInfo> scratch = NewHeader();
    TZipHeaderInfo& header = *scratch;
    // Writers split a directory between pieces anywhere, even inside a name:
    // the reader goes on into the next piece by itself.
    TZipHeaderInfo partHeader;
    auto followOn = [this, &reader, &partHeader]() {
        TStream* target = reader.Target();
        std::int32_t part = FCurrentPart;
        OpenFollowingPart(partHeader, target);
        // The new stream may well sit at the old one's address.
        if (FCurrentPart == part) return false;
        reader.Retarget(target);
        return true;
    };

    const bool withParts = !FRebuilt && !zfc && PartMode() != TPartMode::pmNone;
    reader.OnExhausted = withParts ? std::function<bool()>(followOn) : nullptr;
    for (std::int64_t i = 0; i < FEndRecord.EntryTotal(); ++i) {
        CheckCancel(true);
        bool ok = header.ReadCentralHeader(s, nullptr);
        // Some writers declare an extra field they never write.
        if (!ok && previous >= 0 && pendingExtra > 0) {
            read.SetCentralExtraLength(previous, 0);
            s->Seek(-pendingExtra, 1);
            ok = header.ReadCentralHeader(s, nullptr);
        }
        previous = -1;
        pendingExtra = 0;
        if (!ok) {
            if (FRebuilt) return true;
            if (PartMode() != TPartMode::pmNone) GiveUpArchive();
            return false;
        }
        if (FOffsetShift != 0 && header.DiskStart() == 0)
            header.SetLocalHeaderOffset(header.LocalHeaderOffset() + FOffsetShift);

        if (FRebuilt) {
            AddToRebuiltEntry(header);
        } else {
            // Two headers naming one local header: the directory lies.
            if (keys.Repeats(header, read)) return false;
            if (FEndRecord.ThisDisk() != 0 && header.HasComment()) LoadEntryComment(header, *s);
        }
        const std::int64_t skip = std::int64_t(header.FCentralExtraLength) + header.FCommentLength;
        if (s == &reader)
            reader.Skip(skip);
        else
            SkipForward(*s, skip);
        if (FRebuilt) continue;
        const std::int32_t added = read.Add(header);
        if (header.FCentralExtraLength != 0) {
            pendingExtra = header.FCentralExtraLength;
            previous = added;
        }
    }
    return true;
}

void TUnZipper::AddToRebuiltEntry(const TZipHeaderInfo& header) {
    const std::optional<std::int32_t> at = FEntries->FindAt(header.DiskStart(), header.LocalHeaderOffset());
    if (!at) return;
    // The local header's place is the one the scan found.
    TZipHeaderInfo entry(header);
    entry.SetLocalHeaderOffset(FEntries->LocalHeaderOffset(*at));
    FEntries->Put(*at, entry);
}

std::string TUnZipper::ReadEntryComment(std::int64_t pos, TStream& s) {
    std::int64_t back = s.Position();
    std::uint8_t raw[TCentralHeaderRec::Size];
    s.Seek(pos, 0);
    std::string text;
    if (ReadUpTo(s, raw, sizeof raw) == std::int64_t(sizeof raw)) {
        TCentralHeaderRec rec = TCentralHeaderRec::Parse(raw);
        SkipForward(s, std::int64_t(rec.FileNameLength) + rec.ExtraFieldLength);
        text.resize(rec.FileCommentLength);
        text.resize(std::size_t(ReadUpTo(s, text.data(), std::int64_t(text.size()))));
    }
    s.Seek(back, 0);
    return text;
}

void TUnZipper::LoadEntryComment(TZipHeaderInfo& header, TStream& s) {
    const std::string text = ReadEntryComment(header.FCentralHeaderPos, s);
    header.SetComment(text);
    header.FCommentLength = std::uint16_t(text.size());
}

void TUnZipper::LoadArchiveComment(TStream& s) {
    std::int64_t back = s.Position();
    std::string text(FEndRecord.FEndRec.CommentLength, '\0');
    s.Seek(FEndRecord.FCommentPos, 0);
    text.resize(std::size_t(ReadUpTo(s, text.data(), std::int64_t(text.size()))));
    s.Seek(back, 0);
    // Loading is not an edit, so the flag comes out as it went in, whatever SetComment does to it.
    bool dirty = FEndRecord.FDirty;
    FEndRecord.SetComment(text);
    FEndRecord.FDirty = dirty;
}

bool TUnZipper::RebuildFromLocalHeaders(TStream*& stream) {
    // The flag is set before the scan starts, so a scan that finds nothing uses up the one try as
    // well.
    if (FRebuilt) return false;
    FRebuilt = true;
    ForgetDirectory();
    // The scan reads many small headers: through a read-ahead unless the
    // caller already reads through one. The stream ends up where it stopped.
    std::unique_ptr<TReadAhead> own;
    TStream* s = stream;
    if (!dynamic_cast<TReadAhead*>(stream)) {
        own = std::make_unique<TReadAhead>(stream);
        s = own.get();
    }
    // Declared after own, so it runs while the read-ahead still exists, on the early return and on
    // an exception too.
    TScopeExit sync([from = s, to = stream] {
        if (from != to) to->Seek(from->Position(), 0);
    });

    // A self-extractor's own code sits in front of the archive.
    std::int64_t found = FindLocalHeader(*s, UpperAscii(FileExtension(FZipName)) == ".EXE" ? 14000 : 0);
    if (found < 0) return false;
    s->Seek(found, 0);
    ReadLocalHeaders(*s);
    // The end record is made to match the scan: one disk, the directory where the local headers
    // stopped, and as many entries as were found. ReadCentralHeaders takes its loop count from
    // here.
    FEndRecord.SetThisDisk(0);
    FCurrentPart = 0;
    FEndRecord.SetCentralOffset(s->Position());
    FEndRecord.SetEntryTotal(EntryCount());
    FPartCount = 1;
    return true;
}

std::int64_t TUnZipper::FindLocalHeader(TStream& s, std::int64_t pos) {
    std::int64_t size = s.Size();
    constexpr std::int64_t Chunk = 64 * 1024;
    constexpr std::int64_t PumpEvery = 10240;
    std::vector<std::uint8_t> buf(std::size_t(Chunk + 6));
    std::int64_t nextPump = pos + PumpEvery;
    while (pos < size) {
        s.Seek(pos, 0);
        std::int64_t got = ReadUpTo(s, buf.data(), Chunk + 6);
        if (got < 6) break;
        // A full read of 65,542 bytes lets a candidate start at any of the first 65,537. When none
        // is found pos moves on by that many, so the last five bytes are read again and a
        // signature across the edge is not lost. At least 6 bytes read make limit at least 1, so
        // the scan always advances.
        std::int64_t limit = got - 5;  // a candidate needs its 4 bytes and the version
        std::int64_t i = 0;
        while (i < limit) {
            if (pos + i >= nextPump) {
                if (FDoProcessMessages) CheckCancel(true);
                nextPump += PumpEvery;
            }
            auto* hit = static_cast<const std::uint8_t*>(
                std::memchr(buf.data() + i, LocalSigBytes[0], std::size_t(limit - i)));
            if (!hit) {
                i = limit;
                break;
            }
            i = hit - buf.data();
            if (std::memcmp(hit, LocalSigBytes, 4) != 0) {
                ++i;
                continue;
            }
            // Version needed above 9.x: not a real header; scanning goes on
            // after the two bytes.
            if (hit[5] >= 10) {
                i += 6;
                continue;
            }
            return pos + i;
        }
        pos += i;
    }
    return -1;
}

void TUnZipper::ReadLocalHeaders(TStream& s) {
    std::int64_t size = s.Size();
    FEntries = std::make_unique<TZipDirectory>();
    std::unique_ptr<TZipHeaderInfo> header = NewHeader();
    for (;;) {
        if (!header->ReadLocalHeader(s)) break;
        if (FDoProcessMessages) CheckCancel(false);
        std::int64_t skip = header->CompressedSize() + header->FLocalExtraLength +
                            (header->HasDataDescriptor() ? TDataDescriptorRec::Size : 0);
        // Each header lies after the one before: the records come in archive order.
        FEntries->Add(*header);
        SkipForward(s, skip);
        if (s.Position() >= size) break;
    }
}

void TUnZipper::ApplySortMode(TZipSortMode mode) {
    FOrder.clear();
    if (mode != TZipSortMode::ByNone && FEntries) FOrder = FEntries->Order(mode);
    FSortMode = mode;
}

void TUnZipper::GetEntry(std::int32_t index, TZipHeaderInfo& into) const {
    if (index < 0 || index >= EntryCount()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    FEntries->Get(RecordOf(index), into);
}

TZipHeaderInfo TUnZipper::Entry(std::int32_t index) const {
    TZipHeaderInfo h;
    h.FOEMConvert = FOEMConvert;
    h.FOEMCodePage = FOEMCodePage;
    GetEntry(index, h);
    return h;
}

// ---- comments --------------------------------------------------------------

void TUnZipper::RestoreArchive(std::int64_t pos) {
    // The position is put back first, as CloseArchive may destroy the stream.
    if (FArchiveStream) FArchiveStream->Seek(pos, 0);
    if (PartMode() == TPartMode::pmNone) CloseArchive();
}

std::string TUnZipper::EntryComment(std::int32_t index) {
    auto check = [&] {
        if (index < 0 || index >= EntryCount())
            throw EListError("Index " + std::to_string(index) + " is out of range");
    };
    check();
    if (FEntries->Rec(RecordOf(index)).CommentLength == 0) return {};
    if (const std::string* text = FEntries->Comment(RecordOf(index))) return *text;
    OpenArchive();
    check();  // a changed file was read again
    const std::int32_t r = RecordOf(index);
    TScopeExit restore([this, pos = FArchiveStream->Position()] { RestoreArchive(pos); });
    const std::string text = ReadEntryComment(FEntries->CentralHeaderPos(r), *FArchiveStream);
    FEntries->SetComment(r, text);
    return text;
}

void TUnZipper::SetEntryComment(std::int32_t index, const std::string& text) {
    if (index < 0 || index >= EntryCount())
        throw EListError("Index " + std::to_string(index) + " is out of range");
    const std::int32_t r = RecordOf(index);
    // An absent comment and an empty text are the same.
    const std::string* now = FEntries->Comment(r);
    if (text == (now ? *now : std::string())) return;
    if (text.empty())
        FEntries->SetComment(r, std::nullopt);
    else
        FEntries->SetComment(r, text);
    FEndRecord.FDirty = true;
}

std::string TUnZipper::ArchiveComment() {
    if (!FEndRecord.HasComment()) return {};
    if (FEndRecord.Comment()) return *FEndRecord.Comment();
    OpenArchive();
    // Both questions are asked again, because opening a changed file replaces the end record, and
    // scanning a set loads the comment by itself.
    if (!FEndRecord.HasComment()) return {};
    if (FEndRecord.Comment()) return *FEndRecord.Comment();
    TScopeExit restore([this, pos = FArchiveStream->Position()] { RestoreArchive(pos); });
    LoadArchiveComment(*FArchiveStream);
    return FEndRecord.Comment() ? *FEndRecord.Comment() : std::string();
}

void TUnZipper::SetArchiveComment(const std::string& text) {
    if (text == (FEndRecord.Comment() ? *FEndRecord.Comment() : std::string())) return;
    FEndRecord.SetComment(text);
    FEndRecord.FDirty = true;
}

// ---- questions -------------------------------------------------------------

int TUnZipper::QueryUser(int messageId, const std::string& text, const std::string& caption,
                         int buttons) {
    // A handler takes the place of the message box altogether. If it does not set answer, the
    // caller gets 0.
    if (OnHandleMessage) {
        int answer = 0;
        OnHandleMessage(*this, messageId, text, caption, buttons, answer);
        return answer;
    }
    auto kind = buttons == Platform::mbYesNo ? Platform::TMsgKind::mkQuestion
                                             : Platform::TMsgKind::mkInformation;
    return Platform::MessageBox(text, caption, buttons, kind);
}
