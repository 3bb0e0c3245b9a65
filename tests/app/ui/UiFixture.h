#pragma once

// Shared by the window tests: the application object, and a way to answer
// the modal boxes and dialogs that a handler opens.

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>

#include <functional>
#include <string>

// Calls action with the next modal widget of type W to appear (checked every
// few milliseconds, for at most five seconds). Returns at once.
template <class W>
void OnNextModal(std::function<void(W*)> action) {
    // A child of the application: one that never fires goes with it.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, action, ticks = 0]() mutable {
        auto* w = qobject_cast<W*>(QApplication::activeModalWidget());
        if (!w && ++ticks < 1000)
            return;
        timer->stop();
        timer->deleteLater();
        if (w)
            action(w);
    });
    timer->start();
}

// Answers the next message box with button and keeps its text in text.
void AnswerNextBox(QString* text, QMessageBox::StandardButton button = QMessageBox::Ok);

// Lets queued events and timers run for about ms milliseconds.
void Settle(int ms = 0);

// Runs events until condition holds; false after ms milliseconds without.
bool WaitFor(const std::function<bool()>& condition, int ms = 5000);

class HttpServer;
class TempDir;

// Serves upgrade.ini and client.zip, a package made with the zip tool: the
// client script client.sh (without execute bits, as packages made on Windows
// come) writes its arguments to args.txt beside itself; data/paper.txt rides
// along. False when the zip tool is missing.
bool ServeClientPackage(const TempDir& dir, HttpServer& server, std::string* package = nullptr);
