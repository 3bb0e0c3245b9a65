// AutoUpdate: brings the exam client up to the proctor machine's version,
// starts it and ends.

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdio>
#include <string>
#include <vector>

#include "Controls.h"
#include "Helpers.h"
#include "InstallFolder.h"
#include "Main.h"
#include "Messages.h"
#include "Pictures.h"
#include "Platform.h"
#include "Updater.h"

int main(int argc, char** argv) {
    // The arguments belong to the client program, after our own options: a
    // descriptor URL never starts with "--". Qt must not read them: it would
    // take "-platform", "-style" or "-reverse" as its own and drop them.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    bool verbose = false;
    // The old installation's removal, handed over by a run of ours: no
    // window, no lock (the next run must not wait for it), only our trash.
    if (!args.empty() && args.front() == RemoveOldOption)
        return RemoveHandedOver(ExtractFilePath(Platform::ProgramPath()), {args.begin() + 1, args.end()}) == 0 ? 0 : 1;
    // Help and version need no display, so they come before Qt.
    while (!args.empty() && args.front().starts_with("--")) {
        const std::string option = args.front();
        args.erase(args.begin());
        if (option == "--help") {
            std::fputs(TextHelp, stdout);
            return 0;
        }
        if (option == "--version") {
            std::printf("%s%s\n", TextVersion, UNZ_VERSION);
            return 0;
        }
        if (option != "--verbose") {
            std::fprintf(stderr, "%s%s\n%s", TextUnknownOption, option.c_str(), TextUsage);
            return TFormMain::ExitUsage;
        }
        verbose = true;
    }

    // A second copy leaves everything to the first: no window, no file touched.
    // The program folder's lock keeps out a copy of another account, whose
    // clean-up would take this one's staging folder; the account's own lock a
    // copy too old to know the folder's.
    if (!Platform::AcquireInstanceLock("RunTarnwhistOnlyOnce") ||
        !Platform::AcquireFolderLock(ExtractFilePath(Platform::ProgramPath())))
        return 0;

    int qtArgc = argc > 0 ? 1 : 0;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication app(qtArgc, qtArgv);
    IgnoreMissingWindowShapes();
    QApplication::setApplicationName(QStringLiteral("AutoUpdate"));
    QApplication::setWindowIcon(Pictures::AppIcon());
    QApplication::setQuitOnLastWindowClosed(false);
    // Every text the user sees is Chinese, Qt's own too (edit menus, dialogs).
    QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTexts);

    TFormMain form(args);
    form.Updater().FSettings.RemoverCommand = {Platform::ProgramPath(), RemoveOldOption};
    form.Reporting().SetVerbose(verbose);
    form.show();
    if (!form.EndRequested())
        QApplication::exec();
    if (form.ExitCode() == TFormMain::ExitUsage)
        std::fputs(TextUsage, stderr);
    return form.ExitCode();
}
