#pragma once

// The state a parallel extraction (UnZipperParallel.cpp) shares between the
// calling thread and its workers, and who may touch what:
// - the settings, Jobs, Slots and Window are set before the workers start
//   and only read after;
// - a slot's TJob is written by the calling thread (Release, under Lock) for
//   a job no worker holds, then read by the worker that takes the job and by
//   the calling thread;
// - a slot's TOutcome is the worker's while it works on the job, and the
//   calling thread's once the worker has set the job's record Done under
//   Lock (workers stopped, all of them are the calling thread's);
// - the records, Released and Next are under Lock (GUARDED_BY);
// - Memory is taken from and given back to by workers without Lock (atomic).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ThreadSafety.h"
#include "UnZipper.h"

class TMemoryBudget;

struct TUnZipper::TParallelRun {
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

    struct TJob {
        std::size_t Index = SIZE_MAX;  // position in Jobs
        std::unique_ptr<TZipHeaderInfo> Entry;
        std::string FName;
    };

    struct TOutcome {
        TJobEnd End = TJobEnd::jeParked;
        std::uint32_t Crc = 0;
        bool MethodKnown = true;
        std::string Failure;  // jeFailed: the reason the CRC does not tell
        std::exception_ptr Error;
        bool FileMade = false;
        std::vector<std::string> Folders;  // made by this job

        void Reset() { *this = TOutcome(); }
    };

    // What the calling thread replays of a job, as the worker hands it over.
    struct TRecord {
        bool Done = false;
        std::vector<TMark> Marks;
        std::vector<TQuestion> Questions;  // one per mkQuestion, in order

        void Reset() {
            Done = false;
            Marks.clear();
            Questions.clear();
        }
    };

    struct TSlot {
        TJob Job;
        TOutcome Outcome;
    };

    // Settings copied at the start: workers read nothing of the component.
    TFileStream* Archive = nullptr;  // read by workers at offsets of their own
    std::string DestDir;
    bool DestWasEmpty = false;  // nothing stood below DestDir when the run began
    bool TestOnly = false;
    bool RetainAttributes = true;
    bool FlushFiles = false;
    bool StartWriteback = false;
    std::int32_t BufferSize = 8192;
    TInflateEngine Engine = TInflateEngine::ieZlib;
    TMemoryBudget* Memory = nullptr;  // the workers' decoders share it
    std::atomic<bool>* Cancel = nullptr;
    std::atomic<bool>* Paused = nullptr;

    std::vector<std::int32_t> Jobs;  // entry indexes, in archive order
    std::vector<TSlot> Slots;        // a ring over Jobs
    std::size_t Window = 0;

    TMutex Lock;
    std::condition_variable WorkReady;  // to workers
    std::condition_variable Progress;   // to the calling thread
    std::vector<TRecord> Records GUARDED_BY(Lock);  // beside Slots
    std::size_t Released GUARDED_BY(Lock) = 0;      // jobs handed to the ring so far
    std::size_t Next GUARDED_BY(Lock) = 0;          // the next job a worker takes
    // Released as the calling thread, its only writer, last set it.
    std::size_t HandedOut = 0;
    // The job the calling thread reports; workers read it between locks to
    // tell whether anyone waits for their progress.
    std::atomic<std::size_t> Head = 0;
    std::atomic<bool> Stop = false;  // set under Lock, read by workers between locks
    std::vector<std::thread> Workers;

    // Folders the sequential run would have made, so undoing keeps them
    // (the calling thread's).
    std::unordered_set<std::string> Needed;

    TSlot& SlotOf(std::size_t job) { return Slots[job % Window]; }
    TRecord& RecordOf(std::size_t job) REQUIRES(Lock) { return Records[job % Window]; }
    // Hands the jobs of the window to the workers.
    void Release(const TUnZipper& zip) EXCLUDES(Lock);
    void StopWorkers() EXCLUDES(Lock);
    // Removes what the workers did from job `from` on and keeps the rest of
    // the run from them.
    void UndoFrom(std::size_t from) EXCLUDES(Lock);
};
