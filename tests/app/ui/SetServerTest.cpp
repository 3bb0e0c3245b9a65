/*
 * Drives the settings dialog and the rounded window mask through their visible results: focus,
 * launch text, the saved file's bytes and points inside the shape. Most tests build the dialog on
 * a settings path in a temporary folder, show it without a modal loop and send it clicks and keys.
 * Tests that need the modal result go through TSettingsDialog instead. They queue a handler with
 * OnNextModal before calling Execute, because Execute returns only once that handler has closed
 * the dialog.
 */
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

#include "Controls.h"
#include "IniFile.h"
#include "SetServer.h"
#include "UiFixture.h"
#include "fixtures/TempDir.h"

namespace {

class SetServerTest : public ::testing::Test {
protected:
    // Only names the path. No file exists there until a test writes one or the dialog saves.
    std::string Cfg() const { return FDir / "AutoUpdateCfg.ini"; }
    bool CfgExists() const { return std::filesystem::exists(Cfg()); }

    // Shows the dialog (which loads the settings) without a modal loop.
    void Show(TfrmSetServer& dialog) {
        dialog.show();
        // A failed ASSERT here leaves only this helper; the calling test carries on with its next
        // line.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }

    // gtest builds a new fixture object for each test, so settings never leak between tests. The
    // cases of a loop inside one test do share this folder.
    TempDir FDir;
};

TEST_F(SetServerTest, ShowsDefaultsWithoutSettingsFile) {
    TfrmSetServer dialog(Cfg());
    Show(dialog);
    EXPECT_EQ(dialog.edtIP->text(), "");
    EXPECT_EQ(dialog.edtPort->text(), "3398");
    EXPECT_EQ(dialog.edthttpPort->text(), "80");
    EXPECT_FALSE(dialog.chkShow->isChecked());
    // The port fields are filled with defaults, so the address is the first empty field and takes
    // the focus.
    EXPECT_EQ(dialog.focusWidget(), dialog.edtIP);
    EXPECT_FALSE(CfgExists()) << "showing the dialog writes nothing";
}

TEST_F(SetServerTest, LoadsTrimmedSettingsAndFocusesFirstEmptyField) {
    struct Case {
        const char* name;
        const char* file;
        const char* focus;
    };
    // A key that is present but empty stays empty: "port=" puts the focus on edtPort, whereas with
    // no file at all the field shows 3398. With address and port both filled, the focus goes to
    // the OK button.
    const Case cases[] = {
        {"address missing", "[server]\nport=1\n", "edtIP"},
        {"port empty", "[server]\nip=10.0.0.5\nport=\n", "edtPort"},
        {"both saved", "[server]\nip= 10.0.0.5 \nport=\t4000\nhttpport=8080\nshow=1\n", "btnOK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FDir.Write("AutoUpdateCfg.ini", c.file);
        TfrmSetServer dialog(Cfg());
        Show(dialog);
        // Stops the test before the next line would dereference a null widget.
        ASSERT_NE(dialog.focusWidget(), nullptr);
        EXPECT_EQ(dialog.focusWidget()->objectName(), c.focus);
    }
    // The last case, field by field: values trimmed, the flag read.
    TfrmSetServer dialog(Cfg());
    // Reads the file that the loop's final pass left on disk, so the "both saved" case has to stay
    // last.
    Show(dialog);
    EXPECT_EQ(dialog.edtIP->text(), "10.0.0.5");
    EXPECT_EQ(dialog.edtPort->text(), "4000");
    EXPECT_EQ(dialog.edthttpPort->text(), "8080");
    EXPECT_TRUE(dialog.chkShow->isChecked());
}

TEST_F(SetServerTest, OkWithAnEmptyFieldFocusesItAndWritesNothing) {
    struct Case {
        const char* name;
        const char* ip;
        const char* port;
        const char* httpPort;
        const char* focus;
    };
    // Each row blanks exactly one field, so the focus tells which check refused it. Spaces and
    // tabs count as empty.
    const Case cases[] = {
        {"address blank", "  ", "3398", "80", "edtIP"},
        {"socket port empty", "10.0.0.5", "", "80", "edtPort"},
        {"http port blank", "10.0.0.5", "3398", " \t", "edthttpPort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TfrmSetServer dialog(Cfg());
        Show(dialog);
        dialog.edtIP->setText(c.ip);
        dialog.edtPort->setText(c.port);
        dialog.edthttpPort->setText(c.httpPort);
        // A new dialog without settings already has its focus on edtIP. Moving it to the button
        // first makes sure that the click is what brings it back.
        dialog.btnOK->setFocus();
        QTest::mouseClick(dialog.btnOK, Qt::LeftButton);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.focusWidget()->objectName(), c.focus);
        EXPECT_TRUE(dialog.LaunchText().empty());
        EXPECT_FALSE(CfgExists());
    }
}

TEST_F(SetServerTest, OkSavesTrimmedValuesInOrderAndBuildsLaunchText) {
    // Keys of another section and an unrelated key stay where they are.
    FDir.Write("AutoUpdateCfg.ini", "[config]\nexam=/opt/pkg\n");
    TSettingsDialog runner;
    // Has to be queued before Execute, which blocks in the modal loop until this click ends it.
    OnNextModal<TfrmSetServer>([](TfrmSetServer* dialog) {
        dialog->edtIP->setText(" 192.168.1.20 ");
        dialog->edtPort->setText("3399 ");
        dialog->edthttpPort->setText("\t8080");
        dialog->chkShow->setChecked(true);
        QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
    });
    std::string text;
    ASSERT_TRUE(runner.Execute(Cfg(), text));
    // The http port goes into the URL and the socket port into the -n argument, both with the same
    // trimmed address.
    EXPECT_EQ(text, "http://192.168.1.20:8080/upgrade.ini -n 192.168.1.20:3399");
    EXPECT_EQ(ReadFileBytes(Cfg()),
              "[config]\nexam=/opt/pkg\n"
              "[server]\nip=192.168.1.20\nport=3399\nhttpport=8080\nshow=1\n");
}

TEST_F(SetServerTest, CancelSavesNothing) {
    FDir.Write("AutoUpdateCfg.ini", "[server]\nip=10.0.0.5\n");
    struct Case {
        const char* name;
        // How the dialog is left is the only difference between the cases; the edits before it are
        // the same.
        std::function<void(TfrmSetServer*)> close;
    };
    const Case cases[] = {
        {"cancel button", [](TfrmSetServer* d) { QTest::mouseClick(d->btnExit, Qt::LeftButton); }},
        {"escape key", [](TfrmSetServer* d) { QTest::keyClick(d->edtPort, Qt::Key_Escape); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler runs inside Execute, while the case it refers to still exists.
        OnNextModal<TfrmSetServer>([&c](TfrmSetServer* dialog) {
            dialog->edtIP->setText("10.9.9.9");
            dialog->chkShow->setChecked(true);
            c.close(dialog);
        });
        TSettingsDialog runner;
        // A marker value, so that a cancelled run which cleared the text would be noticed too.
        std::string text = "unchanged";
        EXPECT_FALSE(runner.Execute(Cfg(), text));
        EXPECT_EQ(text, "unchanged");
        EXPECT_EQ(ReadFileBytes(Cfg()), "[server]\nip=10.0.0.5\n");
    }
}

TEST_F(SetServerTest, EnterKeys) {
    TfrmSetServer dialog(Cfg());
    Show(dialog);

    // In the address field Enter moves on only when there is an address.
    dialog.edtIP->setFocus();
    // Blanks alone are no address, so the focus must not move.
    dialog.edtIP->setText("   ");
    QTest::keyClick(dialog.edtIP, Qt::Key_Return);
    EXPECT_EQ(dialog.focusWidget(), dialog.edtIP);
    dialog.edtIP->setText("10.0.0.5");
    QTest::keyClick(dialog.edtIP, Qt::Key_Enter);
    EXPECT_EQ(dialog.focusWidget(), dialog.edtPort);

    // Both port fields look at the socket port: with it empty Enter does nothing,
    // even in the http port field that has a value.
    dialog.edtPort->setText("");
    // Nothing has been saved so far in this test, so a missing file shows that neither key press
    // confirmed.
    for (QLineEdit* field : {dialog.edtPort, dialog.edthttpPort}) {
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(CfgExists());
    }

    // With it set, Enter in the http port field confirms.
    dialog.edtPort->setText("3398");
    QTest::keyClick(dialog.edthttpPort, Qt::Key_Return);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Port 80 is written out in the URL even though it is the http default.
    EXPECT_EQ(dialog.LaunchText(), "http://10.0.0.5:80/upgrade.ini -n 10.0.0.5:3398");
    EXPECT_TRUE(CfgExists());
}

TEST_F(SetServerTest, EnterOnTheFocusedOkButtonConfirms) {
    FDir.Write("AutoUpdateCfg.ini", "[server]\nip=10.0.0.5\nport=3398\nhttpport=81\n");
    TfrmSetServer dialog(Cfg());
    Show(dialog);
    // Every field has a saved value, so the focus should start on OK. The key press below tests
    // nothing useful unless that holds.
    ASSERT_EQ(dialog.focusWidget(), dialog.btnOK);
    QTest::keyClick(dialog.btnOK, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.LaunchText(), "http://10.0.0.5:81/upgrade.ini -n 10.0.0.5:3398");
}

TEST_F(SetServerTest, TabOrder) {
    TfrmSetServer dialog(Cfg());
    Show(dialog);
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    dialog.edtIP->setFocus();
    QStringList order{dialog.focusWidget()->objectName()};
    // Six presses give seven names. The last equals the first, which shows that the six controls
    // form a closed ring.
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
        order << dialog.focusWidget()->objectName();
    }
    EXPECT_EQ(order.join(' ').toStdString(),
              "edtIP edtPort btnOK btnExit chkShow edthttpPort edtIP");
}

TEST_F(SetServerTest, SettingsFileThatCannotBeWrittenKeepsTheDialogOpen) {
    // A folder where the file should be: no rename can replace it, not even as root.
    std::filesystem::create_directory(Cfg());
    TfrmSetServer dialog(Cfg());
    Show(dialog);
    dialog.edtIP->setText("10.0.0.5");
    QString boxText;
    // The click below does not return while the error box is open, so the answer must be arranged
    // first. Text in boxText also proves that a box appeared.
    AnswerNextBox(&boxText);
    QTest::mouseClick(dialog.btnOK, Qt::LeftButton);
    EXPECT_FALSE(boxText.isEmpty()) << "the error is shown in a box";
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.LaunchText().empty());
}

TEST(RoundRegion, ClipsToRoundedRectangleInsideOnePixelMargin) {
    QWidget window;
    window.resize(379, 249);
    SetRoundRegion(window);
    const QRegion shape = window.mask();
    struct Case {
        QPoint p;
        bool inside;
    };
    // For 379 x 249 the region covers x from 1 to 376 and y from 1 to 246. The corner arc has
    // radius 10 around about (11, 11): (3, 3) lies some 11.3 away and is cut off, while (1, 11)
    // lies 10 away and just belongs.
    const Case cases[] = {
        {{0, 124}, false},   {{1, 124}, true},    // left edge from x = 1
        {{376, 124}, true},  {{377, 124}, false}, // right edge exclusive at width - 2
        {{189, 0}, false},   {{189, 1}, true},
        {{189, 246}, true},  {{189, 247}, false},
        {{1, 1}, false},     {{3, 3}, false},     // corners cut by the 20 x 20 ellipse
        {{376, 246}, false}, {{11, 11}, true},
        {{1, 11}, true},     {{11, 1}, true},     // where the arcs meet the edges
    };
    for (const Case& c : cases)
        EXPECT_EQ(shape.contains(c.p), c.inside) << c.p.x() << "," << c.p.y();
}

}  // namespace
