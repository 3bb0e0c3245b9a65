#pragma once

// The run as the proctor machine sees it. A view between the update sequence
// and the window: it passes everything on, writes what the window shows and
// each stage to standard error and the system log with this workstation's
// details, and, when the descriptor names a report URL, posts a report to
// room-status at each stage and at the end. Reports go out on a thread of
// their own: none ever holds up or fails the update; one that cannot be sent
// is dropped and logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "UpdateView.h"

class TUpdater;

class TReportingView : public IUpdateView {
public:
    explicit TReportingView(IUpdateView& window);
    // Waits at most CloseBudget for the reports still to send.
    ~TReportingView() override;
    TReportingView(const TReportingView&) = delete;
    TReportingView& operator=(const TReportingView&) = delete;

    static constexpr std::chrono::milliseconds CloseBudget{1000};
    // How long one report may take on a network that does not answer.
    static constexpr std::chrono::milliseconds PostTimeout{1000};

    // The run whose state the reports tell (package, signed version, sources).
    void Attach(const TUpdater& updater) { FUpdater = &updater; }
    // Each stage's duration in the log too.
    void SetVerbose(bool verbose) { FVerbose = verbose; }

    void SetHintText(const std::string& text) override;
    void SetProgress(int value) override;
    void SetPhase(TUpdatePhase phase) override;
    void SetDescriptor(const TDescriptor& descriptor) override;
    void ShowFailure(const std::string& message) override;
    void EndProgram() override;

private:
    class TSender;
    void Log(const std::string& text, bool error);
    void Send(const char* result, const std::string& message);
    std::string Details() const;

    IUpdateView& FWindow;
    const TUpdater* FUpdater = nullptr;
    bool FVerbose = false;
    std::string FHost, FAccount, FAddress, FRun, FLastHint;
    std::unique_ptr<TSender> FSender;  // only with a report URL
    // The stages reached, with when each began; the last one runs.
    std::vector<std::pair<TUpdatePhase, std::chrono::steady_clock::time_point>> FPhases;
    bool FInstalled = false;  // this run's package is the installation now
    bool FEnded = false;      // a failure or the start was reported
};

// The report's text fields as the service takes them: at most maxBytes,
// cut at a character boundary.
std::string CutUtf8(std::string text, std::size_t maxBytes);
