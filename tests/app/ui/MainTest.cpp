#include <QAbstractButton>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "Hooks.h"
#include "IniFile.h"
#include "Main.h"
#include "Offscreen.h"
#include "Platform.h"
#include "SetServer.h"
#include "UiFixture.h"
#include "Updater.h"
#include "fixtures/HttpServer.h"
#include "fixtures/TempDir.h"

namespace {

const QString Checking = QStringLiteral(u"正在检查更新...");
// The close-picture test also uses this text as its signal that a run is under way. If the form's
// wording changed alone, that test would never click.
const QString Downloading = QStringLiteral(u"正在下载最新版本...");
const QString FetchFailed = QStringLiteral(u"获取服务器版本失败!");

QColor HintColor(const TFormMain& form) { return form.pnlHint->palette().color(QPalette::WindowText); }
// The status line as read: paths carry invisible break points after their separators.
QString HintShown(const TFormMain& form) { return form.pnlHint->text().remove(QChar(0x200B)); }

// How far c lies on the way from ground to ink (0 none, 1 all), or -1 where
// a channel leaves the range between them: no blend of the two. (Text edges
// are blended with a gamma, so the channels need not agree on the way.)
double InkCoverage(QColor c, QColor ground, QColor ink) {
    const int cs[] = {c.red(), c.green(), c.blue()};
    const int gs[] = {ground.red(), ground.green(), ground.blue()};
    const int is[] = {ink.red(), ink.green(), ink.blue()};
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        // The 3 steps of slack take up rounding in the drawn colours.
        if (cs[i] < std::min(gs[i], is[i]) - 3 || cs[i] > std::max(gs[i], is[i]) + 3)
            return -1;
        // From ground 255 to ink 55, a channel of 155 is (255 - 155) / (255 - 55) = 0.5 of the
        // way. Where ground and ink agree the channel says nothing about the way and adds 0, which
        // also avoids a division by zero.
        sum += gs[i] == is[i] ? 0 : double(gs[i] - cs[i]) / (gs[i] - is[i]);
    }
    return sum / 3;
}

class MainTest : public ::testing::Test {
protected:
    // The window as the program makes it, its program folder a fresh one.
    std::unique_ptr<TFormMain> MakeForm(std::vector<std::string> args) {
        auto form = std::make_unique<TFormMain>(std::move(args));
        form->Updater().FSettings.ProgramPath = FDir / "AutoUpdate";
        return form;
    }
    std::vector<std::string> ArgsFor(const std::string& path) const {
        return {FServer.Url(path), "-n", "127.0.0.1:3398"};
    }
    std::string Cfg() const { return FDir / "AutoUpdateCfg.ini"; }
    static bool Failed(const TFormMain& form) { return !form.btnClose->isHidden(); }

    // Members are destroyed in reverse order, so the server goes before the folder. The forms are
    // locals of the tests and go before both.
    TempDir FDir;
    HttpServer FServer;
};

TEST_F(MainTest, StartsWithTextsAndTimerOfTheDesign) {
    auto form = MakeForm(ArgsFor("/upgrade.ini"));
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(form->windowTitle(), "FormMain");
    EXPECT_EQ(form->lblCaption->text(), QStringLiteral(u"提醒"));
    EXPECT_EQ(form->pnlHint->text(), Checking);
    EXPECT_EQ(HintColor(*form), QColor(102, 102, 102));
    EXPECT_EQ(form->pbPro->TotalParts(), 100);
    EXPECT_EQ(form->pbPro->PartsComplete(), 0);
    EXPECT_TRUE(form->btnClose->isHidden());
    EXPECT_EQ(form->btnClose->text(), QStringLiteral(u"关闭"));
    // The timer must wait for show(): the tests still change the program path between construction
    // and showing.
    EXPECT_FALSE(form->tmrRun->isActive());
    EXPECT_EQ(form->tmrRun->interval(), 50);
    EXPECT_TRUE(form->tmrRun->isSingleShot());

    form->show();
    EXPECT_EQ(form->windowTitle(), QStringLiteral(u"考试机更新程序"));
    EXPECT_EQ(form->lblCaption->text(), form->windowTitle());
    EXPECT_GE(form->lblCaption->width(), form->lblCaption->sizeHint().width())
        << "the caption label grows with its text";
    // This test runs no event loop, so the 50 ms timer stays armed and nothing is fetched.
    EXPECT_TRUE(form->tmrRun->isActive());
    // Showing the window clears the flag to 0; a failed run sets it to 1.
    EXPECT_EQ(TIniFile(Cfg()).ReadString("server", "runError"), "0");
}

TEST_F(MainTest, LaunchArgumentsMissingEndQuietlyAndTouchNothing) {
    // runError starts as 1 so that clearing it too early would show. Comparing the whole file also
    // catches a rewrite that keeps the values.
    const std::string saved = "[server]\nip=10.0.0.5\nport=3398\nshow=0\nrunError=1\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {"a URL without client arguments", {"http://127.0.0.1:1/upgrade.ini"}, TFormMain::ExitUsage},
        {"no arguments, dialog cancelled", {}, TFormMain::ExitNotStarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FDir.Write("AutoUpdateCfg.ini", saved);
        bool dialogShown = false;
        // The handler is registered only for the case that opens the dialog; otherwise it would be
        // left waiting for some later modal window. It must be in place before show(), which does
        // not return while the dialog is open.
        if (c.args.empty())
            OnNextModal<TfrmSetServer>([&](TfrmSetServer* d) {
                dialogShown = true;
                d->reject();
            });
        auto form = MakeForm(c.args);
        form->show();
        EXPECT_EQ(dialogShown, c.args.empty());
        EXPECT_TRUE(form->EndRequested());
        EXPECT_EQ(form->ExitCode(), c.exitCode);
        EXPECT_FALSE(form->isVisible()) << "the window never appears";
        EXPECT_FALSE(form->tmrRun->isActive());
        EXPECT_EQ(ReadFileBytes(Cfg()), saved) << "runError stays as the last run left it";
    }
}

TEST_F(MainTest, FailureShowsRedMessageAndCloseButtonThatEndTheProgram) {
    for (const char* closer : {"ImgClose", "btnClose"}) {
        SCOPED_TRACE(closer);
        auto form = MakeForm(ArgsFor("/missing.ini"));  // answered with 404
        form->show();
        ASSERT_TRUE(WaitFor([&] { return Failed(*form); }));
        EXPECT_EQ(form->pnlHint->text(), FetchFailed);
        EXPECT_EQ(HintColor(*form), QColor(255, 0, 0));
        EXPECT_EQ(form->pbPro->PartsComplete(), 10) << "the bar keeps its last value";
        // A server that answered is no wrong address: the next start needs no dialog.
        EXPECT_EQ(TIniFile(Cfg()).ReadString("server", "runError"), "0");
        EXPECT_FALSE(form->EndRequested()) << "the window waits for the user";

        QTest::mouseClick(form->findChild<QWidget*>(closer), Qt::LeftButton);
        EXPECT_TRUE(form->EndRequested());
        EXPECT_EQ(form->ExitCode(), TFormMain::ExitNotStarted) << "no client runs";
    }
}

// Descriptors that would take the workstation out of service: the window
// refuses them before anything changes, and the next good one still updates.
TEST_F(MainTest, DescriptorsThatWouldBreakTheWorkstationChangeNothing) {
    TempDir source;
    std::string package;
    if (!ServeClientPackage(source, FServer, &package))
        GTEST_SKIP() << "the zip tool is not installed";
    const std::string md5 =
        QCryptographicHash::hash(QByteArray::fromStdString(package), QCryptographicHash::Md5).toHex().toStdString();
    auto descriptor = [&](const std::string& name, const std::string& exe, const std::string& dir) {
        return "[settings]\nname=" + name + "\nzip=client.zip\nmd5=" + md5 + "\nexe=" + exe + "\ndir=" + dir + "\n";
    };
    FDir.Write("AutoUpdate", "the program");
    FDir.Write("AutoUpdateShare", "the sharer");
    FDir.Write("Client/old.txt", "the working installation");
    struct Case {
        const char* name;
        std::string descriptor;
        bool downloads;
        QString message;
    } cases[] = {
        {"installs over the program", descriptor("AutoUpdate", "client.sh", "packages"), false,
         QStringLiteral(u"服务器Ini文本错误！name 不能是更新程序自己的文件名（以 AutoUpdate 开头、以点开头或形如 "
                        u"ABCDEF~1 的名字都留给更新程序）")},
        {"installs over the settings", descriptor("autoupdatecfg.INI", "client.sh", "packages"), false, {}},
        {"caches over the sharer", descriptor("Client", "client.sh", "AutoUpdateShare"), false, {}},
        // Found in the staged tree: the working installation stays.
        {"starts a text file", descriptor("Client", "data/paper.txt", "packages"), true,
         QStringLiteral(u"错误：不是可执行的程序：data/paper.txt")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FServer.Serve("/upgrade.ini", c.descriptor);
        const int before = FServer.Hits("/client.zip");
        auto form = MakeForm(ArgsFor("/upgrade.ini"));
        form->show();
        ASSERT_TRUE(WaitFor([&] { return Failed(*form); }, 15000));
        if (!c.message.isEmpty()) {
            EXPECT_EQ(HintShown(*form), c.message);
        }
        EXPECT_EQ(FServer.Hits("/client.zip") > before, c.downloads);
        EXPECT_EQ(ReadFileBytes(FDir / "AutoUpdate"), "the program");
        EXPECT_EQ(ReadFileBytes(FDir / "AutoUpdateShare"), "the sharer");
        EXPECT_TRUE(std::filesystem::is_regular_file(Cfg()));
        EXPECT_EQ(ReadFileBytes(FDir / "Client/old.txt"), "the working installation");
        std::vector<std::string> expected{"AutoUpdate", "AutoUpdateCfg.ini", "AutoUpdateShare", "Client"};
        if (c.downloads) expected.push_back("packages");
        EXPECT_EQ(SortedEntries(FDir.Path()), expected);
        QTest::mouseClick(form->btnClose, Qt::LeftButton);
    }
    FServer.Serve("/upgrade.ini", descriptor("Client", "client.sh", "packages"));
    auto form = MakeForm(ArgsFor("/upgrade.ini"));
    form->show();
    ASSERT_TRUE(WaitFor([&] { return form->EndRequested() || Failed(*form); }, 15000));
    EXPECT_EQ(form->ExitCode(), TFormMain::ExitClientStarted) << form->pnlHint->text().toStdString();
    EXPECT_EQ(ReadFileBytes(FDir / "Client/data/paper.txt"), "questions\n");
}

// An installation the exam account cannot write: said in Chinese at once,
// before the settings dialog could fail to save or a download could start.
TEST_F(MainTest, ProgramFolderThatCannotBeWrittenIsReportedBeforeAnythingElse) {
    const std::string saved = "[server]\nip=10.0.0.5\nport=3398\nshow=0\n";
    FDir.Write("AutoUpdateCfg.ini", saved);
    // An immutable folder refuses new entries even to root.
    if (std::system(("chattr +i '" + FDir.Path() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system cannot close a folder to new files";
    struct TReopen {
        std::string Dir;
        ~TReopen() { std::system(("chattr -i '" + Dir + "'").c_str()); }
    } reopen{FDir.Path()};
    for (bool withArgs : {true, false}) {
        SCOPED_TRACE(withArgs ? "with launch arguments" : "without (the dialog would ask)");
        // Closes the dialog should it appear, so that a failure cannot hang.
        bool dialogShown = false;
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (auto* d = qobject_cast<TfrmSetServer*>(QApplication::activeModalWidget())) {
                dialogShown = true;
                d->reject();
            }
        });
        watch.start();
        auto form = MakeForm(withArgs ? ArgsFor("/upgrade.ini") : std::vector<std::string>{});
        form->show();
        EXPECT_TRUE(Failed(*form));
        EXPECT_EQ(HintShown(*form),
                  QStringLiteral(u"当前账户无法写入程序文件夹，请联系管理员：") +
                      QString::fromStdString(FDir.Path() + "/"));
        EXPECT_EQ(HintColor(*form), QColor(255, 0, 0));
        EXPECT_FALSE(form->tmrRun->isActive());
        Settle(100);
        EXPECT_FALSE(dialogShown);
        EXPECT_TRUE(FServer.Requests().empty()) << "nothing was fetched";
        QTest::mouseClick(form->btnClose, Qt::LeftButton);
        EXPECT_TRUE(form->EndRequested());
    }
    EXPECT_EQ(ReadFileBytes(Cfg()), saved);
}

// There is no title bar, but the desktop can still close the window (Alt+F4):
// the program must then end, not go on running hidden and holding its lock.
TEST_F(MainTest, ClosingTheWindowFromTheDesktopEndsTheProgram) {
    auto form = MakeForm(ArgsFor("/missing.ini"));
    form->show();
    ASSERT_TRUE(WaitFor([&] { return Failed(*form); }));
    // Makes sure that the end found below comes from close() and not from the failure before it.
    ASSERT_FALSE(form->EndRequested());
    form->close();
    EXPECT_TRUE(form->EndRequested());
    EXPECT_EQ(form->ExitCode(), TFormMain::ExitNotStarted);
}

TEST_F(MainTest, ClosePictureDoesNothingWhileWorking) {
    // The descriptor request hangs until the test lets it go; meanwhile the
    // window runs its events and the close picture is clicked.
    std::promise<void> release;
    // The route handler may be copied, which a plain future does not allow; a shared one can be
    // captured by value.
    std::shared_future<void> released = release.get_future().share();
    FServer.Route("/upgrade.ini", [released](const httplib::Request&, httplib::Response& res) {
        // The limit keeps the server from hanging for good if the click never comes. The request
        // then still ends in a 404 and the test fails on its flags.
        released.wait_for(std::chrono::seconds(5));
        res.status = 404;
    });
    auto form = MakeForm(ArgsFor("/upgrade.ini"));
    bool clickedWhileWorking = false;
    // Starts as true so that a test in which no click happened fails here as well.
    bool endedByClick = true;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        // The second condition matters as much as the first: the timer fires again after the
        // click, and a second set_value on the same promise would throw.
        if (form->pnlHint->text() != Downloading || clickedWhileWorking)
            return;
        QTest::mouseClick(form->ImgClose, Qt::LeftButton);
        clickedWhileWorking = true;
        // Read before the request is released, so the answer belongs to the click and not to the
        // failure that follows.
        endedByClick = form->EndRequested();
        release.set_value();
    });
    probe.start(5);
    form->show();
    ASSERT_TRUE(WaitFor([&] { return Failed(*form); }));
    probe.stop();
    EXPECT_TRUE(clickedWhileWorking) << "the window must run events during the download";
    EXPECT_FALSE(endedByClick);
    EXPECT_EQ(form->pnlHint->text(), FetchFailed);
}

TEST_F(MainTest, SuccessStartsTheClientAndEndsWithoutCloseButton) {
    if (!ServeClientPackage(FDir, FServer))
        GTEST_SKIP() << "the zip tool is not installed";
    auto form = MakeForm(ArgsFor("/upgrade.ini"));
    form->show();
    // Waiting for either outcome lets a failed run end the wait at once and show up in the checks
    // below, not as a timeout.
    ASSERT_TRUE(WaitFor([&] { return form->EndRequested() || Failed(*form); }, 15000));
    EXPECT_TRUE(form->EndRequested());
    EXPECT_EQ(form->ExitCode(), TFormMain::ExitClientStarted);
    EXPECT_EQ(form->pbPro->PartsComplete(), 100);
    EXPECT_EQ(form->pnlHint->text(), QStringLiteral(u"正在启动考试机..."));
    EXPECT_EQ(HintColor(*form), QColor(102, 102, 102));
    // After success the close picture stays inert: there is no close button.
    QTest::mouseClick(form->ImgClose, Qt::LeftButton);
    EXPECT_TRUE(form->btnClose->isHidden());
    const std::string argsFile = FDir / "Client/args.txt";
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(argsFile); }));
    // The file can exist before its content is written, so the client gets a moment to finish.
    QTest::qWait(50);
    EXPECT_EQ(ReadFileBytes(argsFile), "-n\n127.0.0.1:3398\n");
}

TEST_F(MainTest, DraggingThePictureMovesTheWindowOnlyWithTheLeftButton) {
    auto form = MakeForm({});
    TfrmSetServer dialog(Cfg());
    struct Case {
        const char* name;
        QWidget* window;
        QWidget* picture;
        Qt::MouseButton button;
        QPoint moved;
    };
    const Case cases[] = {
        {"progress window, left button", form.get(), form->Image1, Qt::LeftButton, {30, -20}},
        {"progress window, right button", form.get(), form->Image1, Qt::RightButton, {0, 0}},
        {"settings dialog, left button", &dialog, dialog.imgCenter, Qt::LeftButton, {30, -20}},
        {"settings dialog, right button", &dialog, dialog.imgCenter, Qt::RightButton, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same place, since the one before it may have moved the window.
        c.window->move(200, 200);
        const QPoint start = c.window->pos();
        // Press at (50, 20), then move to (80, 0): the pointer travels 80 - 50 = 30 to the right
        // and 0 - 20 = -20 upwards, which is how far the window must follow. The global positions
        // are taken before the window moves.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 20), c.picture->mapToGlobal(QPointF(50, 20)),
                          c.button, c.button, Qt::NoModifier);
        QCoreApplication::sendEvent(c.picture, &press);
        // A move event names no button of its own; the one held down is in the button state that
        // follows it. No release is sent, so a right-button case also follows a left drag that
        // never ended.
        QMouseEvent move(QEvent::MouseMove, QPointF(80, 0), c.picture->mapToGlobal(QPointF(80, 0)),
                         Qt::NoButton, c.button, Qt::NoModifier);
        QCoreApplication::sendEvent(c.picture, &move);
        EXPECT_EQ(c.window->pos() - start, c.moved);
    }
}

// An error that no step catches is shown in a box and then on the window,
// whose close button then ends the program.
// A settings file that cannot be written, at start-up or when the
// descriptor failed, is no error of the update: no box, the step's failure.
TEST_F(MainTest, UnwritableSettingsShowNoErrorBox) {
    struct Case {
        const char* name;
        bool breakBeforeShow;  // else between showing and the timer
    };
    const Case cases[] = {
        {"clearing runError at start-up", true},
        {"setting runError after the descriptor failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto form = std::make_unique<TFormMain>(ArgsFor("/missing.ini"));
        form->Updater().FSettings.ProgramPath = dir / "AutoUpdate";
        const std::string cfg = dir / "AutoUpdateCfg.ini";
        // A folder in the settings file's place cannot be written, even by root.
        if (c.breakBeforeShow)
            std::filesystem::create_directory(cfg);
        QString boxText;
        AnswerNextBox(&boxText);
        form->show();
        if (!c.breakBeforeShow) {
            std::filesystem::remove(cfg);
            std::filesystem::create_directory(cfg);
        }
        ASSERT_TRUE(WaitFor([&] { return Failed(*form); }));
        EXPECT_TRUE(boxText.isEmpty()) << boxText.toStdString();
        EXPECT_EQ(HintShown(*form), FetchFailed);
        EXPECT_EQ(HintColor(*form), QColor(255, 0, 0));
        EXPECT_EQ(form->pbPro->PartsComplete(), 10);
        QTest::mouseClick(form->ImgClose, Qt::LeftButton);
        EXPECT_TRUE(form->EndRequested());
    }
}

TEST_F(MainTest, MessageBoxHookAnswersWithWindowsCodesInChinese) {
    auto form = MakeForm({});
    struct Case {
        int buttons;
        QMessageBox::StandardButton click;
        const char16_t* label;
        int answer;
    };
    const Case cases[] = {
        {Platform::mbOK, QMessageBox::Ok, u"确定", Platform::mrOK},
        {Platform::mbOKCancel, QMessageBox::Cancel, u"取消", Platform::mrCancel},
        {Platform::mbYesNo, QMessageBox::Yes, u"是", Platform::mrYes},
        {Platform::mbYesNo, QMessageBox::No, u"否", Platform::mrNo},
    };
    for (const Case& c : cases) {
        QString text, label;
        // The handler runs while MessageBox is still waiting, so text and label are copied before
        // the click that closes the box.
        OnNextModal<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            label = box->button(c.click)->text();
            box->button(c.click)->click();
        });
        EXPECT_EQ(Platform::MessageBox("插入磁盘 2", "AutoUpdate", c.buttons, Platform::TMsgKind::mkQuestion),
                  c.answer);
        EXPECT_EQ(text, QStringLiteral(u"插入磁盘 2"));
        EXPECT_EQ(label, QString::fromUtf16(c.label));
    }
}

// Messages carry names from outside (the descriptor's exe, archive entries,
// paths): they show as written, never as markup.
TEST_F(MainTest, MessagesShowTheirTextLiterally) {
    const QString text = QStringLiteral(u"错误：没有找到<b>x</b>");
    const std::string bytes = text.toStdString();
    // text() gives back the source string even when it is drawn as markup, so it proves nothing
    // alone. Read as markup the tags would vanish and the label would ask for less width than the
    // raw string takes.
    auto shownLiterally = [&](const QLabel* label) {
        return label && label->text() == text &&
               label->sizeHint().width() >= QFontMetrics(label->font()).horizontalAdvance(text);
    };
    auto form = MakeForm({});
    form->ShowFailure(bytes);
    EXPECT_TRUE(shownLiterally(form->pnlHint)) << "failure display";

    bool boxLiteral = false;
    OnNextModal<QMessageBox>([&](QMessageBox* box) {
        // This is the name Qt itself gives the text label of a message box. If it is not found the
        // pointer is null and the check is false.
        boxLiteral = shownLiterally(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")));
        box->button(QMessageBox::Ok)->click();
    });
    Platform::MessageBox(bytes, "AutoUpdate", Platform::mbOK, Platform::TMsgKind::mkError);
    EXPECT_TRUE(boxLiteral) << "engine message box";

    // Reset so that the second box cannot pass on the result of the first.
    boxLiteral = false;
    OnNextModal<QMessageBox>([&](QMessageBox* box) {
        boxLiteral = shownLiterally(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")));
        box->button(QMessageBox::Ok)->click();
    });
    ShowErrorBox(form.get(), bytes);
    EXPECT_TRUE(boxLiteral) << "error box";
}

TEST_F(MainTest, FileDialogHookOffersTheFiltersAndReturnsTheChoice) {
    auto form = MakeForm({});
    const std::string file = FDir.Write("archive.zip", "PK");
    QStringList filters;
    OnNextModal<QFileDialog>([&](QFileDialog* dialog) {
        filters = dialog->nameFilters();
        dialog->selectFile(QString::fromStdString(file));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object
        // system.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    std::string chosen;
    ASSERT_TRUE(Platform::FileOpenDialog("Open a Zip File",
                                         "Zip Files (*.ZIP)|*.zip|Parts|*.z01;*.z02|All Files (*.*)|*.*",
                                         FDir.Path(), chosen));
    EXPECT_EQ(chosen, file);
    // The input alternates description and patterns, split at "|". A pattern list in the
    // description is replaced by the real one, "Parts" gains the list it lacked, semicolons become
    // spaces, and *.* becomes *, which also matches names without a dot.
    EXPECT_EQ(filters.join(";;").toStdString(), "Zip Files (*.zip);;Parts (*.z01 *.z02);;All Files (*)");
}

TEST_F(MainTest, LongMessageWrapsToFitTheHintPanel) {
    auto form = MakeForm({});
    const QString longText = QStringLiteral("Cannot write /home/exam/AutoUpdate/AutoUpdateCfg.ini: Permission denied");
    form->ShowFailure(longText.toStdString());
    // Measured in the font the panel has after the message was set. The height of 1000 is only
    // ample room, so the result is the height the wrapped text really needs.
    const QRect need = QFontMetrics(form->pnlHint->font())
                           .boundingRect(QRect(0, 0, form->pnlHint->width(), 1000), Qt::TextWordWrap, longText);
    EXPECT_TRUE(form->pnlHint->wordWrap());
    EXPECT_LE(need.height(), form->pnlHint->height()) << "all of the message stays on the window";
    EXPECT_EQ(form->pnlHint->toolTip(), longText);

    // Setting a short text after a long one must undo both the wrapping and any change of font.
    form->SetHintText("正在更新安装...");
    EXPECT_FALSE(form->pnlHint->wordWrap());
    EXPECT_EQ(form->pnlHint->font().pixelSize(), 16) << "a short text keeps the designed size";
    EXPECT_TRUE(form->pnlHint->font().bold());
}

// The whole failure stays on the window however long: a path wraps at its
// separators, the text takes the progress bar's room and leaves the close
// button free. A text cut at the label's edge would leave ink on that edge.
TEST_F(MainTest, LongFailureIsShownWhole) {
    const std::string path = "/opt/autoupdate/packages/ExamClient-1a2b3c4d5e6f.zip";
    const std::string messages[] = {
        "下载安装包失败!无法保存安装包 " + path + "：没有权限",
        "下载安装包失败!无法保存安装包 /home/exam-account-with-a-long-name/.local/share/autoupdate/programs/"
        "cache-folder/ExamClient-1a2b3c4d5e6f708192a3b4c5d6e7f809.zip：磁盘空间不足",
        "无法写入文件 C:\\Program Files\\AutoUpdate\\AutoUpdateCfg.ini：系统错误：Permission denied",
    };
    auto form = MakeForm({});
    for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        form->ShowFailure(message);
        const QLabel& hint = *form->pnlHint;
        EXPECT_EQ(HintShown(*form).toStdString(), message);
        const QRect need = QFontMetrics(hint.font()).boundingRect(
            QRect(0, 0, hint.width(), 1000), Qt::TextWordWrap, hint.text());
        EXPECT_LE(need.width(), hint.width());
        EXPECT_LE(need.height(), hint.height());
        EXPECT_GE(hint.font().pixelSize(), 11) << "still readable";
        EXPECT_FALSE(hint.geometry().intersects(form->btnClose->geometry()));
        EXPECT_TRUE(form->rect().contains(hint.geometry()));

        const QImage image = RenderWindow(*form).convertToFormat(QImage::Format_RGB32);
        const QRect box = hint.geometry();
        int inkBottom = -1, inkRight = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() < 200 || c.green() > 90 || c.blue() > 90)
                    continue;  // not the message's red
                EXPECT_TRUE(box.contains(x, y)) << "red outside the text area at " << x << "," << y;
                inkBottom = std::max(inkBottom, y);
                inkRight = std::max(inkRight, x);
            }
        EXPECT_GT(inkBottom, box.top() + hint.fontMetrics().height()) << "more than one line shows";
        EXPECT_LT(inkBottom, box.bottom()) << "the last line is not cut";
        EXPECT_LT(inkRight, box.right()) << "no line is cut";
    }
    // A message that fits keeps the designed layout, the bar included.
    form->ShowFailure("获取服务器版本失败!");
    EXPECT_FALSE(form->pbPro->isHidden());
    EXPECT_EQ(form->pnlHint->geometry(), QRect(16, 56, 288, 33));
}

// The windows as drawn, pixel by pixel.

TEST_F(MainTest, BarFillsToItsValueAndPrintsItInOneGreen) {
    auto form = MakeForm({});
    const TProgressBar& bar = *form->pbPro;
    // Used directly as image coordinates, which holds only while the bar's parent is the window
    // itself.
    const QRect r = bar.geometry();
    const int y = r.top() + 2;  // above the number
    for (int value : {0, 1, 50, 64, 99, 100}) {
        SCOPED_TRACE(value);
        form->SetProgress(value);
        const QImage image = RenderWindow(*form);
        // With a width of 200, a value of 64 fills 128 pixels, so the last green one is left + 127
        // and the first white one left + 128. At 100 the edge lies one past right(), and at 0
        // there is no green pixel; the two conditions below leave out these ends.
        const int edge = r.left() + r.width() * value / 100;  // the first pixel past the fill
        if (value > 0) {
            EXPECT_EQ(image.pixelColor(r.left(), y), bar.BarColor());
            EXPECT_EQ(image.pixelColor(edge - 1, y), bar.BarColor());
        }
        if (value < 100) {
            EXPECT_EQ(image.pixelColor(edge, y), QColor(Qt::white));
            EXPECT_EQ(image.pixelColor(r.right(), y), QColor(Qt::white));
        }
        // The number: every pixel a blend of its ground and the text colour,
        // over the fill as beside it (white digits over the fill are not).
        int foreign = 0, inkOverFill = 0, inkOverEmpty = 0;
        for (int x = r.left(); x <= r.right(); ++x)
            for (int yy = r.top(); yy <= r.bottom(); ++yy) {
                const QColor ground = x < edge ? bar.BarColor() : QColor(Qt::white);
                const double ink = InkCoverage(image.pixelColor(x, yy), ground, bar.TextColor());
                foreign += ink < 0;
                // Above 0.6 a pixel counts as part of a stroke and not of its soft edge. The -1 of
                // a foreign colour stays out as well.
                if (ink > 0.6)
                    ++(x < edge ? inkOverFill : inkOverEmpty);
            }
        EXPECT_EQ(foreign, 0);
        EXPECT_GT(inkOverFill + inkOverEmpty, 0);
        // Only at half way is the edge sure to cut through the number printed in the middle.
        if (value == 50) {
            EXPECT_GT(inkOverFill, 0) << "the number starts over the fill";
            EXPECT_GT(inkOverEmpty, 0) << "and ends beside it";
        }
    }
}

// The buttons' faces are rounded: the corners show the window, with no trace
// of a key colour (olive, blue far below red and green) in the blended edge.
TEST_F(MainTest, ButtonCornersBlendWithTheWindowBehindThem) {
    auto form = MakeForm({});
    // The button is hidden until a run fails, and a hidden one would not be drawn.
    form->btnClose->show();
    TfrmSetServer dialog(Cfg());
    for (TBitmapButton* button : {form->btnClose, dialog.btnOK, dialog.btnExit}) {
        for (const char* state : {"up", "hot", "down", "disabled"}) {
            SCOPED_TRACE(button->objectName().toStdString() + " " + state);
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            // Compared as std::string because two character pointers would be compared by address.
            // Down and enabled are set anew on each pass, while the hover state lasts until the
            // leave event at the end.
            if (state == std::string("hot"))
                QCoreApplication::sendEvent(button, &enter);
            button->setDown(state == std::string("down"));
            button->setEnabled(state != std::string("disabled"));
            const QImage image = RenderWindow(*button->window());
            const QRect r = button->geometry();
            int tinted = 0;
            for (int x = r.left(); x <= r.right(); ++x)
                for (int y = r.top(); y <= r.bottom(); ++y) {
                    const QColor c = image.pixelColor(x, y);
                    // Blue more than 4 below the stronger of red and green counts as a tint: (128,
                    // 128, 0) does, since 4 < 128, while a grey of (200, 200, 200) does not, since
                    // 204 is not below 200.
                    tinted += c.blue() + 4 < std::max(c.red(), c.green());
                }
            EXPECT_EQ(tinted, 0);
            EXPECT_GT(image.pixelColor(r.topLeft()).lightness(), 200) << "the corner shows the window";
            EXPECT_GT(image.pixelColor(r.bottomRight()).lightness(), 200);
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(button, &leave);
        }
    }
}

// What the windows say fits where they say it, in the fonts the machine has.
TEST_F(MainTest, TextsFitTheirControls) {
    auto form = MakeForm(ArgsFor("/missing.ini"));
    form->show();  // the caption takes the title
    TfrmSetServer dialog(Cfg());
    // Holds a copy of each text beside its widget, because the hint panel appears several times
    // with different texts.
    std::vector<std::pair<QWidget*, QString>> shown;
    for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(&dialog)}) {
        // findChildren searches all levels and includes hidden widgets, so the close button is
        // measured too.
        for (QLabel* label : window->findChildren<QLabel*>())
            shown.emplace_back(label, label->text());
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
            shown.emplace_back(button, button->text());
    }
    // The status texts of a run and its short failure messages, on one line.
    for (const char* text : {"正在下载最新版本...", "正在更新安装...", "正在启动考试机...",
                             "获取服务器版本失败!", "服务器Ini文本错误！", "下载安装包失败!",
                             "安装包签名校验失败！", "安装数据解包失败！"}) {
        form->SetHintText(text);
        // Without wrapping, the text must fit on one line, which is what the width check below
        // assumes.
        EXPECT_FALSE(form->pnlHint->wordWrap()) << text;
        shown.emplace_back(form->pnlHint, form->pnlHint->text());
    }
    for (const auto& [widget, text] : shown) {
        // Labels and buttons without text, such as those that only carry a picture, have nothing
        // to measure.
        if (text.isEmpty())
            continue;
        SCOPED_TRACE(widget->objectName().toStdString());
        int room = widget->contentsRect().width();
        // A check box shares its width with the indicator and the gap beside it: 100 pixels with
        // an indicator of 13 and a gap of 6 leave 81 for the text.
        if (auto* box = qobject_cast<QCheckBox*>(widget))
            room -= box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                    box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
        EXPECT_LE(QFontMetrics(widget->font()).horizontalAdvance(text), room) << text.toStdString();
    }
}

}  // namespace
