#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "Hooks.h"
#include "IniFile.h"
#include "Main.h"
#include "Platform.h"
#include "SetServer.h"
#include "Snapshot.h"
#include "UiFixture.h"
#include "Updater.h"
#include "fixtures/HttpServer.h"
#include "fixtures/TempDir.h"

namespace {

const QString Checking = QStringLiteral(u"正在检查更新...");
const QString Downloading = QStringLiteral(u"正在下载最新版本...");
const QString FetchFailed = QStringLiteral(u"获取服务器版本失败!");

QColor HintColor(const TFormMain& form) { return form.pnlHint->palette().color(QPalette::WindowText); }

class MainTest : public ::testing::Test {
protected:
    // The window as the program makes it, its program folder a fresh one.
    std::unique_ptr<TFormMain> MakeForm(std::vector<std::string> args) {
        auto form = std::make_unique<TFormMain>(std::move(args));
        form->Updater().FProgramPath = FDir / "AutoUpdate";
        return form;
    }
    std::vector<std::string> ArgsFor(const std::string& path) const {
        return {FServer.Url(path), "-n", "127.0.0.1:3398"};
    }
    std::string Cfg() const { return FDir / "AutoUpdateCfg.ini"; }
    static bool Failed(const TFormMain& form) { return !form.btnClose->isHidden(); }

    TempDir FDir;
    HttpServer FServer;
};

TEST_F(MainTest, StartsWithLayoutTextsAndTimerOfTheDesign) {
    auto form = MakeForm(ArgsFor("/upgrade.ini"));
    EXPECT_EQ(form->size(), QSize(324, 190));
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(form->windowTitle(), "FormMain");
    EXPECT_EQ(form->lblCaption->text(), QStringLiteral(u"提醒"));
    EXPECT_EQ(form->pnlHint->text(), Checking);
    EXPECT_EQ(HintColor(*form), QColor(102, 102, 102));
    EXPECT_EQ(form->pbPro->TotalParts(), 100);
    EXPECT_EQ(form->pbPro->PartsComplete(), 0);
    EXPECT_TRUE(form->btnClose->isHidden());
    EXPECT_EQ(form->btnClose->text(), QStringLiteral(u"关闭"));
    EXPECT_FALSE(form->tmrRun->isActive());
    EXPECT_EQ(form->tmrRun->interval(), 50);
    EXPECT_TRUE(form->tmrRun->isSingleShot());
    const std::pair<QWidget*, QRect> geometry[] = {
        {form->Image1, {2, 2, 322, 186}},    {form->lblCaption, {19, 10, 28, 20}},
        {form->ImgClose, {286, 8, 30, 30}},  {form->pnlHint, {16, 56, 288, 33}},
        {form->pbPro, {16, 97, 296, 24}},    {form->btnClose, {118, 144, 92, 36}},
    };
    for (const auto& [widget, rect] : geometry)
        EXPECT_EQ(widget->geometry(), rect) << widget->objectName().toStdString();

    form->show();
    EXPECT_EQ(form->windowTitle(), QStringLiteral(u"考试机更新程序"));
    EXPECT_EQ(form->lblCaption->text(), form->windowTitle());
    EXPECT_GE(form->lblCaption->width(), form->lblCaption->sizeHint().width())
        << "the caption label grows with its text";
    EXPECT_TRUE(form->tmrRun->isActive());
    EXPECT_EQ(TIniFile(Cfg()).ReadString("server", "runError"), "0");
}

TEST_F(MainTest, LaunchArgumentsMissingEndQuietlyAndTouchNothing) {
    const std::string saved = "[server]\nip=10.0.0.5\nport=3398\nshow=0\nrunError=1\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a URL without client arguments", {"http://127.0.0.1:1/upgrade.ini"}},
        {"no arguments, dialog cancelled", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FDir.Write("AutoUpdateCfg.ini", saved);
        bool dialogShown = false;
        if (c.args.empty())
            OnNextModal<TfrmSetServer>([&](TfrmSetServer* d) {
                dialogShown = true;
                d->reject();
            });
        auto form = MakeForm(c.args);
        form->show();
        EXPECT_EQ(dialogShown, c.args.empty());
        EXPECT_TRUE(form->EndRequested());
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
        EXPECT_EQ(TIniFile(Cfg()).ReadString("server", "runError"), "1");
        EXPECT_FALSE(form->EndRequested()) << "the window waits for the user";

        QTest::mouseClick(form->findChild<QWidget*>(closer), Qt::LeftButton);
        EXPECT_TRUE(form->EndRequested());
    }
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
        EXPECT_EQ(form->pnlHint->text(),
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
    ASSERT_FALSE(form->EndRequested());
    form->close();
    EXPECT_TRUE(form->EndRequested());
}

TEST_F(MainTest, ClosePictureDoesNothingWhileWorking) {
    // The descriptor request hangs until the test lets it go; meanwhile the
    // window runs its events and the close picture is clicked.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FServer.Route("/upgrade.ini", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(std::chrono::seconds(5));
        res.status = 404;
    });
    auto form = MakeForm(ArgsFor("/upgrade.ini"));
    bool clickedWhileWorking = false;
    bool endedByClick = true;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (form->pnlHint->text() != Downloading || clickedWhileWorking)
            return;
        QTest::mouseClick(form->ImgClose, Qt::LeftButton);
        clickedWhileWorking = true;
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
    ASSERT_TRUE(WaitFor([&] { return form->EndRequested() || Failed(*form); }, 15000));
    EXPECT_TRUE(form->EndRequested());
    EXPECT_EQ(form->pbPro->PartsComplete(), 100);
    EXPECT_EQ(form->pnlHint->text(), QStringLiteral(u"正在启动考试机..."));
    EXPECT_EQ(HintColor(*form), QColor(102, 102, 102));
    // After success the close picture stays inert: there is no close button.
    QTest::mouseClick(form->ImgClose, Qt::LeftButton);
    EXPECT_TRUE(form->btnClose->isHidden());
    const std::string argsFile = FDir / "Client/args.txt";
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(argsFile); }));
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
        c.window->move(200, 200);
        const QPoint start = c.window->pos();
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 20), c.picture->mapToGlobal(QPointF(50, 20)),
                          c.button, c.button, Qt::NoModifier);
        QCoreApplication::sendEvent(c.picture, &press);
        QMouseEvent move(QEvent::MouseMove, QPointF(80, 0), c.picture->mapToGlobal(QPointF(80, 0)),
                         Qt::NoButton, c.button, Qt::NoModifier);
        QCoreApplication::sendEvent(c.picture, &move);
        EXPECT_EQ(c.window->pos() - start, c.moved);
    }
}

// An error that no step catches is shown in a box and then on the window,
// whose close button then ends the program.
TEST_F(MainTest, UncaughtErrorsShowBoxThenFailureDisplay) {
    struct Case {
        const char* name;
        bool breakBeforeShow;  // else between showing and the timer
        bool timerRuns;
    };
    const Case cases[] = {
        {"clearing runError at start-up", true, false},
        {"setting runError after the descriptor failed", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto form = std::make_unique<TFormMain>(ArgsFor("/missing.ini"));
        form->Updater().FProgramPath = dir / "AutoUpdate";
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
        EXPECT_FALSE(boxText.isEmpty());
        EXPECT_EQ(form->pnlHint->text(), boxText);
        EXPECT_EQ(HintColor(*form), QColor(255, 0, 0));
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(form->pbPro->PartsComplete(), c.timerRuns ? 10 : 0);
        EXPECT_FALSE(form->tmrRun->isActive());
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
    auto shownLiterally = [&](const QLabel* label) {
        return label && label->text() == text &&
               label->sizeHint().width() >= QFontMetrics(label->font()).horizontalAdvance(text);
    };
    auto form = MakeForm({});
    form->ShowFailure(bytes);
    EXPECT_TRUE(shownLiterally(form->pnlHint)) << "failure display";

    bool boxLiteral = false;
    OnNextModal<QMessageBox>([&](QMessageBox* box) {
        boxLiteral = shownLiterally(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")));
        box->button(QMessageBox::Ok)->click();
    });
    Platform::MessageBox(bytes, "AutoUpdate", Platform::mbOK, Platform::TMsgKind::mkError);
    EXPECT_TRUE(boxLiteral) << "engine message box";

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
        QMetaObject::invokeMethod(dialog, "accept");
    });
    std::string chosen;
    ASSERT_TRUE(Platform::FileOpenDialog("Open a Zip File",
                                         "Zip Files (*.ZIP)|*.zip|Parts|*.z01;*.z02|All Files (*.*)|*.*",
                                         FDir.Path(), chosen));
    EXPECT_EQ(chosen, file);
    EXPECT_EQ(filters.join(";;").toStdString(), "Zip Files (*.zip);;Parts (*.z01 *.z02);;All Files (*)");
}

TEST_F(MainTest, LongMessageWrapsToFitTheHintPanel) {
    auto form = MakeForm({});
    const QString longText = QStringLiteral("Cannot write /home/exam/AutoUpdate/AutoUpdateCfg.ini: Permission denied");
    form->ShowFailure(longText.toStdString());
    const QRect need = QFontMetrics(form->pnlHint->font())
                           .boundingRect(QRect(0, 0, form->pnlHint->width(), 1000), Qt::TextWordWrap, longText);
    EXPECT_TRUE(form->pnlHint->wordWrap());
    EXPECT_LE(need.height(), form->pnlHint->height()) << "all of the message stays on the window";
    EXPECT_EQ(form->pnlHint->toolTip(), longText);

    form->SetHintText("正在更新安装...");
    EXPECT_FALSE(form->pnlHint->wordWrap());
    EXPECT_EQ(form->pnlHint->font().pixelSize(), 16) << "a short text keeps the designed size";
    EXPECT_TRUE(form->pnlHint->font().bold());
}

// Pictures of both windows for a human to compare with the design.
TEST_F(MainTest, RendersWindowsForReview) {
    QDir().mkpath(REVIEW_DIR);
    auto form = MakeForm(ArgsFor("/missing.ini"));
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    EXPECT_TRUE(SaveWindowImage(*form, REVIEW_DIR "/main-start.png"));
    ASSERT_TRUE(WaitFor([&] { return Failed(*form); }));
    EXPECT_TRUE(SaveWindowImage(*form, REVIEW_DIR "/main-failure.png"));
    auto working = MakeForm({});  // never shown: drawn as the sequence leaves it mid-way
    working->setWindowTitle(QStringLiteral(u"考试机更新程序"));
    working->lblCaption->setText(working->windowTitle());
    working->lblCaption->adjustSize();
    working->SetHintText("正在下载最新版本...");
    working->SetProgress(64);
    EXPECT_TRUE(SaveWindowImage(*working, REVIEW_DIR "/main-working.png"));

    FDir.Write("AutoUpdateCfg.ini", "[server]\nip=192.168.1.20\nport=3398\nhttpport=80\n");
    TfrmSetServer dialog(Cfg());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(SaveWindowImage(dialog, REVIEW_DIR "/settings.png"));
    std::cout << "window pictures in " << REVIEW_DIR << "\n";
}

}  // namespace
