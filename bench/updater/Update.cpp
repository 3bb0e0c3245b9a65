// The whole update without a window: descriptor, package download, MD5 check,
// emptying the installation folder, unpacking and starting the client, with
// the program placed in WORKDIR. For bench/run to time against the shell
// pipeline curl, md5sum, rm, unzip.
//
//   bench_update DESCRIPTOR_URL WORKDIR

#include <cstdio>
#include <exception>
#include <string>

#include "Updater.h"

namespace {

class TNullView : public IUpdateView {
public:
    void SetHintText(const std::string&) override {}
    void SetProgress(int) override {}
    void ShowFailure(const std::string& message) override { Failure = message.empty() ? "failed" : message; }
    void EndProgram() override { Ended = true; }
    std::string Failure;
    bool Ended = false;
};

class TNoDialog : public ISettingsDialog {
public:
    bool Execute(const std::string&, std::string&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_update DESCRIPTOR_URL WORKDIR\n");
        return 2;
    }
    TNullView view;
    TNoDialog dialog;
    try {
        TUpdater updater(view, dialog);
        updater.FProgramPath = std::string(argv[2]) + "/AutoUpdate";
        updater.InitFolders();
        if (!updater.ReadLaunchArgs({argv[1], "-n", "127.0.0.1:1"})) {
            std::fprintf(stderr, "bench_update: launch arguments refused\n");
            return 2;
        }
        updater.RunTimer();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_update: %s\n", e.what());
        return 2;
    }
    if (!view.Ended) {
        std::fprintf(stderr, "bench_update: %s\n", view.Failure.c_str());
        return 1;
    }
    return 0;
}
