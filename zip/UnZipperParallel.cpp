// Extraction on several threads. Workers read, decode, check and write file
// entries a bounded distance ahead of the calling thread; the calling thread
// raises every event itself, entry by entry in archive order, by replaying
// what each worker recorded (progress blocks, checkpoints, questions) at the
// points where the sequential run raises them. So events, results and the
// tree are those of the sequential run.
//
// A worker only ever makes new files and new folders, so its work can be
// undone: a name that is taken (an overwrite to decide, a question to ask, a
// link in the way) is left to the calling thread, which takes that entry the
// sequential way when it gets there while the workers go on. Encrypted
// entries stay on the calling thread too (the password and its questions
// belong to the run), and so do link entries (what they make decides where
// later entries may go). When the run ends early (an error, a cancel) or an
// OnStartUnZip handler renames or skips a file the workers already wrote, the
// work done ahead is removed, new folders included, and the run goes on
// sequentially. Which thread owns which state: ParallelRun.h; the replay:
// ParallelReplay.cpp.

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>
#include <unordered_set>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "MemoryBudget.h"
#include "ParallelRun.h"
#include "Platform.h"
#include "ReadAhead.h"

namespace {

// A worker takes a run of entries of one folder at a time: files made in one
// folder from several threads queue on the folder's lock in the kernel.
constexpr std::size_t GroupEntries = 64;
constexpr std::int64_t GroupBytes = 4 << 20;
// Entries in flight per worker beyond the one the calling thread reports:
// bounds the work to undo and the records kept.
constexpr std::size_t WindowPerWorker = 2 * GroupEntries;
// Average entry size from which testing goes on several threads.
constexpr std::int64_t TestOnlyParallelFrom = 8 * 1024;

// Thrown inside a worker when the run stops under it.
struct TAbandoned {};

using TRun = TUnZipper::TParallelRun;
using TJobEnd = TRun::TJobEnd;
using TMarkKind = TRun::TMarkKind;

}  // namespace

// ---- the worker side ------------------------------------------------------------

struct TUnZipper::TParallelWorker {
    TRun& Run;
    std::unique_ptr<TFileReader> Archive;
    std::unique_ptr<TReadAhead> Input;
    TEntryDecoder Decoder;
    TPlacement Place{Run.DestDir};
    // The job under way and its slot.
    std::size_t Job = SIZE_MAX;
    TRun::TSlot* Slot = nullptr;
    int PendingPercent = 0;
    // Marks not handed over yet: only the entry being reported needs them live.
    std::vector<TRun::TMark> Local;

    explicit TParallelWorker(TRun& run) : Run(run) {
        Place.SetNothingBelow(run.DestWasEmpty);
        Decoder.InflateEngine = run.Engine;
        Decoder.MemoryBudget = run.Memory;
        Decoder.OnCheckpoint = [this] { Checkpoint(); };
        Decoder.OnFilePercentDone = [this](int p) { PendingPercent = p; };
        // Each block's size, for the total the calling thread keeps.
        Decoder.OnTotalPercentDone = [this](int) {
            const auto count = static_cast<std::int32_t>(Decoder.TotalDone);
            Decoder.TotalDone = 0;
            Push({TMarkKind::mkBlock, PendingPercent, count});
        };
        Decoder.OnQueryUser = [this](int id, const std::string& text, const std::string& caption,
                                     int buttons) { return Ask(id, text, caption, buttons); };
    }

    void Push(const TRun::TMark& mark) EXCLUDES(Run.Lock) {
        Local.push_back(mark);
        if (Job != Run.Head) return;
        TLock guard(Run.Lock);
        HandOver();
        Run.Progress.notify_all();
    }
    void HandOver() REQUIRES(Run.Lock) {
        std::vector<TRun::TMark>& marks = Run.RecordOf(Job).Marks;
        marks.insert(marks.end(), Local.begin(), Local.end());
        Local.clear();
    }

    void Checkpoint() EXCLUDES(Run.Lock) {
        Push({TMarkKind::mkCheckpoint});
        // The calling thread acts on a cancel at this very point of the entry.
        if (*Run.Paused && !*Run.Cancel && !Run.Stop) WaitWhilePaused();
        if (*Run.Cancel || Run.Stop) throw TAbandoned{};
    }
    void WaitWhilePaused() EXCLUDES(Run.Lock) {
        TLock guard(Run.Lock);
        // A stop wakes the wait; a pause or a cancel may be set from a signal
        // handler, which cannot, so those flags are looked at now and then.
        while (*Run.Paused && !*Run.Cancel && !Run.Stop) guard.WaitFor(Run.WorkReady, std::chrono::milliseconds(20));
    }

    // A question waits for the calling thread, which asks it in turn.
    int Ask(int id, const std::string& text, const std::string& caption, int buttons) EXCLUDES(Run.Lock) {
        TLock guard(Run.Lock);
        std::vector<TRun::TQuestion>& questions = Run.RecordOf(Job).Questions;
        questions.push_back({id, text, caption, buttons});
        const std::size_t at = questions.size() - 1;
        Local.push_back({TMarkKind::mkQuestion});
        HandOver();
        Run.Progress.notify_all();
        while (!questions[at].Answered && !Run.Stop) guard.Wait(Run.WorkReady);
        if (!questions[at].Answered) throw TAbandoned{};
        return questions[at].Answer;
    }

    // false when a part is a link, a file or cannot be made: decided in turn.
    bool MakeFolder(const std::string& folder) {
        return Place.EnsureFolder(folder, &Slot->Outcome.Folders) == TFolderState::fsReady;
    }

    TStream& OpenInput() {
        if (!Archive) {
            Archive = std::make_unique<TFileReader>(*Run.Archive);
            Input = std::make_unique<TReadAhead>(Archive.get());
        }
        return *Input;
    }

    // The group of jobs this worker takes next: [job, end); false when the
    // run stops.
    bool TakeGroup(std::size_t& job, std::size_t& end) EXCLUDES(Run.Lock);
    void Do(const TRun::TJob& job, TRun::TOutcome& outcome);
    void Loop();
};

void TUnZipper::TParallelWorker::Do(const TRun::TJob& job, TRun::TOutcome& outcome) {
    const TZipHeaderInfo& h = *job.Entry;
    try {
        SkipLocalHeader(OpenInput(), h);
    } catch (const Exception&) {
        outcome.End = TJobEnd::jeParked;  // the calling thread meets the same fault in turn
        return;
    }
    // Unplaced, the output leaves nothing: no file takes the name before it is verified.
    std::unique_ptr<TOutputFile> out;
    if (!Run.TestOnly) {
        if (!MakeFolder(FolderOf(job.FName))) {
            outcome.End = TJobEnd::jeParked;
            return;
        }
        // Never over anything at the name, a dangling link included; the
        // plan gave no other entry this name.
        out = Place.CreateNewOutput(job.FName, Run.FlushFiles, Run.BufferSize);
        if (!out) {
            outcome.End = TJobEnd::jeParked;  // taken or refused: decided in turn
            return;
        }
    }
    auto discard = [&] { out.reset(); };
    bool decoded = true;
    try {
        decoded = DecodeToFile(Decoder, DecodeParams(h), *Input, out ? &out->Stream() : nullptr, false, job.FName,
                               outcome.Failure);
    } catch (const TAbandoned&) {
        discard();
        outcome.End = TJobEnd::jeAbandoned;
        return;
    } catch (const EOverBudget&) {
        discard();
        outcome.End = TJobEnd::jeParked;
        return;
    } catch (...) {
        discard();
        outcome.Error = std::current_exception();
        outcome.End = TJobEnd::jeError;
        return;
    }
    outcome.Crc = Decoder.Crc();
    outcome.MethodKnown = Decoder.MethodKnown();
    const bool verified = decoded && Decoder.EntryVerified(h.FCRC32);
    if (verified && out) {
        StampOutput(out->Stream(), h, Run.RetainAttributes, Run.StartWriteback);
        outcome.FileMade = out->Place();  // false: the name was taken meanwhile
    }
    out.reset();
    outcome.End = verified ? TJobEnd::jeVerified : TJobEnd::jeFailed;
}

bool TUnZipper::TParallelWorker::TakeGroup(std::size_t& job, std::size_t& end) {
    TLock guard(Run.Lock);
    while (!Run.Stop && Run.Next >= Run.Released) guard.Wait(Run.WorkReady);
    if (Run.Stop) return false;
    job = end = Run.Next;
    const std::string folder = FolderOf(Run.SlotOf(job).Job.FName);
    std::int64_t bytes = 0;
    while (end < Run.Released && end - job < GroupEntries && bytes < GroupBytes &&
           FolderOf(Run.SlotOf(end).Job.FName) == folder) {
        bytes += Run.SlotOf(end).Job.Entry->UncompressedSize();
        ++end;
    }
    Run.Next = end;
    return true;
}

void TUnZipper::TParallelWorker::Loop() {
    std::size_t job = 0, end = 0;  // the group taken
    for (;;) {
        if (job == end && !TakeGroup(job, end)) return;
        if (Run.Stop) return;
        // The group's slots are this worker's until it marks them done.
        Job = job++;
        Slot = &Run.SlotOf(Job);
        TRun::TOutcome& outcome = Slot->Outcome;
        try {
            Do(Slot->Job, outcome);
        } catch (...) {
            // Out of memory and the like: reported in turn, like a decoding error.
            if (outcome.FileMade) Platform::DeleteFile(Slot->Job.FName);
            outcome.FileMade = false;
            outcome.Error = std::current_exception();
            outcome.End = TJobEnd::jeError;
        }
        TLock guard(Run.Lock);
        HandOver();
        Run.RecordOf(Job).Done = true;
        if (Job == Run.Head) Run.Progress.notify_all();
    }
}

// ---- the calling thread's side ----------------------------------------------------

int TUnZipper::ThreadsToUse() const {
    if (FThreads > 0) return FThreads;
    return std::clamp(Platform::UsableProcessors(), 1, DefaultThreadCap);
}

void TUnZipper::NoteNeededFolder(const std::string& folder) {
    if (!FParallel || FTestOnly) return;
    const std::string top = WithoutTrailingBackslash(FDestDir);
    for (std::string f = folder; !f.empty() && f != top && FParallel->Needed.insert(f).second;)
        f = FolderOf(f);
}

bool TUnZipper::PlanParallel(std::vector<std::int32_t>& jobs) const {
    // A spanned archive asks for its disks in order.
    if (FEndRecord.ThisDisk() != 0) return false;
    // File names are held as 64-bit hashes of their keys (a directory of
    // many files would otherwise be held twice): names that share a hash
    // count as one, which only sends an entry the sequential way.
    // Each file's key, and its index (negated, ~index, when taken in turn).
    std::vector<std::uint64_t> keys;
    std::vector<std::int32_t> files;
    std::unordered_set<std::string> folders;
    bool clash = false;
    std::unique_ptr<TZipHeaderInfo> entry = NewHeader();
    for (std::int32_t i = 0; i < EntryCount(); ++i) {
        if (!Selected(i)) continue;
        if (FTestOnly) {
            // A test needs no names: the record tells all that decides.
            const std::int32_t r = RecordOf(i);
            const std::string_view name = FEntries->StoredName(r);
            const std::string_view file = name.substr(name.rfind('\\') + 1);
            if (!FEntries->IsFolder(r) && file != "." && file != ".." && !(FEntries->Rec(r).GeneralFlags & FlagEncrypted))
                jobs.push_back(i);
            continue;
        }
        GetEntry(i, *entry);
        const TZipHeaderInfo* h = entry.get();
        if (h->IsFolder()) {
            if (!FTestOnly) folders.insert(Platform::NameKey(WithoutTrailingBackslash(BuildDestFolder(*h))));
            continue;
        }
        if (h->FileName() == "." || h->FileName() == "..") continue;
        // Taken in turn, but what they make decides for entries of their
        // name or below it.
        const bool inTurn = h->Encrypted() || h->IsSymlink();
        const std::string fname = BuildDestName(*h);
        // A second entry of the same name meets the first one's file: in turn.
        // So do names the file system refuses, or may take for another name
        // (on Windows a short alias, or the same name in another case).
        const std::string key = Platform::NameKey(fname);
        if (key.empty() || !NameProblemBelow(FDestDir, fname).empty()) {
            clash = true;
            continue;
        }
        keys.push_back(std::hash<std::string>()(key));
        files.push_back(inTurn ? ~i : i);
        for (std::string f = FolderOf(key); !f.empty() && folders.insert(f).second;)
            f = FolderOf(f);
    }
    if (!FTestOnly) {
        // Of the entries of one name, the first may go ahead.
        std::vector<std::uint32_t> byKey(files.size());
        std::iota(byKey.begin(), byKey.end(), 0u);
        std::stable_sort(byKey.begin(), byKey.end(), [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
        for (std::size_t k = 1; k < byKey.size(); ++k)
            if (keys[byKey[k]] == keys[byKey[k - 1]] && files[byKey[k]] >= 0) files[byKey[k]] = ~files[byKey[k]];
        byKey = {};
        // A file where another entry needs a folder depends on who comes first.
        std::unordered_set<std::uint64_t> folderKeys;
        for (const std::string& f : folders) folderKeys.insert(std::hash<std::string>()(f));
        for (std::size_t k = 0; k < files.size(); ++k) {
            if (folderKeys.count(keys[k])) clash = true;
            if (files[k] >= 0) jobs.push_back(files[k]);
        }
    }
    if (clash || jobs.size() < 2) return false;
    // Testing tiny entries costs less than handing them over: 100,000 entries
    // of 100 bytes took 0.15 s on one thread, 0.24 s on fifteen.
    if (FTestOnly) {
        std::int64_t bytes = 0;
        for (std::int32_t i : jobs) bytes += std::min<std::int64_t>(FEntries->UncompressedSize(RecordOf(i)), 1 << 30);
        if (bytes / std::int64_t(jobs.size()) < TestOnlyParallelFrom) return false;
    }
    return true;
}

void TUnZipper::TParallelRun::StopWorkers() {
    {
        TLock guard(Lock);
        Stop = true;
    }
    WorkReady.notify_all();
    for (std::thread& t : Workers)
        if (t.joinable()) t.join();
    Workers.clear();
}

void TUnZipper::TParallelRun::UndoFrom(std::size_t from) {
    StopWorkers();
    std::vector<std::string> folders;
    for (TSlot& s : Slots) {
        if (s.Job.Index == SIZE_MAX || s.Job.Index < from) continue;
        if (s.Outcome.FileMade) Platform::DeleteFile(s.Job.FName);
        s.Outcome.FileMade = false;
        folders.insert(folders.end(), s.Outcome.Folders.begin(), s.Outcome.Folders.end());
        s.Outcome.Folders.clear();
    }
    // Deepest first; a folder that holds anything stays.
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& f : folders)
        if (!Needed.count(f)) Platform::RemoveDir(f);
    Jobs.resize(std::min(Jobs.size(), from));
}

void TUnZipper::TParallelRun::Release(const TUnZipper& zip) {
    // Half a window at a time, so that workers are not woken for every entry.
    // Only the calling thread moves Released and Head.
    if (HandedOut < Jobs.size() && HandedOut > Head + Window / 2) return;
    // Names come from the calling thread: handlers may change settings.
    TLock guard(Lock);
    const std::size_t before = Released;
    while (Released < Jobs.size() && Released < Head + Window) {
        TSlot& s = SlotOf(Released);
        s.Job.Index = Released;
        s.Outcome.Reset();
        RecordOf(Released).Reset();
        if (!s.Job.Entry) s.Job.Entry = zip.NewHeader();
        zip.GetEntry(Jobs[Released], *s.Job.Entry);
        const TZipHeaderInfo& h = *s.Job.Entry;
        s.Job.FName = TestOnly ? h.StoredName() : zip.BuildDestName(h);
        ++Released;
    }
    HandedOut = Released;
    if (Released != before) WorkReady.notify_all();
}

void TUnZipper::ExtractSelectedParallel(TEntryDecoder& decoder, std::vector<std::int32_t> jobs,
                                        int threads) {
    TParallelRun run;
    run.Archive = &FArchiveStream->File();
    run.DestDir = FDestDir;
    run.DestWasEmpty = FDestWasEmpty;
    run.TestOnly = FTestOnly;
    run.RetainAttributes = FRetainAttributes;
    run.FlushFiles = FFlushFilesOnClose;
    run.StartWriteback = FStartWriteback;
    run.BufferSize = FBufferSize;
    run.Engine = FInflateEngine;
    // Only the workers take from it: the calling thread decodes what did not
    // fit, one entry after another.
    TMemoryBudget memory(TMemoryBudget::ForThisMachine());
    run.Memory = &memory;
    run.Cancel = &FCancelRequested;
    run.Paused = &FPaused;
    run.Jobs = std::move(jobs);
    const std::size_t workers = std::min<std::size_t>(std::size_t(threads), run.Jobs.size());
    run.Window = workers * WindowPerWorker;
    run.Slots.resize(run.Window);
    {
        TLock guard(run.Lock);
        run.Records.resize(run.Window);
    }
    std::vector<std::unique_ptr<TParallelWorker>> pool;
    for (std::size_t k = 0; k < workers; ++k) pool.push_back(std::make_unique<TParallelWorker>(run));
    FParallel = &run;
    // Workers end before their state does.
    struct TDone {
        TUnZipper& Self;
        TParallelRun& Run;
        ~TDone() {
            Run.StopWorkers();
            Self.FParallel = nullptr;
        }
    } done{*this, run};

    run.Release(*this);
    for (auto& w : pool) run.Workers.emplace_back([w = w.get()] { w->Loop(); });

    std::size_t p = 0;  // the next job to report
    try {
        for (std::int32_t i = 0; i < EntryCount(); ++i) {
            if (!Selected(i)) continue;
            if (p < run.Jobs.size() && run.Jobs[p] == i) {
                ReportJob(run, p, decoder);
                run.Head = ++p;
                run.Release(*this);
                continue;
            }
            do {
                ExtractEntry(i, decoder);
            } while (decoder.RetryEntry);
        }
    } catch (...) {
        run.UndoFrom(p);
        throw;
    }
}

void TUnZipper::ReportJob(TParallelRun& run, std::size_t p, TEntryDecoder& decoder) {
    const std::int32_t fileIndex = run.Jobs[p];
    decoder.RetryEntry = false;
    TZipHeaderInfo& h = *FScratchHeader;
    GetEntry(fileIndex, h);
    SeekEntryData(fileIndex, h);
    TParallelRun::TSlot& s = run.SlotOf(p);
    std::string fname = FTestOnly ? h.StoredName() : BuildDestName(h);
    bool skipIt = false;
    if (OnStartUnZip) OnStartUnZip(*this, fileIndex, fname, skipIt);
    if (skipIt || fname != s.Job.FName) {
        // The work done ahead was for another name: take this entry and the
        // rest in turn.
        run.UndoFrom(p);
        if (skipIt) return;
        ExtractFile(fileIndex, h, decoder, fname);
        while (decoder.RetryEntry) ExtractEntry(fileIndex, decoder);
        return;
    }
    NoteNeededFolder(FolderOf(fname));
    ReplayJob(run, p, decoder);

    TParallelRun::TOutcome& outcome = s.Outcome;
    switch (outcome.End) {
    case TJobEnd::jeParked:
        // What the worker made is the entry's, should it fail in turn.
        FEntryFolders = outcome.Folders;
        FKeepEntryFolders = true;
        ExtractFile(fileIndex, h, decoder, fname);
        while (decoder.RetryEntry) ExtractEntry(fileIndex, decoder);
        return;
    case TJobEnd::jeVerified:
        if (!FTestOnly && !outcome.FileMade) {
            FLeftFolders.insert(FLeftFolders.end(), outcome.Folders.begin(), outcome.Folders.end());
            SkipFile(h, TSkipReason::srCreateError, fname, fileIndex);
            return;
        }
        outcome.FileMade = false;  // kept whatever follows
        if (OnEndUnZip) OnEndUnZip(*this, fileIndex, fname);
        ++decoder.ExtractedCount;
        return;
    case TJobEnd::jeFailed: {
        // The file was never placed; the folders made for it go at the end.
        FLeftFolders.insert(FLeftFolders.end(), outcome.Folders.begin(), outcome.Folders.end());
        ReportDamagedEntry(fileIndex, h, fname, outcome.Failure, outcome.Crc, outcome.MethodKnown);
        return;
    }
    case TJobEnd::jeError: std::rethrow_exception(outcome.Error);
    case TJobEnd::jeAbandoned: break;
    }
    // A worker stops at a checkpoint only for a cancel.
    FCancelRequested = false;
    throw EUserCanceled("User Aborted Operation");
}
