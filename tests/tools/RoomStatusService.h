#pragma once

// A real room-status serve on 127.0.0.1 at a free port, as its own process,
// ended (SIGTERM, then SIGKILL) on every way out of a test.

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ports.h"
#include "Report.h"

extern char** environ;

class RoomStatusService {
public:
    // extra: more options of serve (--descriptor, --expect).
    RoomStatusService(std::string db, std::vector<std::string> extra = {}, int port = 0)
        : FDb(std::move(db)), FExtra(std::move(extra)), FPort(port ? port : FreePort()) {
        Start();
    }
    ~RoomStatusService() { End(); }
    RoomStatusService(const RoomStatusService&) = delete;
    RoomStatusService& operator=(const RoomStatusService&) = delete;

    int Port() const { return FPort; }
    std::string Server() const { return "127.0.0.1:" + std::to_string(FPort); }

    // crash: SIGKILL, as a power cut would end it, instead of a stop.
    void Restart(bool crash = false) {
        if (crash && FPid > 0) kill(FPid, SIGKILL);
        End();
        Start();
    }

    // The answer's status to a POST /report of body; -1 when none came.
    int Post(const std::string& body, const char* type = "application/json") const {
        httplib::Client c("127.0.0.1", FPort);
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        auto res = c.Post("/report", body, type);
        return res ? res->status : -1;
    }
    int Post(const TReport& r) const { return Post(ReportJson(r)); }

    nlohmann::json Rows() const {
        httplib::Client c("127.0.0.1", FPort);
        c.set_read_timeout(5, 0);
        auto res = c.Get("/rows.json");
        if (!res || res->status != 200) return nullptr;
        return nlohmann::json::parse(res->body, nullptr, false);
    }
    // The row of name in /rows.json, or null.
    nlohmann::json Row(const std::string& name) const {
        const nlohmann::json rows = Rows();
        for (const auto& r : rows["rows"])
            if (r["workstation"] == name) return r;
        return nullptr;
    }

private:
    void Start() {
        std::vector<std::string> args{ROOM_STATUS_PATH, "serve", "--listen", Server(), "--db", FDb};
        args.insert(args.end(), FExtra.begin(), FExtra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, ROOM_STATUS_PATH, nullptr, nullptr, argv.data(), environ) != 0) FPid = 0;
        Within(std::chrono::seconds(10), [&] { return Listens(FPort); });
    }
    void End() {
        if (FPid <= 0) return;
        kill(FPid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 250 && waitpid(FPid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(FPid, &status, WNOHANG) == 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, &status, 0);
        }
        FPid = 0;
    }

    std::string FDb;
    std::vector<std::string> FExtra;
    int FPort;
    pid_t FPid = 0;
};

// A workstation's report as the updater sends it.
inline TReport RoomReport(const std::string& name, const std::string& result, const std::string& md5,
                          const std::string& message = {}) {
    TReport r;
    r.Workstation = name;
    r.Address = "192.168.10." + std::to_string(name.size() + 10);
    r.Account = "exam";
    r.UpdaterVersion = "1.0.0";
    r.Run = "0123abcd";
    r.PackageName = "ExamClient";
    r.PackageMd5 = md5;
    r.Phase = result == "started" ? "launch" : "download";
    r.Result = result;
    r.Message = message;
    r.Timings = {{"download", 1500}, {"install", 700}};
    r.FromHttp = 4096;
    r.FromPeers = 1 << 20;
    return r;
}
