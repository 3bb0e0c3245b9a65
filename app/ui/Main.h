#pragma once

// The progress window: shows how the update goes and, when a step fails,
// its message and a close button. It owns the update for the process's life.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "Controls.h"
#include "ReportingView.h"
#include "SetServer.h"
#include "UpdateView.h"

class QLabel;
class QTimer;
class TUpdater;

class TFormMain : public QWidget, public IUpdateView {
    Q_OBJECT
public:
    // args: the command line without the program itself.
    explicit TFormMain(std::vector<std::string> args, QWidget* parent = nullptr);
    ~TFormMain() override;

    void SetHintText(const std::string& text) override;
    void SetProgress(int value) override;
    void SetPhase(TUpdatePhase phase) override;
    void ShowFailure(const std::string& message) override;
    void EndProgram() override;

    // The first showing resolves the launch arguments first; when they end
    // the program, the window never appears.
    void setVisible(bool visible) override;

    TUpdater& Updater() { return *FUpdater; }
    // What the sequence talks to: this window behind the log and the reports.
    TReportingView& Reporting() { return *FReporting; }
    bool EndRequested() const { return FEndRequested; }
    // The program's exit code: ExitClientStarted only once the client runs.
    int ExitCode() const { return FExitCode; }
    static constexpr int ExitClientStarted = 0;
    static constexpr int ExitNotStarted = 1;  // a failure, or the dialog was cancelled
    static constexpr int ExitUsage = 2;       // a descriptor URL without client arguments

    QTimer* tmrRun;
    QLabel* pnlHint;
    TProgressBar* pbPro;
    TBitmapButton* btnClose;
    TPicture* Image1;
    QLabel* lblCaption;
    TPicture* ImgClose;

signals:
    // The window shows a stage of the run, or the failure display, in full.
    void phaseShown(TUpdatePhase phase);
    void failureShown();

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    void tmrRunTimer();
    void imgCenterMouseDown(Qt::MouseButton button, QPoint pos);
    void imgCenterMouseMove(Qt::MouseButtons buttons, QPoint pos);
    void ImgCloseClick();
    void btnCloseClick();

private:
    void FormCreate();
    void FormShow();
    // An error that no step caught: its text in an error box, then the
    // failure display, so the window can always be closed.
    template <class Handler>
    void Guarded(Handler&& handler);
    // failure: the text may take the progress bar's room too.
    void ApplyHint(const std::string& text, bool failure);
    void Quit(int exitCode);

    std::vector<std::string> FArgs;
    TSettingsDialog FSettingsDialog;
    std::unique_ptr<TReportingView> FReporting;
    std::unique_ptr<TUpdater> FUpdater;
    TDragRule FDrag;
    bool FShownOnce = false;
    bool FEndRequested = false;
    int FExitCode = ExitNotStarted;
};
