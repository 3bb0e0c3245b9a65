// The calling thread's side of a job a worker did ahead: what the worker
// recorded is raised here, at the points where the sequential run raises it,
// as the records come in.

#include <chrono>

#include "EntryDecoder.h"
#include "Helpers.h"
#include "ParallelRun.h"

void TUnZipper::ReplayJob(TParallelRun& run, std::size_t p, TEntryDecoder& decoder) {
    using TRun = TParallelRun;
    std::size_t seen = 0, asked = 0;
    for (bool done = false; !done;) {
        std::vector<TRun::TMark> fresh;
        {
            TLock guard(run.Lock);
            const TRun::TRecord& r = run.RecordOf(p);
            // Pumping messages wakes now and then; without it this is a wait.
            while (r.Marks.size() == seen && !r.Done) {
                if (FDoProcessMessages) {
                    guard.WaitFor(run.Progress, std::chrono::milliseconds(20));
                    break;
                }
                guard.Wait(run.Progress);
            }
            fresh.assign(r.Marks.begin() + std::ptrdiff_t(seen), r.Marks.end());
            seen = r.Marks.size();
            done = r.Done;
        }
        if (fresh.empty() && !done && FDoProcessMessages) ProcessPendingMessages();
        for (const TRun::TMark& m : fresh) {
            switch (m.Kind) {
            case TRun::TMarkKind::mkCheckpoint: CheckCancel(true); break;
            case TRun::TMarkKind::mkBlock:
                if (OnFilePercentDone) OnFilePercentDone(*this, m.FilePercent);
                if (OnTotalPercentDone) {
                    decoder.TotalDone += m.Count;
                    OnTotalPercentDone(*this, int(PercentOf(decoder.TotalDone, decoder.TotalBytes)));
                }
                break;
            case TRun::TMarkKind::mkQuestion: AnswerWorker(run, p, asked++); break;
            }
        }
    }
}

void TUnZipper::AnswerWorker(TParallelRun& run, std::size_t p, std::size_t question) {
    TParallelRun::TQuestion q;
    {
        TLock guard(run.Lock);
        q = run.RecordOf(p).Questions[question];
    }
    const int answer = QueryUser(q.Id, q.Text, q.Caption, q.Buttons);
    {
        TLock guard(run.Lock);
        TParallelRun::TQuestion& asked = run.RecordOf(p).Questions[question];
        asked.Answer = answer;
        asked.Answered = true;
    }
    run.WorkReady.notify_all();
}
