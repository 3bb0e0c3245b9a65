#include "Main.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <exception>

#include "Helpers.h"
#include "Hooks.h"
#include "Messages.h"
#include "Pictures.h"
#include "Platform.h"
#include "Updater.h"
#include "Utf8.h"

namespace {

const QColor HintGrey{102, 102, 102};
const QColor HintRed{255, 0, 0};
constexpr int HintPixelSize = 16;
constexpr int MinHintPixelSize = 11;
const QRect HintArea{16, 56, 288, 33};
// Below the caption, above the close button, over the progress bar.
const QRect FailureHintArea{16, 40, 288, 100};

}  // namespace

TFormMain::TFormMain(std::vector<std::string> args, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      FArgs(std::move(args)),
      FSettingsDialog(nullptr),
      FReporting(std::make_unique<TReportingView>(*this)),
      FUpdater(std::make_unique<TUpdater>(*FReporting, FSettingsDialog)) {
    FReporting->Attach(*FUpdater);
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("FormMain"));
    setWindowIcon(Pictures::AppIcon());
    setFixedSize(324, 190);
    setFont(SongFont(12));
    UseButtonFaceBackground(*this);

    // The picture lies under every other control.
    Image1 = new TPicture(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(2, 2, 322, 186);
    Image1->SetPicture(Pictures::MainBackground(), true);

    lblCaption = new QLabel(QString::fromUtf8(TextReminder), this);
    lblCaption->setObjectName(QStringLiteral("lblCaption"));
    lblCaption->setFont(YaHeiFont(14));
    SetTextColor(*lblCaption, Qt::black);
    lblCaption->setGeometry(19, 10, 28, 20);
    lblCaption->setAttribute(Qt::WA_TransparentForMouseEvents);

    ImgClose = new TPicture(this);
    ImgClose->setObjectName(QStringLiteral("ImgClose"));
    ImgClose->setGeometry(286, 8, 30, 30);
    ImgClose->SetPicture(Pictures::CloseGlyph(), false);

    pnlHint = new QLabel(QString::fromUtf8(MsgChecking), this);
    pnlHint->setObjectName(QStringLiteral("pnlHint"));
    pnlHint->setGeometry(HintArea);
    pnlHint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Messages carry names from the descriptor and paths: never read as markup.
    pnlHint->setTextFormat(Qt::PlainText);
    pnlHint->setFont(YaHeiFont(HintPixelSize, true));
    SetTextColor(*pnlHint, HintGrey);
    pnlHint->setAttribute(Qt::WA_TransparentForMouseEvents);

    pbPro = new TProgressBar(this);
    pbPro->setObjectName(QStringLiteral("pbPro"));
    pbPro->setGeometry(16, 97, 296, 24);

    btnClose = new TBitmapButton(this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setGeometry(118, 144, 92, 36);
    btnClose->setText(QString::fromUtf8(TextClose));
    btnClose->setFont(YaHeiFont(14));
    btnClose->SetBitmaps(Pictures::CloseButton);

    tmrRun = new QTimer(this);
    tmrRun->setObjectName(QStringLiteral("tmrRun"));
    tmrRun->setInterval(50);
    tmrRun->setSingleShot(true);

    connect(tmrRun, &QTimer::timeout, this, &TFormMain::tmrRunTimer);
    connect(Image1, &TPicture::mouseDown, this, &TFormMain::imgCenterMouseDown);
    connect(Image1, &TPicture::mouseMove, this, &TFormMain::imgCenterMouseMove);
    connect(ImgClose, &TPicture::clicked, this, &TFormMain::ImgCloseClick);
    connect(btnClose, &QAbstractButton::clicked, this, &TFormMain::btnCloseClick);

    CentreOnScreen(*this);
    InstallQtHooks(this);
    FormCreate();
}

TFormMain::~TFormMain() { RemoveQtHooks(); }

void TFormMain::FormCreate() {
    pbPro->SetTotalParts(100);
    pbPro->SetPartsComplete(0);
    btnClose->hide();
}

void TFormMain::setVisible(bool visible) {
    if (visible && !FShownOnce) {
        FShownOnce = true;
        Guarded([this] { FormShow(); });
        if (FEndRequested)
            return;
        QWidget::setVisible(true);
        return;
    }
    QWidget::setVisible(visible);
}

void TFormMain::FormShow() {
    setWindowTitle(QString::fromUtf8(TextProgramTitle));
    lblCaption->setText(windowTitle());
    lblCaption->resize(std::max(28, lblCaption->sizeHint().width()), 20);
    // The settings, the package cache and the client all live in the program
    // folder: an account that cannot write there is told so before anything
    // else (the settings dialog could not save either).
    const std::string appDir = ExtractFilePath(FUpdater->FSettings.ProgramPath);
    if (!Platform::CanWriteDirectory(appDir)) {
        FReporting->ShowFailure(MsgFolderNotWritable + appDir);
        return;
    }
    if (!FUpdater->ReadLaunchArgs(FArgs)) {
        Quit(FUpdater->FLaunch.UsageError ? ExitUsage : ExitNotStarted);
        return;
    }
    FUpdater->InitFolders();
    FUpdater->WriteRunError(false);
    tmrRun->start();
}

void TFormMain::tmrRunTimer() {
    tmrRun->stop();
    Guarded([this] { FUpdater->RunTimer(); });
}

template <class Handler>
void TFormMain::Guarded(Handler&& handler) {
    std::string error;
    try {
        handler();
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = MsgUnknownError;
    }
    ShowErrorBox(this, error);
    FReporting->ShowFailure(error);
}

void TFormMain::SetHintText(const std::string& text) { ApplyHint(text, false); }

void TFormMain::ApplyHint(const std::string& text, bool failure) {
    const QString s = Q(text);
    // A long message (an error with a path in it) wraps and, if need be,
    // shrinks so that all of it stays on the window; a failure's may also
    // take the progress bar's room, down to the close button.
    QFont font = YaHeiFont(HintPixelSize, true);
    const bool wrap = QFontMetrics(font).horizontalAdvance(s) > HintArea.width();
    // A path or a file name has no blank to wrap at: it may break after each
    // separator, at an invisible space.
    QString shown = s;
    if (wrap)
        for (QChar c : {u'/', u'\\', u'-', u'_', u'.'})
            shown.replace(c, QString(c) + QChar(0x200B));
    auto fits = [&](const QFont& f, const QRect& area) {
        const QRect need =
            QFontMetrics(f).boundingRect(QRect(0, 0, area.width(), 1000), Qt::TextWordWrap, shown);
        return need.width() <= area.width() && need.height() <= area.height();
    };
    QRect area = HintArea;
    if (wrap) {
        bool fit = false;
        for (int px = HintPixelSize; px >= MinHintPixelSize && !fit; --px) {
            font.setPixelSize(px);
            fit = fits(font, area);
        }
        if (!fit && failure) {
            area = FailureHintArea;
            for (int px = HintPixelSize; px >= MinHintPixelSize && !fits(font, area); --px)
                font.setPixelSize(px);
        }
    }
    pnlHint->setGeometry(area);
    pbPro->setVisible(area == HintArea);
    pnlHint->setFont(font);
    pnlHint->setWordWrap(wrap);
    pnlHint->setAlignment(Qt::AlignLeft | (area == HintArea ? Qt::AlignVCenter : Qt::AlignTop));
    pnlHint->setText(shown);
    // The whole text once more where even the smallest size leaves some out.
    pnlHint->setToolTip(wrap ? s : QString());
}

void TFormMain::SetProgress(int value) { pbPro->SetPartsComplete(value); }

void TFormMain::SetPhase(TUpdatePhase phase) { emit phaseShown(phase); }

void TFormMain::ShowFailure(const std::string& message) {
    SetTextColor(*pnlHint, HintRed);
    ApplyHint(message, true);
    btnClose->show();
    emit failureShown();
}

// The sequence ends the program only once the client was started.
void TFormMain::EndProgram() { Quit(ExitClientStarted); }

void TFormMain::Quit(int exitCode) {
    if (FEndRequested)
        return;
    FExitCode = exitCode;
    FEndRequested = true;
    RequestQuit();
    tmrRun->stop();
    // Stop once the current event is done, not in the middle of it.
    QMetaObject::invokeMethod(this, [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
}

void TFormMain::imgCenterMouseDown(Qt::MouseButton, QPoint pos) { FDrag.MouseDown(pos); }

void TFormMain::imgCenterMouseMove(Qt::MouseButtons buttons, QPoint pos) {
    FDrag.MouseMove(*this, buttons, pos);
}

void TFormMain::ImgCloseClick() {
    if (!btnClose->isHidden())
        btnCloseClick();
}

void TFormMain::btnCloseClick() { Quit(ExitNotStarted); }

void TFormMain::closeEvent(QCloseEvent* event) {
    // Closed by the desktop (there is no title bar): the program ends with its
    // window. Quitting on the last window is off for the settings dialog's
    // sake, so without this it would run on hidden, holding its lock.
    Quit(ExitNotStarted);
    QWidget::closeEvent(event);
}
