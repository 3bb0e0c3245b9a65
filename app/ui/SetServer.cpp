/*
 * Lays out the frameless settings dialog in code, fills its fields from the settings file as it
 * comes up, and on confirmation writes them back and builds the launch text.
 * TSettingsDialog::Execute runs it modally and hands that text to its caller when the dialog was
 * accepted. Reading happens in showEvent and writing in btnOKClick, which the OK button and Enter
 * in a port field both reach; cancelling leaves the file and the caller's string as they were.
 */
#include "SetServer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>

#include <exception>

#include "Helpers.h"
#include "Hooks.h"
#include "IniFile.h"
#include "LaunchArgs.h"
#include "Messages.h"
#include "Pictures.h"
#include "Utf8.h"

namespace {

// LoadSettings and SaveSettings must name the same section, or saved values would not come back.
constexpr char Section[] = "server";

// The checks and the save share this, so a field holding nothing but blanks counts as empty.
std::string Trimmed(const QString& text) { return TrimBlanks(S(text)); }

// The parent owns the new label and deletes it with itself, so the pointer must not be freed by
// hand; the two makers below work alike.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QRect geometry) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(geometry);
    // The labels end together where the fields begin, whatever the font's widths.
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, QRect geometry) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setGeometry(geometry);
    return edit;
}

TBitmapButton* MakeButton(QWidget* parent, const char* name, const QString& caption, QRect geometry,
                          QPixmap (*bitmap)(TBitmapButton::TState)) {
    auto* button = new TBitmapButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setText(caption);
    button->setGeometry(geometry);
    button->SetBitmaps(bitmap);
    return button;
}

}  // namespace

TfrmSetServer::TfrmSetServer(std::string cfgFile, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), FCfgFile(std::move(cfgFile)) {
    setObjectName(QStringLiteral("frmSetServer"));
    setFixedSize(379, 249);
    setFont(YaHeiFont(14));
    setWindowTitle(QString::fromUtf8(TextSettingsTitle));
    setWindowIcon(Pictures::AppIcon());
    UseButtonFaceBackground(*this);

    pnlTitle = new QWidget(this);
    pnlTitle->setObjectName(QStringLiteral("pnlTitle"));
    pnlTitle->setGeometry(0, 0, width(), 30);
    imgCenter = new TPicture(pnlTitle);
    imgCenter->setObjectName(QStringLiteral("imgCenter"));
    imgCenter->setGeometry(pnlTitle->rect());
    imgCenter->SetPicture(Pictures::DialogTitle(), true);
    lblCaption = new QLabel(QString::fromUtf8(TextSettingsTitle) + QStringLiteral("  "), pnlTitle);
    lblCaption->setObjectName(QStringLiteral("lblCaption"));
    lblCaption->setGeometry(11, 5, 78, 20);
    SetTextColor(*lblCaption, QColor(102, 102, 102));
    // The title picture takes the mouse; the caption lies on it without catching any.
    lblCaption->setAttribute(Qt::WA_TransparentForMouseEvents);

    // The three right edges meet at x = 142 (45 + 97, 13 + 129, 30 + 112), seven pixels before the
    // fields at 149; a changed width needs a changed left.
    Label1 = MakeLabel(this, "Label1", QString::fromUtf8(TextServerIp), {45, 52, 97, 20});
    Label2 = MakeLabel(this, "Label2", QString::fromUtf8(TextSocketPort), {13, 94, 129, 20});
    Label3 = MakeLabel(this, "Label3", QString::fromUtf8(TextHttpPort), {30, 136, 112, 20});
    edtIP = MakeEdit(this, "edtIP", {149, 48, 185, 28});
    edtPort = MakeEdit(this, "edtPort", {149, 90, 185, 28});
    edthttpPort = MakeEdit(this, "edthttpPort", {149, 132, 185, 28});
    chkShow = new QCheckBox(QString::fromUtf8(TextDontAskAgain), this);
    chkShow->setObjectName(QStringLiteral("chkShow"));
    chkShow->setGeometry(149, 168, 97, 17);
    btnOK = MakeButton(this, "btnOK", QStringLiteral("    ") + QString::fromUtf8(TextOK), {67, 199, 112, 36},
                       Pictures::OKButton);
    btnExit = MakeButton(this, "btnExit", QStringLiteral("    ") + QString::fromUtf8(TextCancel), {205, 199, 112, 36},
                         Pictures::CancelButton);

    // Tab runs from the address to the socket port and on to the buttons, then to the checkbox and
    // the HTTP port. Each call links its second widget behind its first, so the calls must stay in
    // chain order.
    setTabOrder(edtIP, edtPort);
    setTabOrder(edtPort, btnOK);
    setTabOrder(btnOK, btnExit);
    setTabOrder(btnExit, chkShow);
    setTabOrder(chkShow, edthttpPort);

    connect(btnOK, &QAbstractButton::clicked, this, &TfrmSetServer::btnOKClick);
    connect(btnExit, &QAbstractButton::clicked, this, &TfrmSetServer::btnExitClick);
    connect(edtIP, &QLineEdit::returnPressed, this, &TfrmSetServer::edtIPKeyPress);
    connect(edtPort, &QLineEdit::returnPressed, this, &TfrmSetServer::edtPortKeyPress);
    connect(edthttpPort, &QLineEdit::returnPressed, this, &TfrmSetServer::edtPortKeyPress);
    connect(imgCenter, &TPicture::mouseDown, this, &TfrmSetServer::imgCenterMouseDown);
    connect(imgCenter, &TPicture::mouseMove, this, &TfrmSetServer::imgCenterMouseMove);

    CentreOnScreen(*this);
    FormCreate();
}

void TfrmSetServer::FormCreate() { SetRoundRegion(*this); }

void TfrmSetServer::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, as when a minimised window is restored;
    // loading again then would overwrite what the user has typed.
    if (event->spontaneous())
        return;
    LoadSettings();
}

void TfrmSetServer::LoadSettings() {
    const TIniFile ini(FCfgFile);
    edtIP->setText(Q(TrimBlanks(ini.ReadString(Section, "ip"))));
    edtPort->setText(Q(TrimBlanks(ini.ReadString(Section, "port", DefaultPort))));
    edthttpPort->setText(Q(TrimBlanks(ini.ReadString(Section, "httpport", DefaultHttpPort))));
    chkShow->setChecked(ini.ReadBool(Section, "show", false));
    // The focus goes to the first gap, or to OK when address and socket port are filled. The HTTP
    // port is not looked at here; btnOKClick catches an empty one.
    if (edtIP->text().isEmpty())
        edtIP->setFocus();
    else if (edtPort->text().isEmpty())
        edtPort->setFocus();
    else
        btnOK->setFocus();
}

void TfrmSetServer::SaveSettings() {
    TIniFile ini(FCfgFile);
    ini.WriteString(Section, "ip", Trimmed(edtIP->text()));
    ini.WriteString(Section, "port", Trimmed(edtPort->text()));
    ini.WriteString(Section, "httpport", Trimmed(edthttpPort->text()));
    ini.WriteBool(Section, "show", chkShow->isChecked());
}

// The first empty field, in the order address, socket port, HTTP port, gets the focus and ends the
// attempt before anything is written.
void TfrmSetServer::btnOKClick() {
    const std::string ip = Trimmed(edtIP->text());
    if (ip.empty()) {
        edtIP->setFocus();
        return;
    }
    const std::string port = Trimmed(edtPort->text());
    if (port.empty()) {
        edtPort->setFocus();
        return;
    }
    const std::string httpPort = Trimmed(edthttpPort->text());
    if (httpPort.empty()) {
        edthttpPort->setFocus();
        return;
    }
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        // The dialog stays open, so the user can try again or cancel.
        ShowErrorBox(this, e.what());
        return;
    }
    // Reached once the save went through. The HTTP port stands before the socket port here, and
    // all three are strings, so swapped arguments would compile unnoticed.
    FLaunchText = BuildLaunchText(ip, httpPort, port);
    accept();
}

void TfrmSetServer::btnExitClick() { reject(); }

void TfrmSetServer::edtIPKeyPress() {
    if (!Trimmed(edtIP->text()).empty())
        edtPort->setFocus();
}

// With an empty HTTP port Enter still goes to btnOKClick, which then moves the focus there instead
// of closing.
void TfrmSetServer::edtPortKeyPress() {
    // Both port fields look at the socket port: that is the one that must be set.
    if (!Trimmed(edtPort->text()).empty())
        btnOKClick();
}

void TfrmSetServer::imgCenterMouseDown(Qt::MouseButton, QPoint pos) { FDrag.MouseDown(pos); }

void TfrmSetServer::imgCenterMouseMove(Qt::MouseButtons buttons, QPoint pos) {
    FDrag.MouseMove(*this, buttons, pos);
}

bool TSettingsDialog::Execute(const std::string& cfgFile, std::string& launchText) {
    TfrmSetServer dialog(cfgFile, FParent);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // LaunchText returns a reference into the dialog, which dies on return, so the text is copied
    // out first.
    launchText = dialog.LaunchText();
    return true;
}
