// The whole update without a window: descriptor, package download, MD5 check,
// unpacking into a staging folder, the swap, starting the client and handing
// the old installation's removal to a detached copy of this program (as
// AutoUpdate does), with the program placed in WORKDIR. For bench/run to
// time against the shell pipeline curl, md5sum, rm, unzip.
//
//   bench_update DESCRIPTOR_URL WORKDIR [--phases] [--tail FILE] [--in-process] [--wait-removal]
//   bench_update --remove-old WORKDIR PATH...     (the detached removal)
//
// --phases prints on stderr when each milestone (10 check and download,
// 50 unpack and swap, 80 launch, 100 client started) and each named step of
// the install after the unpack was reached, and when the run ended.
// --tail writes to FILE the seconds from the client's start to the end of
// the process, so that bench/run can tell how long the workstation waited.
// --in-process removes the old installation in this process, after the
// client's start, as the updater does without a remover program;
// --wait-removal ends only once the detached removal is done.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Helpers.h"
#include "InstallFolder.h"
#include "Platform.h"
#include "Updater.h"

namespace {

using TClock = std::chrono::steady_clock;

class TNullView : public IUpdateView {
public:
    void SetHintText(const std::string&) override {}
    void SetProgress(int value) override {
        if (Phases && (value == 10 || value == 50 || value == 80 || value == 100)) Print(std::to_string(value));
    }
    void SetPhase(TUpdatePhase phase) override {
        if (phase == TUpdatePhase::phDone) Started = TClock::now();
    }
    void ShowFailure(const std::string& message) override { Failure = message.empty() ? "failed" : message; }
    void EndProgram() override { Ended = true; }

    void Print(std::string_view what) const {
        const double t = std::chrono::duration<double>(TClock::now() - Start).count();
        std::fprintf(stderr, "%5.*s at %.3f s\n", int(what.size()), what.data(), t);
    }

    bool Phases = false;
    TClock::time_point Start = TClock::now();
    TClock::time_point Started = {};
    std::string Failure;
    bool Ended = false;
};

class TNoDialog : public ISettingsDialog {
public:
    bool Execute(const std::string&, std::string&) override { return false; }
};

// Whether WORKDIR still holds an old installation on its way out.
bool TrashLeft(const std::string& workDir) {
    std::vector<Platform::TDirEntry> entries;
    Platform::ListDirectory(workDir, entries);
    for (const Platform::TDirEntry& e : entries)
        if (e.Name.starts_with(".client.trash-")) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], RemoveOldOption) == 0)
        return RemoveHandedOver(argv[2], {argv + 3, argv + argc}) == 0 ? 0 : 1;
    TNullView view;
    const char* tailFile = nullptr;
    bool inProcess = false, waitRemoval = false;
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--phases") == 0)
            view.Phases = true;
        else if (std::strcmp(argv[i], "--tail") == 0 && i + 1 < argc)
            tailFile = argv[++i];
        else if (std::strcmp(argv[i], "--in-process") == 0)
            inProcess = true;
        else if (std::strcmp(argv[i], "--wait-removal") == 0)
            waitRemoval = true;
        else
            usage = true;
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: bench_update DESCRIPTOR_URL WORKDIR [--phases] [--tail FILE] [--in-process] "
                     "[--wait-removal]\n");
        return 2;
    }
    if (view.Phases)
        Platform::SetStepHook([&view](std::string_view step) {
            if (step.starts_with("install.") && step != "install.entry") view.Print("  " + std::string(step));
        });
    TNoDialog dialog;
    try {
        TUpdater updater(view, dialog);
        updater.FSettings.ProgramPath = std::string(argv[2]) + "/AutoUpdate";
        updater.InitFolders();
        if (!inProcess) updater.FSettings.RemoverCommand = {Platform::ProgramPath(), RemoveOldOption, argv[2]};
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
    if (view.Phases) view.Print("end");
    while (waitRemoval && TrashLeft(argv[2])) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (view.Phases && waitRemoval) view.Print("removed");
    if (tailFile) {
        FILE* f = std::fopen(tailFile, "w");
        if (!f) return 2;
        std::fprintf(f, "%.6f\n", std::chrono::duration<double>(TClock::now() - view.Started).count());
        std::fclose(f);
    }
    return 0;
}
