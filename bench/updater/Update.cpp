// The whole update without a window: descriptor, package download, MD5 check,
// emptying the installation folder, unpacking and starting the client, with
// the program placed in WORKDIR. For bench/run to time against the shell
// pipeline curl, md5sum, rm, unzip.
//
//   bench_update DESCRIPTOR_URL WORKDIR [--phases]
//
// --phases prints on stderr when each milestone (10 check and download,
// 50 empty and unpack, 80 launch, 100 done) was reached.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Updater.h"

namespace {

class TNullView : public IUpdateView {
public:
    void SetHintText(const std::string&) override {}
    void SetProgress(int value) override {
        if (!Phases || (value != 10 && value != 50 && value != 80 && value != 100)) return;
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
        std::fprintf(stderr, "%3d at %.3f s\n", value, t);
    }
    void SetPhase(TUpdatePhase) override {}
    bool Phases = false;
    std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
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
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--phases") != 0)) {
        std::fprintf(stderr, "usage: bench_update DESCRIPTOR_URL WORKDIR [--phases]\n");
        return 2;
    }
    TNullView view;
    view.Phases = argc == 4;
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
