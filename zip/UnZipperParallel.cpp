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
// sequentially.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "Platform.h"
#include "ReadAhead.h"
#include "UnZipper.h"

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

enum class TMarkKind : std::uint8_t { mkCheckpoint, mkBlock, mkQuestion };

// One thing the sequential run would have done at this point of an entry.
struct TMark {
    TMarkKind Kind;
    int FilePercent = 0;     // mkBlock
    std::int32_t Count = 0;  // mkBlock: bytes written
};

struct TQuestion {
    int Id = 0;
    std::string Text;
    std::string Caption;
    int Buttons = 0;
    int Answer = 0;
    bool Answered = false;
};

enum class TJobEnd : std::uint8_t { jeVerified, jeFailed, jeError, jeParked, jeAbandoned };

}  // namespace

struct TUnZipper::TParallelRun {
    struct TSlot {
        std::size_t Job = SIZE_MAX;  // position in Jobs
        bool Done = false;
        std::unique_ptr<TZipHeaderInfo> Entry;
        std::string FName;
        std::vector<TMark> Marks;
        std::vector<TQuestion> Questions;  // one per mkQuestion, in order
        TJobEnd End = TJobEnd::jeParked;
        std::uint32_t Crc = 0;
        bool MethodKnown = true;
        std::string Failure;  // jeFailed: the reason the CRC does not tell
        std::exception_ptr Error;
        bool FileMade = false;
        std::vector<std::string> Folders;  // made by this job

        void Reset(std::size_t job) {
            Job = job;
            Done = false;
            Marks.clear();
            Questions.clear();
            End = TJobEnd::jeParked;
            Crc = 0;
            MethodKnown = true;
            Failure.clear();
            Error = nullptr;
            FileMade = false;
            Folders.clear();
        }
    };

    // Settings copied at the start: workers read nothing of the component.
    TFileStream* Archive = nullptr;  // read by workers at offsets of their own
    std::string DestDir;
    bool TestOnly = false;
    bool RetainAttributes = true;
    bool FlushFiles = false;
    bool StartWriteback = false;
    std::int32_t BufferSize = 8192;
    TInflateEngine Engine = TInflateEngine::ieZlib;
    std::atomic<bool>* Cancel = nullptr;
    std::atomic<bool>* Paused = nullptr;

    std::vector<std::int32_t> Jobs;  // entry indexes, in archive order
    std::vector<TSlot> Slots;        // a ring over Jobs
    std::size_t Window = 0;

    std::mutex Lock;
    std::condition_variable WorkReady;  // to workers
    std::condition_variable Progress;   // to the calling thread
    std::size_t Released = 0;  // jobs handed to the ring so far
    std::size_t Next = 0;      // the next job a worker takes
    // The job the calling thread reports; workers read it between locks to
    // tell whether anyone waits for their progress.
    std::atomic<std::size_t> Head = 0;
    std::atomic<bool> Stop = false;  // read by workers between locks
    std::vector<std::thread> Workers;

    // Folders the sequential run would have made, so undoing keeps them.
    std::unordered_set<std::string> Needed;

    TSlot& SlotOf(std::size_t job) { return Slots[job % Window]; }
    // Hands the jobs of the window to the workers.
    void Release(const TUnZipper& zip);
    void StopWorkers();
    // Removes what the workers did from job `from` on and keeps the rest of
    // the run from them.
    void UndoFrom(std::size_t from);
};

// ---- the worker side ------------------------------------------------------------

struct TUnZipper::TParallelWorker {
    TUnZipper::TParallelRun& Run;
    std::unique_ptr<TFileReader> Archive;
    std::unique_ptr<TReadAhead> Input;
    TEntryDecoder Decoder;
    std::string KnownFolder;
    TUnZipper::TParallelRun::TSlot* Slot = nullptr;
    int PendingPercent = 0;
    // Marks not handed over yet: only the entry being reported needs them live.
    std::vector<TMark> Local;

    explicit TParallelWorker(TUnZipper::TParallelRun& run) : Run(run) {
        Decoder.InflateEngine = run.Engine;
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

    void Push(const TMark& mark) {
        Local.push_back(mark);
        if (Slot->Job != Run.Head) return;
        std::lock_guard<std::mutex> guard(Run.Lock);
        HandOver();
        Run.Progress.notify_all();
    }
    // Under the lock.
    void HandOver() {
        Slot->Marks.insert(Slot->Marks.end(), Local.begin(), Local.end());
        Local.clear();
    }

    void Checkpoint() {
        Push({TMarkKind::mkCheckpoint});
        // The calling thread acts on a cancel at this very point of the entry.
        while (*Run.Paused && !*Run.Cancel && !Run.Stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (*Run.Cancel || Run.Stop) throw TAbandoned{};
    }

    // A question waits for the calling thread, which asks it in turn.
    int Ask(int id, const std::string& text, const std::string& caption, int buttons) {
        std::unique_lock<std::mutex> guard(Run.Lock);
        Slot->Questions.push_back({id, text, caption, buttons});
        const std::size_t at = Slot->Questions.size() - 1;
        Local.push_back({TMarkKind::mkQuestion});
        HandOver();
        Run.Progress.notify_all();
        Run.WorkReady.wait(guard, [&] { return Slot->Questions[at].Answered || Run.Stop; });
        if (!Slot->Questions[at].Answered) throw TAbandoned{};
        return Slot->Questions[at].Answer;
    }

    // false when a part is a link, a file or cannot be made: decided in turn.
    bool MakeFolder(const std::string& folder) {
        if (folder.empty() || folder == KnownFolder || folder == Run.DestDir) return true;
        if (PrepareFolder(CheckedBase(Run.DestDir, KnownFolder, folder), folder, &Slot->Folders) !=
            TFolderState::fsReady)
            return false;
        KnownFolder = folder;
        return true;
    }

    TStream& OpenInput() {
        if (!Archive) {
            Archive = std::make_unique<TFileReader>(*Run.Archive);
            Input = std::make_unique<TReadAhead>(Archive.get());
        }
        return *Input;
    }

    void Do(TUnZipper::TParallelRun::TSlot& slot);
    void Loop();
};

void TUnZipper::TParallelWorker::Do(TUnZipper::TParallelRun::TSlot& slot) {
    Slot = &slot;
    const TZipHeaderInfo& h = *slot.Entry;
    try {
        SkipLocalHeader(OpenInput(), h);
    } catch (const Exception&) {
        slot.End = TJobEnd::jeParked;  // the calling thread meets the same fault in turn
        return;
    }
    std::unique_ptr<TLFNFileStream> out;
    if (!Run.TestOnly) {
        if (!MakeFolder(FolderOf(slot.FName))) {
            slot.End = TJobEnd::jeParked;
            return;
        }
        try {
            // Never through anything at the name, a dangling link included.
            out = std::make_unique<TLFNFileStream>(slot.FName, omCreateNew, Run.FlushFiles, Run.BufferSize);
        } catch (const Exception&) {
            slot.End = TJobEnd::jeParked;  // taken or refused: decided in turn
            return;
        }
        slot.FileMade = true;
    }
    auto discard = [&] {
        out.reset();
        if (slot.FileMade) Platform::DeleteFile(slot.FName);
        slot.FileMade = false;
    };
    bool decoded = true;
    try {
        decoded = DecodeToFile(Decoder, DecodeParams(h), *Input, out.get(), false, slot.FName, slot.Failure);
    } catch (const TAbandoned&) {
        discard();
        slot.End = TJobEnd::jeAbandoned;
        return;
    } catch (...) {
        discard();
        slot.Error = std::current_exception();
        slot.End = TJobEnd::jeError;
        return;
    }
    slot.Crc = Decoder.Crc();
    slot.MethodKnown = Decoder.MethodKnown();
    const bool verified = decoded && Decoder.EntryVerified(h.FCRC32);
    if (verified && out) StampOutput(*out, h, Run.RetainAttributes, Run.StartWriteback);
    out.reset();
    slot.End = verified ? TJobEnd::jeVerified : TJobEnd::jeFailed;
}

void TUnZipper::TParallelWorker::Loop() {
    std::size_t job = 0, end = 0;  // the group taken
    for (;;) {
        if (job == end) {
            std::unique_lock<std::mutex> guard(Run.Lock);
            Run.WorkReady.wait(guard, [&] { return Run.Stop || Run.Next < Run.Released; });
            if (Run.Stop) return;
            job = end = Run.Next;
            const std::string folder = FolderOf(Run.SlotOf(job).FName);
            std::int64_t bytes = 0;
            while (end < Run.Released && end - job < GroupEntries && bytes < GroupBytes &&
                   FolderOf(Run.SlotOf(end).FName) == folder) {
                bytes += Run.SlotOf(end).Entry->UncompressedSize();
                ++end;
            }
            Run.Next = end;
        }
        if (Run.Stop) return;
        // The group's slots are this worker's until it marks them done.
        TUnZipper::TParallelRun::TSlot& slot = Run.SlotOf(job++);
        try {
            Do(slot);
        } catch (...) {
            // Out of memory and the like: reported in turn, like a decoding error.
            if (slot.FileMade) Platform::DeleteFile(slot.FName);
            slot.FileMade = false;
            slot.Error = std::current_exception();
            slot.End = TJobEnd::jeError;
        }
        std::lock_guard<std::mutex> guard(Run.Lock);
        HandOver();
        slot.Done = true;
        if (slot.Job == Run.Head) Run.Progress.notify_all();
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
    std::unordered_set<std::string> files, folders;
    bool clash = false;
    for (std::int32_t i = 0; i < EntryCount(); ++i) {
        const TZipHeaderInfo* h = FSortedEntries->Entry(i);
        if (!h->FSelected) continue;
        if (h->IsFolder()) {
            if (!FTestOnly) folders.insert(Platform::NameKey(WithoutTrailingBackslash(BuildDestFolder(*h))));
            continue;
        }
        if (h->FileName() == "." || h->FileName() == "..") continue;
        // Taken in turn, but what they make decides for entries of their
        // name or below it.
        const bool inTurn = h->Encrypted() || (h->IsSymlink() && !FTestOnly);
        if (FTestOnly) {
            if (!inTurn) jobs.push_back(i);
            continue;
        }
        std::string fname = BuildDestFolder(*h) + h->FileName();
        // A second entry of the same name meets the first one's file: in turn.
        // So do names the file system refuses, or may take for another name
        // (on Windows a short alias, or the same name in another case).
        const std::string key = Platform::NameKey(fname);
        if (key.empty() || !NameProblemBelow(FDestDir, fname).empty()) {
            clash = true;
            continue;
        }
        fname = key;
        if (files.insert(fname).second && !inTurn) jobs.push_back(i);
        for (std::string f = FolderOf(fname); !f.empty() && folders.insert(f).second;)
            f = FolderOf(f);
    }
    // A file where another entry needs a folder depends on who comes first.
    for (const std::string& f : files)
        if (folders.count(f)) clash = true;
    if (clash || jobs.size() < 2) return false;
    // Testing tiny entries costs less than handing them over: 100,000 entries
    // of 100 bytes took 0.15 s on one thread, 0.24 s on fifteen.
    if (FTestOnly) {
        std::int64_t bytes = 0;
        for (std::int32_t i : jobs) bytes += std::min<std::int64_t>(Entry(i).UncompressedSize(), 1 << 30);
        if (bytes / std::int64_t(jobs.size()) < TestOnlyParallelFrom) return false;
    }
    return true;
}

void TUnZipper::TParallelRun::StopWorkers() {
    {
        std::lock_guard<std::mutex> guard(Lock);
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
        if (s.Job == SIZE_MAX || s.Job < from) continue;
        if (s.FileMade) Platform::DeleteFile(s.FName);
        s.FileMade = false;
        folders.insert(folders.end(), s.Folders.begin(), s.Folders.end());
        s.Folders.clear();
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
    if (Released < Jobs.size() && Released > Head + Window / 2) return;
    // Names come from the calling thread: handlers may change settings.
    std::lock_guard<std::mutex> guard(Lock);
    const std::size_t before = Released;
    while (Released < Jobs.size() && Released < Head + Window) {
        TSlot& s = SlotOf(Released);
        s.Reset(Released);
        const TZipHeaderInfo& h = zip.Entry(Jobs[Released]);
        if (!s.Entry) s.Entry = zip.NewHeader();
        s.Entry->Assign(h);
        s.FName = TestOnly ? h.StoredName() : zip.BuildDestFolder(h) + h.FileName();
        ++Released;
    }
    if (Released != before) WorkReady.notify_all();
}

void TUnZipper::ExtractSelectedParallel(TEntryDecoder& decoder, std::vector<std::int32_t> jobs,
                                        int threads) {
    TParallelRun run;
    run.Archive = &FArchiveStream->File();
    run.DestDir = FDestDir;
    run.TestOnly = FTestOnly;
    run.RetainAttributes = FRetainAttributes;
    run.FlushFiles = FFlushFilesOnClose;
    run.StartWriteback = FStartWriteback;
    run.BufferSize = FBufferSize;
    run.Engine = FInflateEngine;
    run.Cancel = &FCancelRequested;
    run.Paused = &FPaused;
    run.Jobs = std::move(jobs);
    const std::size_t workers = std::min<std::size_t>(std::size_t(threads), run.Jobs.size());
    run.Window = workers * WindowPerWorker;
    run.Slots.resize(run.Window);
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
            if (!FSortedEntries->Entry(i)->FSelected) continue;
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
    h.Assign(*FSortedEntries->Entry(fileIndex));
    SeekEntryData(h);
    TParallelRun::TSlot& s = run.SlotOf(p);
    std::string fname = FTestOnly ? h.StoredName() : BuildDestFolder(h) + h.FileName();
    bool skipIt = false;
    if (OnStartUnZip) OnStartUnZip(*this, fileIndex, fname, skipIt);
    if (skipIt || fname != s.FName) {
        // The work done ahead was for another name: take this entry and the
        // rest in turn.
        run.UndoFrom(p);
        if (skipIt) return;
        ExtractFile(fileIndex, decoder, fname);
        while (decoder.RetryEntry) ExtractEntry(fileIndex, decoder);
        return;
    }
    NoteNeededFolder(FolderOf(fname));

    std::size_t seen = 0, asked = 0;
    for (bool done = false; !done;) {
        std::vector<TMark> fresh;
        {
            std::unique_lock<std::mutex> guard(run.Lock);
            run.Progress.wait_for(guard, std::chrono::milliseconds(20),
                                  [&] { return s.Marks.size() > seen || s.Done; });
            fresh.assign(s.Marks.begin() + std::ptrdiff_t(seen), s.Marks.end());
            seen = s.Marks.size();
            done = s.Done;
        }
        if (fresh.empty() && !done && FDoProcessMessages) ProcessPendingMessages();
        for (const TMark& m : fresh) {
            switch (m.Kind) {
            case TMarkKind::mkCheckpoint: CheckCancel(true); break;
            case TMarkKind::mkBlock:
                if (OnFilePercentDone) OnFilePercentDone(*this, m.FilePercent);
                if (OnTotalPercentDone) {
                    decoder.TotalDone += m.Count;
                    OnTotalPercentDone(*this, int(PercentOf(decoder.TotalDone, decoder.TotalBytes)));
                }
                break;
            case TMarkKind::mkQuestion: {
                TQuestion q;
                {
                    std::lock_guard<std::mutex> guard(run.Lock);
                    q = s.Questions[asked];
                }
                const int answer = QueryUser(q.Id, q.Text, q.Caption, q.Buttons);
                {
                    std::lock_guard<std::mutex> guard(run.Lock);
                    s.Questions[asked].Answer = answer;
                    s.Questions[asked].Answered = true;
                }
                ++asked;
                run.WorkReady.notify_all();
                break;
            }
            }
        }
    }

    FCrc = s.Crc;
    switch (s.End) {
    case TJobEnd::jeParked:
        ExtractFile(fileIndex, decoder, fname);
        while (decoder.RetryEntry) ExtractEntry(fileIndex, decoder);
        return;
    case TJobEnd::jeVerified:
        s.FileMade = false;  // kept whatever follows
        if (OnEndUnZip) OnEndUnZip(*this, fileIndex, fname);
        ++decoder.ExtractedCount;
        return;
    case TJobEnd::jeFailed: {
        // As in turn: a handler that throws leaves the file where it is.
        const bool made = s.FileMade;
        s.FileMade = false;
        ReportDamagedEntry(fileIndex, fname, s.Failure, s.Crc, s.MethodKnown);
        if (made) Platform::DeleteFile(fname);
        return;
    }
    case TJobEnd::jeError: std::rethrow_exception(s.Error);
    case TJobEnd::jeAbandoned: break;
    }
    // A worker stops at a checkpoint only for a cancel.
    FCancelRequested = false;
    throw EUserCanceled("User Aborted Operation");
}
