#pragma once

// The settings dialog: asks for the proctor machine's address and ports,
// saves them to the settings file and builds the launch text from them.

#include <QDialog>

#include <string>

#include "Controls.h"
#include "UpdateView.h"

class QCheckBox;
class QLabel;
class QLineEdit;

class TfrmSetServer : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSetServer(std::string cfgFile, QWidget* parent = nullptr);

    // Set when the dialog was confirmed.
    const std::string& LaunchText() const { return FLaunchText; }

    QWidget* pnlTitle;
    TPicture* imgCenter;
    QLabel* lblCaption;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLineEdit* edtIP;
    QLineEdit* edtPort;
    QLineEdit* edthttpPort;
    QCheckBox* chkShow;
    TBitmapButton* btnOK;
    TBitmapButton* btnExit;

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void btnOKClick();
    void btnExitClick();
    void edtIPKeyPress();
    void edtPortKeyPress();
    void imgCenterMouseDown(Qt::MouseButton button, QPoint pos);
    void imgCenterMouseMove(Qt::MouseButtons buttons, QPoint pos);

private:
    void FormCreate();
    void LoadSettings();
    void SaveSettings();

    std::string FCfgFile;
    std::string FLaunchText;
    TDragRule FDrag;
};

// Runs TfrmSetServer modally for the update sequence.
class TSettingsDialog : public ISettingsDialog {
public:
    explicit TSettingsDialog(QWidget* parent = nullptr) : FParent(parent) {}
    bool Execute(const std::string& cfgFile, std::string& launchText) override;

private:
    QWidget* FParent;
};
