/*
 * Connects the platform layer's message pump, message boxes and file and folder dialogs to Qt, so
 * that code knowing only Platform can ask the user and keep the window responsive. InstallQtHooks
 * registers the callbacks and the owner window, and RemoveQtHooks takes them out again. A quit
 * request goes the other way: RequestQuit sets a flag, and the pump hook hands it to the code that
 * pumps. The state is two plain variables without a lock, and Qt widgets belong to the GUI thread,
 * so the hooks have to be called there.
 */
#include "Hooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <utility>

#include "Messages.h"
#include "Platform.h"
#include "Utf8.h"

namespace {

bool gQuitRequested = false;
// A QPointer turns null when the window is destroyed, so a later dialog simply has no parent
// instead of a dangling one.
QPointer<QWidget> gOwner;

// Our boxes speak Chinese whether or not Qt's translations are installed, and
// show their text as written: it holds entry names and paths, never markup.
void PrepareBox(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    const std::pair<QMessageBox::StandardButton, const char*> texts[] = {
        {QMessageBox::Ok, TextOK}, {QMessageBox::Cancel, TextCancel},
        {QMessageBox::Yes, TextYes}, {QMessageBox::No, TextNo}};
    // button() returns null for a button the box does not have, so one table serves every
    // combination.
    for (const auto& [button, text] : texts)
        if (QAbstractButton* b = box.button(button))
            b->setText(QString::fromUtf8(text));
}

// An open modal dialog comes first: a box parented to the main window could otherwise appear
// behind it.
QWidget* DialogParent() {
    if (QWidget* w = QApplication::activeModalWidget())
        return w;
    return gOwner.data();
}

int AskQt(const std::string& text, const std::string& caption, int buttons, Platform::TMsgKind kind) {
    using namespace Platform;
    QMessageBox::StandardButtons set = QMessageBox::Ok;
    // The answer for Esc and for closing the box is the declining button: mrNo for Yes/No,
    // mrCancel where there is a Cancel. With OK alone, dismissing it gives mrOK.
    QMessageBox::StandardButton escape = QMessageBox::Ok;
    switch (buttons) {
    case mbOKCancel: set = QMessageBox::Ok | QMessageBox::Cancel; escape = QMessageBox::Cancel; break;
    case mbYesNo: set = QMessageBox::Yes | QMessageBox::No; escape = QMessageBox::No; break;
    case mbYesNoCancel:
        set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        escape = QMessageBox::Cancel;
        break;
    default: break;
    }
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (kind) {
    case TMsgKind::mkWarning: icon = QMessageBox::Warning; break;
    case TMsgKind::mkError: icon = QMessageBox::Critical; break;
    case TMsgKind::mkQuestion: icon = QMessageBox::Question; break;
    case TMsgKind::mkInformation: break;
    }
    QMessageBox box(icon, Q(caption), Q(text), set, DialogParent());
    box.setEscapeButton(escape);
    PrepareBox(box);
    switch (box.exec()) {
    case QMessageBox::Ok: return mrOK;
    case QMessageBox::Yes: return mrYes;
    case QMessageBox::No: return mrNo;
    default: return mrCancel;
    }
}

// Windows filters, "Zip Files (*.ZIP)|*.zip|All Files (*.*)|*.*", become Qt's
// "Zip Files (*.zip);;All Files (*)": Qt takes the patterns from the
// parentheses, so they must be the real ones, and "*.*" means every file.
QString QtFilter(const std::string& filter) {
    const QStringList parts = Q(filter).split(QLatin1Char('|'));
    QStringList out;
    // Takes description and patterns in pairs; a last description without patterns is dropped, and
    // an empty filter gives an empty result.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        // Cuts the old pattern off at the last "(", so "Zip Files (*.ZIP)" becomes "Zip Files" and
        // earlier parentheses in the text survive.
        if (description.endsWith(QLatin1Char(')')) && description.contains(QLatin1Char('(')))
            description = description.left(description.lastIndexOf(QLatin1Char('('))).trimmed();
        QStringList patterns;
        for (QString pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
            patterns << (pattern.trimmed() == QLatin1String("*.*") ? QStringLiteral("*") : pattern.trimmed());
        // Qt separates patterns by spaces, so "*.zip;*.exe" ends up as "(*.zip *.exe)".
        out << description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return out.join(QStringLiteral(";;"));
}

}  // namespace

void InstallQtHooks(QWidget* owner) {
    gOwner = owner;
    // Clears a request left from an earlier run, which would otherwise end this one at its first
    // pump.
    gQuitRequested = false;
    Platform::SetMessagePumpHook([] {
        // Handles the pending events without waiting for new ones. A click handled here may call
        // RequestQuit, and the flag is read afterwards, so the same pump already reports it.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return gQuitRequested;
    });
    Platform::SetMessageBoxHook(AskQt);
    Platform::SetFileDialogHook([](const std::string& title, const std::string& filter,
                                   const std::string& initialDir, std::string& fileName) {
        const QString chosen = QFileDialog::getOpenFileName(DialogParent(), Q(title), Q(initialDir),
                                                            QtFilter(filter));
        if (chosen.isEmpty())
            return false;
        fileName = S(chosen);
        return true;
    });
    // folder is both the starting point and the result; on cancel it keeps its value.
    Platform::SetFolderDialogHook([](const std::string& title, std::string& folder) {
        const QString chosen = QFileDialog::getExistingDirectory(DialogParent(), Q(title), Q(folder));
        if (chosen.isEmpty())
            return false;
        folder = S(chosen);
        return true;
    });
}

// Leaves the quit flag as it is, so QuitRequested still answers after the hooks are gone.
void RemoveQtHooks() {
    Platform::SetMessagePumpHook(nullptr);
    Platform::SetMessageBoxHook(nullptr);
    Platform::SetFileDialogHook(nullptr);
    Platform::SetFolderDialogHook(nullptr);
    gOwner = nullptr;
}

void RequestQuit() { gQuitRequested = true; }
bool QuitRequested() { return gQuitRequested; }

// Goes to Qt directly with the caller's parent, so it works without the hooks installed.
void ShowErrorBox(QWidget* parent, const std::string& text) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(TextProgramTitle), Q(text), QMessageBox::Ok,
                    parent);
    PrepareBox(box);
    box.exec();
}
