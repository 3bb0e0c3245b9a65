#pragma once

// TUnZipper, the extraction component: configured through properties,
// reporting and asking through optional events. It reads an archive's
// directory (ordinary, Zip64, split over parts or disks, or recovered from the
// local headers of a damaged file) and extracts the chosen entries.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Destination.h"
#include "Inflate.h"
#include "Streams.h"
#include "ZipErrors.h"
#include "ZipObj.h"

enum class TIncompleteZipMode : std::uint8_t { izAssumeMulti, izAssumeBad, izAssumeNotAZip };
enum class TPartMode : std::uint8_t { pmNone, pmDisks, pmFiles };
enum class TSplitPartType : std::uint8_t { spFirst, spMiddle, spLast };
enum class TBlockMode : std::uint8_t { bmStandard, bmClassic };
enum class TUZOverwriteMode { Prompt, Always, Never, ifNewer, ifOlder };
enum class TSkipReason : std::uint8_t {
    srBadPassword,
    srNoOverwrite,
    srFileOpenError,
    srCreateError,
    srExcludeList,
    srArchiveBitNotSet,
    srNoFileToFreshen,
    srSkippedInStartZip,
    // Encrypted with a cipher this engine does not have (PKWARE strong
    // encryption, an unknown AES key strength).
    srUnsupportedEncryption,
    // WinZip AES: the password verifier matched but the authentication code
    // did not: the data was damaged or changed.
    srAuthenticationFailed,
    // Kept out of the destination's existing contents and off hostile names.
    srThroughLink,  // a folder on the way is a symbolic link
    srUnsafeLink,   // a link entry whose target would leave the destination
    srLinksOff,     // a link entry while CreateLinks is off
    srNoFileName,   // data under a name that names nothing ("", "/")
    srNotAFolder,   // a folder entry where a file stands
    srInvalidName,  // a part the file system cannot hold as a name (Platform::NameProblem)
    // WinZip AES: the password fits the data under another key strength than
    // the header names: the strength byte was damaged.
    srWrongAesStrength
};

class TEntryDecoder;
struct TEntryParams;
class TForwardStream;
class TReadAhead;

class TUnZipper {
public:
    TUnZipper();
    ~TUnZipper();
    TUnZipper(const TUnZipper&) = delete;
    TUnZipper& operator=(const TUnZipper&) = delete;

    // Copies the settings and the event handlers a form would share
    // (not OnDecrypt, OnHandleMessage, OEMConvert, BlockMode, FlushFilesOnClose, StartWriteback).
    void Assign(const TUnZipper& source);

    // ---- properties ----------------------------------------------------------
    const std::string& ZipName() const { return FZipName; }
    // A name ending in "?" asks for the file through the file dialog.
    void SetZipName(const std::string& value);

    TZipSortMode SortMode() const { return FSortMode; }
    void SetSortMode(TZipSortMode v) { FSortMode = v; }  // applies at the next read
    TIncompleteZipMode IncompleteZipMode() const { return FIncompleteZipMode; }
    void SetIncompleteZipMode(TIncompleteZipMode v) { FIncompleteZipMode = v; }
    bool KeepZipOpen() const { return FKeepZipOpen; }
    void SetKeepZipOpen(bool v) { FKeepZipOpen = v; }
    bool DoProcessMessages() const { return FDoProcessMessages; }
    void SetDoProcessMessages(bool v) { FDoProcessMessages = v; }
    TOEMConvert OEMConvert() const { return FOEMConvert; }
    void SetOEMConvert(TOEMConvert v);
    // iconv name of the code page legacy names are written in.
    const std::string& OEMCodePage() const { return FOEMCodePage; }
    void SetOEMCodePage(const std::string& v);
    TBlockMode BlockMode() const { return FBlockMode; }
    void SetBlockMode(TBlockMode v) { FBlockMode = v; }
    int ThisVersion() const { return 310; }
    void SetThisVersion(int) {}
    int ThisBuild() const { return 1; }
    void SetThisBuild(int) {}
    TPartMode PartMode() const { return FPartMode; }
    void SetPartMode(TPartMode v) { FPartMode = v; }
    bool VerifyDiskLabels() const { return FVerifyDiskLabels; }
    void SetVerifyDiskLabels(bool v) { FVerifyDiskLabels = v; }

    const std::string& DestDir() const { return FDestDir; }
    // "?" asks for the folder through the folder dialog.
    void SetDestDir(const std::string& value);
    const std::string& RootDir() const { return FRootDir; }
    void SetRootDir(const std::string& value);
    std::vector<std::string>& RelativePathList() { return FRelativePathList; }
    std::vector<std::string>& FilesList() { return FFilesList; }
    void SetFilesList(const std::vector<std::string>& v) { FFilesList = v; }
    bool RecreateDirs() const { return FRecreateDirs; }
    void SetRecreateDirs(bool v) { FRecreateDirs = v; }
    TUZOverwriteMode OverwriteMode() const { return FOverwriteMode; }
    void SetOverwriteMode(TUZOverwriteMode v) { FOverwriteMode = v; }
    bool DoAll() const { return FDoAll; }
    void SetDoAll(bool v) { FDoAll = v; }
    bool RetainAttributes() const { return FRetainAttributes; }
    void SetRetainAttributes(bool v) { FRetainAttributes = v; }
    bool ReplaceReadOnly() const { return FReplaceReadOnly; }
    void SetReplaceReadOnly(bool v) { FReplaceReadOnly = v; }
    bool FlushFilesOnClose() const { return FFlushFilesOnClose; }
    void SetFlushFilesOnClose(bool v) { FFlushFilesOnClose = v; }
    // Each verified file starts on its way to the disk at once, for a caller
    // that syncs the whole tree when the run is done.
    bool StartWriteback() const { return FStartWriteback; }
    void SetStartWriteback(bool v) { FStartWriteback = v; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& v) { FPassword = v; }
    // Symbolic link entries become links (when their targets stay inside
    // DestDir); off, nothing is written for them.
    bool CreateLinks() const { return FCreateLinks; }
    void SetCreateLinks(bool v) { FCreateLinks = v; }
    // Decode and check the chosen entries without writing anything.
    bool TestOnly() const { return FTestOnly; }
    void SetTestOnly(bool v) { FTestOnly = v; }
    // Threads that extract: 0 (the default) is one per processor it may use, at
    // most DefaultThreadCap; 1 is the sequential run. Events, results and files
    // are the same either way: events come on the calling thread, entry by
    // entry in archive order. Encrypted entries and files whose name is taken
    // (the overwrite rule may ask) are done on the calling thread in turn
    // while the workers go on. These runs stay sequential: a spanned archive
    // (it asks for its disks in order), one where a file stands in another
    // entry's folder, and a run whose OnStartUnZip renames or skips a file
    // (from that entry on). OnStartUnZipInfo may set 1 for its own run.
    int Threads() const { return FThreads; }
    void SetThreads(int v) { FThreads = v < 0 ? 0 : v; }
    static constexpr int DefaultThreadCap = 16;
    TInflateEngine InflateEngine() const { return FInflateEngine; }
    void SetInflateEngine(TInflateEngine v) { FInflateEngine = v; }

    // ---- the directory ---------------------------------------------------------
    std::int32_t EntryCount() const { return FEntries ? FEntries->Count() : 0; }
    // By position in the current sort order, built from the directory's
    // record (valid until the directory is read again).
    TZipHeaderInfo Entry(std::int32_t index) const;
    // The same into a header of the caller's, whose buffers a loop reuses.
    void GetEntry(std::int32_t index, TZipHeaderInfo& into) const;
    std::string EntryComment(std::int32_t index);
    void SetEntryComment(std::int32_t index, const std::string& text);
    std::string ArchiveComment();
    void SetArchiveComment(const std::string& text);
    const TEndCentral& EndRecord() const { return FEndRecord; }
    bool Rebuilt() const { return FRebuilt; }
    // What extraction drops from an entry's stored name to keep it below
    // DestDir: a root or a drive, and ".." parts.
    struct TNameRewrites {
        bool AbsolutePath = false;
        bool ParentParts = false;
    };
    static TNameRewrites RewritesOf(const TZipHeaderInfo& entry);
    std::int32_t PartCount() const { return FPartCount; }
    std::int32_t CurrentPart() const { return FCurrentPart; }

    void LoadDirectory();
    void OpenArchive();
    void CloseArchive();
    void ResetArchive();
    void ApplySortMode(TZipSortMode mode);
    std::unique_ptr<TZipHeaderInfo> NewHeader() const;

    // ---- pieces of a split or spanned archive -----------------------------------
    // Makes piece n (counted from 1) the archive stream.
    TStream* OpenPart(std::int32_t n);
    void OpenFollowingPart(TZipHeaderInfo& header, TStream*& stream);
    void AskForDisk(std::int32_t n, std::string& name);
    bool LabelMatches(std::int32_t n);
    void NameForPart(std::string& name, std::int32_t n, TSplitPartType splitType);

    // Every question of the component: OnHandleMessage, else the message box.
    int QueryUser(int messageId, const std::string& text, const std::string& caption,
                  int buttons);

    // ---- extraction --------------------------------------------------------------
    // Extracts the chosen entries below DestDir; returns how many.
    int UnZip();

    // Extracts (or tests) an archive as it arrives, one local header after
    // another, never seeking back further than the stream keeps: a pipe, a
    // FIFO. The rules, choices and events are UnZip's, except that
    // OnStartUnZipInfo says 0 files and 0 bytes (a stream does not tell
    // ahead), entries are done in turn on the calling thread, and the
    // directory (Entry) grows as they come, with sizes and CRC from their
    // data descriptors. An entry whose sizes follow its data and whose data
    // does not end itself (stored, or a method or cipher that needs the
    // size) fails through OnEntryFailed; the run goes on past it only where
    // a data descriptor that fits its length ends it, else it ends with
    // EFatalUnzipError. Reading stops at the central directory.
    int UnZipStream(TForwardStream& input);

    // Requests honoured at the next check of a running operation.
    void Cancel() { FCancelRequested = true; }
    bool Paused() const { return FPaused; }
    void SetPaused(bool v) { FPaused = v; }
    bool Busy() const { return FBusy; }

    // ---- events ------------------------------------------------------------------
    std::function<void(TUnZipper& Sender, TIncompleteZipMode& IncompleteMode)> OnInCompleteZip;
    std::function<void(TUnZipper& Sender, int NextDisk, std::string& FName)> OnGetNextDisk;
    std::function<void(TUnZipper& Sender, std::string& FName, int PartNum,
                       TSplitPartType SplitType)>
        OnFileNameForSplitPart;
    std::function<void(TUnZipper& Sender, int MessageID, const std::string& Msg1,
                       const std::string& Msg2, int Flags, int& Return)>
        OnHandleMessage;
    std::function<void(TUnZipper& Sender, int NumFiles, std::int64_t TotalBytes, bool& StopNow)>
        OnStartUnZipInfo;
    std::function<void(TUnZipper& Sender, int FileIndex, std::string& FName, bool& Skip)>
        OnStartUnZip;
    std::function<void(TUnZipper& Sender, bool& OverWriteIt, int FileIndex, std::string& FName)>
        OnPromptForOverwrite;
    std::function<void(TUnZipper& Sender, TSkipReason Reason, const std::string& FName,
                       int FileIndex, bool& Retry)>
        OnSkippingFile;
    std::function<void(TUnZipper& Sender, int FileIndex, std::string& NewPassword)> OnBadPassword;
    std::function<void(TUnZipper& Sender, std::uint32_t CalcCRC, std::uint32_t StoredCRC,
                       int FileIndex)>
        OnBadCRC;
    std::function<void(TUnZipper& Sender, int FileIndex, const std::string& FName)> OnEndUnZip;
    // An entry's data is bad for a reason other than its CRC ("size mismatch",
    // zlib's word on corrupt data); the entry fails and the run goes on.
    // Unassigned, OnBadCRC is raised instead.
    std::function<void(TUnZipper& Sender, int FileIndex, const std::string& FName, const std::string& Reason)>
        OnEntryFailed;
    // The entry's local header disagrees with the directory (Text names the
    // fields); the data is still checked against the directory's values.
    std::function<void(TUnZipper& Sender, int FileIndex, const std::string& FName, const std::string& Text)>
        OnEntryWarning;
    std::function<void(TUnZipper& Sender, int FileCount)> OnUnZipComplete;
    std::function<void(TUnZipper& Sender, int Percent)> OnFilePercentDone;
    std::function<void(TUnZipper& Sender, int Percent)> OnTotalPercentDone;
    std::function<void(TUnZipper& Sender, std::uint8_t* Buffer, int Length,
                       const std::string& Password)>
        OnDecrypt;
    // A folder entry was created (or found) at FName.
    std::function<void(TUnZipper& Sender, int FileIndex, const std::string& FName)>
        OnFolderCreated;
    // Published for forms that set it; nothing raises it.
    std::function<void(TUnZipper& Sender)> OnGetNextBuffer;

private:
    void ScanDirectory(TStream* stream);
    bool RebuildFromLocalHeaders(TStream*& stream);
    // The first plausible local header at or after pos; -1 when none.
    std::int64_t FindLocalHeader(TStream& stream, std::int64_t pos);
    // Every local header from here on, one after another, as the directory.
    void ReadLocalHeaders(TStream& stream);
    // The message pump, then the cancel request (and the pause when asked).
    void CheckCancel(bool honourPause);
    void ForgetDirectory();

    struct TFileStamp {
        std::uint32_t DosDateTime = 0;
        std::int64_t Size = -1;
        bool operator==(const TFileStamp&) const = default;
    };
    TFileStamp StampOf(TLFNFileStream& stream) const;

    std::string FZipName;
    std::string FPartBaseName;  // ZipName cut before the first dot of its file name
    std::string FSplitStem;     // ZipName without its last extension
    std::string FSplitLastName; // ZipName as it was set
    TZipSortMode FSortMode = TZipSortMode::ByNone;
    TIncompleteZipMode FIncompleteZipMode = TIncompleteZipMode::izAssumeMulti;
    bool FKeepZipOpen = false;
    bool FDoProcessMessages = true;
    TOEMConvert FOEMConvert = TOEMConvert::oemAlways;
    std::string FOEMCodePage = "CP936";
    TBlockMode FBlockMode = TBlockMode::bmStandard;
    TPartMode FPartMode = TPartMode::pmNone;
    bool FVerifyDiskLabels = true;

    std::string FDestDir;
    std::string FRootDir;
    std::vector<std::string> FFilesList;
    std::vector<std::string> FRelativePathList;
    bool FRecreateDirs = false;
    TUZOverwriteMode FOverwriteMode = TUZOverwriteMode::Prompt;
    bool FDoAll = false;
    bool FRetainAttributes = true;
    bool FReplaceReadOnly = false;
    bool FFlushFilesOnClose = false;
    bool FStartWriteback = false;
    std::string FPassword;
    bool FTestOnly = false;
    bool FCreateLinks = true;
    int FThreads = 0;
    TInflateEngine FInflateEngine = DefaultInflateEngine();

    std::unique_ptr<TLFNFileStream> FArchiveStream;
    std::unique_ptr<TZipDirectory> FEntries;  // in archive order
    // Record of each position when SortMode is not ByNone; empty otherwise.
    std::vector<std::int32_t> FOrder;
    std::int32_t RecordOf(std::int32_t index) const {
        return FOrder.empty() ? index : FOrder[std::size_t(index)];
    }
    bool Selected(std::int32_t index) const { return FEntries->Selected(RecordOf(index)); }
    TEndCentral FEndRecord;
    std::unique_ptr<TZipHeaderInfo> FScratchHeader;
    TFileStamp FArchiveDate;
    bool FRebuilt = false;
    std::int32_t FPartCount = 1;
    std::int32_t FCurrentPart = 0;
    bool FExtracting = false;
    bool FBusy = false;
    // A host may set these from a signal handler or another thread.
    std::atomic<bool> FCancelRequested = false;
    std::atomic<bool> FPaused = false;
    std::int32_t FBufferSize = 8192;
    // Bytes found in front of the archive, added to every local offset.
    std::int64_t FOffsetShift = 0;

    // Extraction state of one run.
    TPlacement FPlace{FDestDir};  // the destination rules of the calling thread
    TEntryDecoder* FDecoder = nullptr;  // of the run under way
    std::unique_ptr<TReadAhead> FInput;  // over FArchiveStream during a run
    std::uint64_t FPartOpens = 0;        // pieces opened so far
    std::uint64_t FInputOpens = 0;

    std::string ChooseFileName(const std::string& value);
    // ZipName opened for reading; the pieces of a byte-split set as one file.
    std::unique_ptr<TLFNFileStream> OpenArchiveFile() const;
    // The end record of the archive, else of the .zfc file beside it (a
    // set's directory kept apart), which is then opened in zfc.
    bool FindEndRecord(TStream& stream, std::unique_ptr<TLFNFileStream>& zfc);
    // Settles pieces and part mode from the end record; the stream the
    // directory is then read from, at its start.
    TStream* SeekCentralDirectory(TStream* stream, bool zfc);
    // IncompleteZipMode (after OnInCompleteZip) decides.
    void AnswerMissingEndRecord(TStream*& stream);
    [[noreturn]] void GiveUpArchive();
    void ReadCentralDirectory(TStream*& stream, TReadAhead& reader, bool zfc);
    // One pass over the central headers; false when the directory lies and
    // is to be given up for the local headers.
    bool ReadCentralHeaders(TStream*& stream, TReadAhead& reader, bool zfc, TZipDirectory& read);
    void AddToRebuiltEntry(const TZipHeaderInfo& header);
    void FindShiftedDirectory(TStream& stream);
    void LoadEntryComment(TZipHeaderInfo& header, TStream& stream);
    // The comment of the central header at pos (the stream stays where it is).
    static std::string ReadEntryComment(std::int64_t pos, TStream& stream);
    void LoadArchiveComment(TStream& stream);
    // After a comment is read: the stream goes back to pos, a one-file
    // archive is closed again.
    void RestoreArchive(std::int64_t pos);

    // Extraction (UnZipperExtract.cpp).
    int RunExtraction();
    void ConnectDecoder(TEntryDecoder& decoder);
    // Marks the entries FilesList or DoAll choose; how many, and their bytes.
    std::int32_t SelectEntries(TEntryDecoder& decoder);
    bool EntryChosen(bool isFolder, std::string_view storedName, const std::vector<std::string>& lowerPatterns) const;
    void ExtractSelected(TEntryDecoder& decoder);
    void ExtractEntry(std::int32_t fileIndex, TEntryDecoder& decoder);
    // The steps of ExtractEntry; h is the entry under way (a copy in
    // FScratchHeader).
    void SeekEntryData(std::int32_t fileIndex, const TZipHeaderInfo& entry);
    std::int32_t FWarnedEntry = -1;  // whose local header was reported, once
    // The rest of a file entry once OnStartUnZip has let it through as fname.
    void ExtractFile(std::int32_t fileIndex, const TZipHeaderInfo& h, TEntryDecoder& decoder, std::string fname);
    void ExtractFileAs(std::int32_t fileIndex, const TZipHeaderInfo& h, TEntryDecoder& decoder, std::string fname);
    static void StampOutput(TLFNFileStream& out, const TZipHeaderInfo& entry, bool retainAttributes,
                            bool startWriteback);
    // Reads the entry's local header at in and leaves in at its data.
    // With disagreement: the fields where the local header disagrees with
    // the directory ("" when it agrees).
    static TLocalHeaderRec SkipLocalHeader(TStream& in, const TZipHeaderInfo& entry,
                                           std::string* disagreement = nullptr);
    static std::string LocalDisagreement(const TLocalHeaderRec& local, const std::vector<std::uint8_t>& nameAndExtra,
                                         const TZipHeaderInfo& entry);
    static TEntryParams DecodeParams(const TZipHeaderInfo& entry);
    // Why an encrypted entry cannot even be tried, if it cannot.
    static std::optional<TSkipReason> CipherProblem(const TZipHeaderInfo& entry);
    std::string BuildDestFolder(const TZipHeaderInfo& entry) const;
    // BuildDestFolder and the file name, without a drive ("C:e5.txt").
    std::string BuildDestName(const TZipHeaderInfo& entry) const;
    void StripRootDir(std::string& folder) const;
    void SkipEntry(const TZipHeaderInfo& entry);
    void SkipFile(const TZipHeaderInfo& h, TSkipReason reason, const std::string& name, std::int32_t fileIndex);
    // Why the entry cannot be decrypted, if it cannot.
    std::optional<TSkipReason> CheckPassword(std::int32_t fileIndex, const TZipHeaderInfo& h,
                                             TEntryDecoder& decoder);
    bool MayOverwrite(std::int32_t fileIndex, const TZipHeaderInfo& h, std::string& fname);
    TStream& ArchiveInput();

    // Placing entries in the destination (UnZipperPlace.cpp): never through
    // what already stands there.
    // Makes folder ready for an entry's output; below DestDir no part of it
    // may be a link.
    TFolderState EnsureFolder(const std::string& folder);
    // The folder entry h; false when it is skipped.
    bool PlaceFolderEntry(std::int32_t fileIndex, const TZipHeaderInfo& h);
    // The output of entry h: fname itself when nothing
    // stands there, else a new file beside it (writeName) that replaces it
    // once verified. Null after the entry was skipped.
    std::unique_ptr<TOutputFile> CreateOutput(std::int32_t fileIndex, const TZipHeaderInfo& h,
                                              const std::string& fname);
    // Folders made for the entry under way (kept across a retry of it), and
    // those of failed entries to remove once the workers are done.
    std::vector<std::string> FEntryFolders;
    bool FKeepEntryFolders = false;
    std::vector<std::string> FLeftFolders;
    bool FDestWasEmpty = false;  // when the run began
    // An entry failed: the folders made for it go, when empty.
    void DropEntryFolders();
    void RemoveLeftFolders();
    // Decodes an entry from in into out (null: only checked). false with
    // failure set when its data is bad in a way the CRC does not tell; errors
    // that end the run pass.
    static bool DecodeChecked(TEntryDecoder& decoder, const TEntryParams& params, TStream& in, TStream* out,
                              std::string& failure);
    // DecodeChecked into a file, then flushed; a failed write ends as
    // ECantWriteUCF naming fname and the reason. behind: large entries are
    // stored by a thread of their own while the next block decodes.
    static bool DecodeToFile(TEntryDecoder& decoder, const TEntryParams& params, TStream& in, TLFNFileStream* out,
                             bool behind, const std::string& fname, std::string& failure);
    // Decodes entry h into out (null: only checked).
    bool DecodeInto(const TZipHeaderInfo& h, TEntryDecoder& decoder, TStream* out, std::string& failure);
    // The verdict on an entry that did not verify.
    void ReportFailedEntry(std::int32_t fileIndex, const TZipHeaderInfo& h,
                           TEntryDecoder& decoder, const std::string& fname,
                           const std::string& failure);
    // The verdict on an unencrypted entry whose data is damaged.
    void ReportDamagedEntry(std::int32_t fileIndex, const TZipHeaderInfo& h,
                            const std::string& fname, const std::string& failure,
                            std::uint32_t crc, bool methodKnown);
    // A file entry (or, when testing, any entry), after the overwrite rule
    // allowed it.
    void WriteFileEntry(std::int32_t fileIndex, const TZipHeaderInfo& h,
                        TEntryDecoder& decoder, const std::string& fname);
    // DecodeInto, and on an error that ends the run no output left behind;
    // a failed write names the file and the reason.
    bool DecodeOutput(const TZipHeaderInfo& h, TEntryDecoder& decoder, std::unique_ptr<TOutputFile>& out,
                      const std::string& fname, std::string& failure);
    // A symbolic link entry, after the overwrite rule allowed it.
    void PlaceLinkEntry(std::int32_t fileIndex, const TZipHeaderInfo& h,
                        TEntryDecoder& decoder, const std::string& fname);
    // Folders take their entries' dates once everything in them is written.
    void DateFolders();

    // Reading a stream (UnZipperStream.cpp).
    struct TStreamEntry;
    TStream* FStreamInput = nullptr;  // the archive while a stream is read
    void StreamEntries(TForwardStream& in, TEntryDecoder& decoder);
    // The chosen entry e, through ExtractEntry.
    void StreamEntry(TForwardStream& in, TEntryDecoder& decoder, TStreamEntry& e);
    // The decoder reached the end of e's data (having read unused bytes past it).
    void EndData(TForwardStream& in, TEntryDecoder& decoder, TStreamEntry& e, std::int64_t unused);
    // The data descriptor at in's position: the entry takes its values.
    // Whether they fit the data; none when it is not there whole.
    std::optional<bool> ReadDescriptor(TForwardStream& in, const TStreamEntry& e, std::int64_t compressed,
                                       std::int64_t uncompressed);
    // Goes past an entry that was not read to its end.
    void PassEntry(TForwardStream& in, TEntryDecoder& decoder, TStreamEntry& e);
    bool FindDescriptor(TForwardStream& in, TStreamEntry& e);
    // The next piece of e's plain stored data, up to the descriptor that ends it.
    std::int32_t StoredUntilDescriptor(TForwardStream& in, TStreamEntry& e, std::uint8_t* buffer, std::int32_t max);

    // Several threads (UnZipperParallel.cpp).
public:
    struct TParallelRun;  // shared between the calling thread and the workers
private:
    struct TParallelWorker;
    int ThreadsToUse() const;
    // The entries workers may take; false when this run stays sequential.
    bool PlanParallel(std::vector<std::int32_t>& jobs) const;
    void ExtractSelectedParallel(TEntryDecoder& decoder, std::vector<std::int32_t> jobs, int threads);
    void ReportJob(TParallelRun& run, std::size_t p, TEntryDecoder& decoder);
    // Raises what the worker of job p records, until it is done
    // (ParallelReplay.cpp).
    void ReplayJob(TParallelRun& run, std::size_t p, TEntryDecoder& decoder);
    void AnswerWorker(TParallelRun& run, std::size_t p, std::size_t question);
    void NoteNeededFolder(const std::string& folder);
    TParallelRun* FParallel = nullptr;
    // Entries from this size on are written behind on runs of several threads.
    static constexpr std::int64_t WriteBehindFrom = 8 << 20;
    bool FWriteBehind = false;
};
