/*
 * Sets up Qt for the whole test program and gives the UI tests their shared helpers. A static
 * initialiser registers an environment that creates the application before the first test and adds
 * a listener which runs after each one. The helpers answer modal boxes, let events run until a
 * condition holds, and publish a small zipped client with its upgrade description on a test
 * server.
 */
#include "UiFixture.h"

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "Offscreen.h"
#include "fixtures/HttpServer.h"
#include "fixtures/TempDir.h"

namespace {

// A window that ends the program asks the application to quit. Outside
// exec() that request stays behind and makes every later nested loop (a
// message box, a dialog) return at once, so each test clears it after itself.
class ClearPendingQuit : public ::testing::EmptyTestEventListener {
    // The zero timer guarantees that exec() ends even when no quit is pending; otherwise it would
    // block here for good.
    void OnTestEnd(const ::testing::TestInfo&) override {
        QTimer quit;
        quit.setSingleShot(true);
        QObject::connect(&quit, &QTimer::timeout, [] { QCoreApplication::exit(0); });
        quit.start(0);
        QCoreApplication::exec();
    }
};

// One application object for the test program, made before any test runs.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // QApplication keeps references to argc and argv, so they must outlive this function.
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        FApp = new QApplication(argc, argv);
        IgnoreMissingWindowShapes();
        ::testing::UnitTest::GetInstance()->listeners().Append(new ClearPendingQuit);
    }
    void TearDown() override {
        delete FApp;
        FApp = nullptr;
    }

private:
    QApplication* FApp = nullptr;
};

// The variable exists only so that its initialiser runs before main. gtest owns the environment
// and deletes it.
[[maybe_unused]] auto* const gQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// Call this before the code that opens the box, and keep text alive until then; it may be null. A
// box without the wanted button is rejected, so the modal loop still ends.
void AnswerNextBox(QString* text, QMessageBox::StandardButton button) {
    OnNextModal<QMessageBox>([text, button](QMessageBox* box) {
        if (text)
            *text = box->text();
        if (QAbstractButton* b = box->button(button))
            b->click();
        else
            box->reject();
    });
}

void Settle(int ms) {
    QCoreApplication::processEvents();
    if (ms > 0)
        QTest::qWait(ms);
    QCoreApplication::processEvents();
}

// The condition is tested before the clock, so one that already holds succeeds even with ms at 0.
// qWait keeps events running between checks, which lets timers and replies change the outcome.
bool WaitFor(const std::function<bool()>& condition, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Returns false before anything is served when zip is missing or fails, and package is then left
// untouched.
bool ServeClientPackage(const TempDir& dir, HttpServer& server, std::string* package) {
    const QString zipTool = QStandardPaths::findExecutable("zip");
    if (zipTool.isEmpty())
        return false;
    // The script writes each argument on its own line beside itself: "-n x" becomes "-n\nx\n".
    const std::string client = dir.Write(
        "pkg/client.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n");
    // Packed without an execute bit, so starting the client cannot rely on the archive's
    // permissions.
    std::filesystem::permissions(client, std::filesystem::perms(0644));
    dir.Write("pkg/data/paper.txt", "questions\n");
    QProcess zip;
    // Zipping "." from inside pkg puts client.sh at the archive's root, and the archive itself
    // lies outside the zipped folder.
    zip.setWorkingDirectory(QString::fromStdString(dir / "pkg"));
    zip.start(zipTool, {"-q", "-r", QString::fromStdString(dir / "client.zip"), "."});
    if (!zip.waitForFinished(10000) || zip.exitCode() != 0)
        return false;
    // One read supplies the served file, the digest and the caller's copy, so they all agree.
    const std::string bytes = ReadFileBytes(dir / "client.zip");
    const std::string md5 =
        QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5).toHex().toStdString();
    server.Serve("/client.zip", bytes);
    server.Serve("/upgrade.ini",
                 "[settings]\nname=Client\nzip=client.zip\nmd5=" + md5 + "\nexe=client.sh\ndir=packages\n");
    if (package)
        *package = bytes;
    return true;
}
