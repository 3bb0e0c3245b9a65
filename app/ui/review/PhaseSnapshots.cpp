// Built into AutoUpdateDemo only: where AUTOUPDATE_SCREENSHOTS names a
// folder, each window is saved there at each stage of the run as
// window-NN-<phase>.png, so that a run without a display can be looked at.

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QSet>
#include <QTimer>

#include "Main.h"
#include "Offscreen.h"
#include "SetServer.h"

namespace {

class TPhaseCamera : public QObject {
public:
    explicit TPhaseCamera(QString folder) : FFolder(std::move(folder)) { QDir().mkpath(FFolder); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || FSeen.contains(watched))
            return false;
        if (auto* form = qobject_cast<TFormMain*>(watched)) {
            FSeen.insert(form);
            connect(form, &TFormMain::phaseShown, this,
                    [this, form](TUpdatePhase phase) { Save(*form, PhaseName(phase)); });
            connect(form, &TFormMain::failureShown, this, [this, form] { Save(*form, "failure"); });
            // Once the window has laid itself out on the screen.
            QTimer::singleShot(0, form, [this, form] { Save(*form, "start"); });
        } else if (auto* dialog = qobject_cast<TfrmSetServer*>(watched)) {
            QTimer::singleShot(0, dialog, [this, dialog] { Save(*dialog, "settings"); });
        }
        return false;
    }

private:
    static const char* PhaseName(TUpdatePhase phase) {
        switch (phase) {
        case TUpdatePhase::phDownload: return "download";
        case TUpdatePhase::phInstall: return "install";
        case TUpdatePhase::phLaunch: return "launch";
        case TUpdatePhase::phDone: break;
        }
        return "done";
    }

    void Save(QWidget& window, const char* phase) {
        const QString name = QStringLiteral("window-%1-%2.png")
                                 .arg(++FCount, 2, 10, QLatin1Char('0'))
                                 .arg(QLatin1String(phase));
        RenderWindow(window).save(QDir(FFolder).filePath(name), "PNG");
    }

    QString FFolder;
    int FCount = 0;
    QSet<const QObject*> FSeen;  // the progress window is connected once
};

void StartCamera() {
    const QString folder = qEnvironmentVariable("AUTOUPDATE_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    IgnoreMissingWindowShapes();
    auto* camera = new TPhaseCamera(folder);
    camera->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(camera);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartCamera)
