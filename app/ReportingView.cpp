/*
 * Stands between the updater and the window, logging and reporting what passes through. SetPhase
 * builds the list of stages from which Send takes the phase and timings. SetDescriptor creates the
 * sender; until then Send does nothing. Send gathers the whole state on the caller's thread and
 * gives the finished JSON to TSender, whose own thread posts it. ShowFailure and EndProgram set
 * FEnded, after which no further report goes out.
 */
#include "ReportingView.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "Descriptor.h"
#include "HttpClient.h"
#include "Messages.h"
#include "Platform.h"
#include "Report.h"  // TReport is header-only; ReportJson needs UNZ_REPORTS
#include "Swarm.h"
#include "Updater.h"

namespace {

constexpr const char* LogIdent = "AutoUpdate";
// The service's sizes (docs/admin-guide.md, "The report").
constexpr std::size_t MaxWorkstation = 64, MaxAccount = 64, MaxPackageName = 128, MaxMessage = 4096;

// The index is clamped, so a phase beyond the named ones reads as the last name instead of running
// past the array.
std::string_view PhaseName(TUpdatePhase phase) {
    return ReportPhases[std::min<std::size_t>(std::size_t(phase), ReportPhases.size() - 1)];
}

// The clock is mixed in so that runs begun at different seconds differ even where random_device
// repeats its sequence. Sixteen digits and the terminator fit in id.
std::string NewRunId() {
    std::random_device random;
    std::mt19937_64 mix((std::uint64_t(random()) << 32) ^ random() ^ std::uint64_t(Platform::CurrentUnixTime()));
    char id[20];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(mix()));
    return id;
}

}  // namespace

std::string CutUtf8(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // text[end] is the first byte to go. While it is a continuation byte the cut would split a
    // character, so end moves back. With bytes 61 C3 A9 and a limit of 2, text[2] is A9, end
    // becomes 1, C3 stops the loop and only 61 stays.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// One report at a time; a newer one replaces one not yet taken, since each
// tells the whole state. Closing gives what is left a shared deadline.
class TReportingView::TSender {
public:
    using TLog = std::function<void(const std::string&)>;
    // The thread starts in the body, when all the members Run uses have been constructed.
    TSender(std::string url, TLog log) : FUrl(std::move(url)), FLog(std::move(log)) {
        FWorker = std::thread([this] { Run(); });
    }
    // The deadline and FClosing change under one lock, so the worker cannot see closing without
    // its deadline. The join means FLog is not called once the sender is gone.
    ~TSender() {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FDeadline = std::chrono::steady_clock::now() + CloseBudget;
            FClosing = true;
        }
        FWake.notify_all();
        FWorker.join();
    }
    void Post(std::string body) {
        {
            std::lock_guard<std::mutex> hold(FLock);
            FPending = std::move(body);
        }
        FWake.notify_all();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(FLock);
        for (;;) {
            // A pending report is taken even while closing; the loop ends only when closing finds
            // nothing left.
            FWake.wait(hold, [this] { return FPending || FClosing; });
            if (!FPending) return;
            std::string body = std::move(*FPending);
            FPending.reset();
            // While closing, the rest of CloseBudget caps the timeout: with 300 ms left the post
            // gets 300, not 1000. At zero or below it is not tried, and the log says "no time
            // left".
            auto budget = PostTimeout;
            if (FClosing)
                budget = std::min(budget, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              FDeadline - std::chrono::steady_clock::now()));
            // Posting without the lock keeps Post from waiting on the network. A body that arrives
            // meanwhile is found on the next turn.
            hold.unlock();
            std::string err = "no time left";
            if (budget.count() <= 0 || !THttpClient::PostJson(FUrl, body, int(budget.count()), err))
                FLog(FUrl + " " + err);
            hold.lock();
        }
    }

    const std::string FUrl;
    const TLog FLog;
    std::mutex FLock;
    std::condition_variable FWake;
    std::optional<std::string> FPending;
    bool FClosing = false;
    std::chrono::steady_clock::time_point FDeadline;
    std::thread FWorker;
};

TReportingView::TReportingView(IUpdateView& window)
    : FWindow(window),
      FHost(CutUtf8(Platform::HostName(), MaxWorkstation)),
      FAccount(CutUtf8(Platform::UserName(), MaxAccount)),
      FRun(NewRunId()) {
    if (FHost.empty()) FHost = "localhost";
}

// FSender is declared after the strings Details reads, so it is destroyed first and its worker is
// joined while they still exist. Keep that order.
TReportingView::~TReportingView() = default;

std::string TReportingView::Details() const {
    std::string d = FHost + " " + FAccount;
    if (!FAddress.empty()) d += " " + FAddress;
    return d;
}

void TReportingView::Log(const std::string& text, bool error) {
    const std::string line = Details() + ": " + text;
    Platform::SystemLog(LogIdent, line, error);
    std::fprintf(stderr, "%s: %s\n", LogIdent, line.c_str());
}

void TReportingView::SetHintText(const std::string& text) {
    FWindow.SetHintText(text);
    // The waiting notice comes and goes with the network: each change once.
    if (text != FLastHint) Log(text, false);
    FLastHint = text;
}

void TReportingView::SetProgress(int value) { FWindow.SetProgress(value); }

void TReportingView::SetPhase(TUpdatePhase phase) {
    const auto now = std::chrono::steady_clock::now();
    std::string line;
    if (phase != TUpdatePhase::phDone) line = TextLogPhase + std::string(PhaseName(phase));
    // The new stage is appended only below, so back() is still the stage that just ended.
    if (FVerbose && !FPhases.empty()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - FPhases.back().second).count();
        line += (line.empty() ? "" : " ") + std::string("(") + std::string(PhaseName(FPhases.back().first)) +
                TextLogTook + std::to_string(ms) + " ms)";
    }
    FPhases.emplace_back(phase, now);
    // Must precede Send, so that the launch report already names the package.
    if (phase == TUpdatePhase::phLaunch) FInstalled = true;
    if (!line.empty()) Log(line, false);
    if (phase != TUpdatePhase::phDone) Send("running", {});
    FWindow.SetPhase(phase);
}

void TReportingView::SetDescriptor(const TDescriptor& descriptor) {
    FWindow.SetDescriptor(descriptor);
#ifndef UNZ_REPORTS
    return;
#endif
    // The first usable report URL serves for the whole run; later descriptors do not replace the
    // sender.
    if (FSender || descriptor.Report.empty()) return;
    if (std::string fault = ReportUrlFault(descriptor.Report); !fault.empty()) {
        Log(fault, true);
        return;
    }
    // Set before the sender exists, because its worker reads FAddress through Log without a lock.
    FAddress = LocalAddressToward(descriptor.Report);
    FSender = std::make_unique<TSender>(descriptor.Report,
                                        [this](const std::string& why) { Log(TextReportDropped + why, true); });
    // The stage that began before the descriptor named where to report.
    Send("running", {});
}

// FEnded is set after Send, which refuses once it is true. EndProgram then knows not to report a
// start after a failure.
void TReportingView::ShowFailure(const std::string& message) {
    Log(TextLogFailed + message, true);
    Send("failed", message);
    FEnded = true;
    FWindow.ShowFailure(message);
}

void TReportingView::EndProgram() {
    if (!FEnded) {
        Log(TextLogStarted, false);
        Send("started", {});
    }
    FEnded = true;
    FWindow.EndProgram();
}

void TReportingView::Send(const char* result, const std::string& message) {
    if (!FSender || FEnded) return;
    TReport r;
    r.Workstation = FHost;
    r.Address = FAddress;
    r.Account = FAccount;
    r.UpdaterVersion = UNZ_VERSION;
    r.Run = FRun;
    // Before the launch stage these fields stay empty: they tell what is installed, not what is
    // being fetched.
    if (FUpdater && FInstalled) {
        const auto& state = FUpdater->FState;
        r.PackageName = CutUtf8(state.VersionInfo.name, MaxPackageName);
        r.PackageMd5 = state.VersionInfo.md5;
        // Capped at 2^53, up to which a JSON reader that uses doubles holds every whole number
        // exactly.
        if (state.Signed) r.PackageVersion = std::int64_t(std::min(state.Signed->Version, std::uint64_t(1) << 53));
        r.FromHttp = state.FromHttp;
        r.FromPeers = state.FromPeers;
        // The cache's share is what remains: a file of 100 bytes with 30 from HTTP and 50 from
        // peers leaves 20. A negative remainder becomes 0.
        r.FromCache = std::max<std::int64_t>(
            Platform::FileSize(state.PackageFile) - state.FromHttp - state.FromPeers, 0);
    }
    r.Phase = PhaseName(FPhases.empty() ? TUpdatePhase::phDownload : FPhases.back().first == TUpdatePhase::phDone
                                                                         ? TUpdatePhase::phLaunch
                                                                         : FPhases.back().first);
    r.Result = result;
    r.Message = CutUtf8(message, MaxMessage);
    const auto now = std::chrono::steady_clock::now();
    // A stage ends where the next begins, and the last one runs until now. Starts at 0 s and 4 s,
    // asked at 5 s, give 4000 and 1000 ms. phDone gets no entry, but its time closes the stage
    // before it.
    for (std::size_t i = 0; i < FPhases.size() && FPhases[i].first != TUpdatePhase::phDone; ++i) {
        const auto end = i + 1 < FPhases.size() ? FPhases[i + 1].second : now;
        r.Timings.emplace_back(PhaseName(FPhases[i].first),
                               std::chrono::duration_cast<std::chrono::milliseconds>(end - FPhases[i].second).count());
    }
#ifdef UNZ_REPORTS
    FSender->Post(ReportJson(r));
#endif
}
