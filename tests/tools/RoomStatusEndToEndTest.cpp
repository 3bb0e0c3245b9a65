// The real AutoUpdate reporting to the real room-status on 127.0.0.1: each
// run under a host name of its own (a UTS namespace), the service restarted
// between runs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "Md5.h"
#include "RoomStatusService.h"
#include "RunCommand.h"
#include "TempDir.h"
#include "ZipWriter.h"

namespace fs = std::filesystem;

namespace {

std::string Md5Of(const std::string& bytes) {
    TMd5Context c;
    TMd5::MD5Init(c);
    TMd5::MD5Update(c, bytes.data(), bytes.size());
    return TMd5::DigestToHex(TMd5::MD5Final(c));
}

// AutoUpdate copied into dir/name with its own lock folder, run as host
// name; ended at the latest after limit (a failure waits for its close button).
class TWorkstation {
public:
    TWorkstation(const TempDir& dir, const std::string& name) : FDir(dir / name), FName(name) {
        fs::create_directories(FDir + "/run");
        fs::permissions(FDir + "/run", fs::perms::owner_all);
        fs::copy_file(AUTOUPDATE_PROGRAM, FDir + "/AutoUpdate");
    }
    ~TWorkstation() { End(); }

    void Start(const std::string& url) {
        std::vector<std::string> args{"/usr/bin/unshare", "-u", "/bin/sh", "-c",
                                      "hostname \"$0\" && exec \"$@\"", FName, FDir + "/AutoUpdate", "--verbose",
                                      url, "-n", "127.0.0.1:3398"};
        std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + FDir + "/run",
                                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + FDir};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, (FDir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) FPid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // The exit code once it ended by itself within limit; -1 otherwise.
    int Wait(std::chrono::milliseconds limit) {
        int status = 0;
        const bool ended = Within(limit, [&] { return FPid > 0 && waitpid(FPid, &status, WNOHANG) == FPid; });
        if (!ended) return -1;
        FPid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void End() {
        if (FPid <= 0) return;
        kill(FPid, SIGTERM);
        if (Wait(std::chrono::seconds(5)) == -1 && FPid > 0) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        FPid = 0;
    }
    std::string Log() const { return ReadFileBytes(FDir + "/stderr.txt"); }
    const std::string& Folder() const { return FDir; }

private:
    std::string FDir, FName;
    pid_t FPid = 0;
};

}  // namespace

TEST(RoomStatusEndToEnd, WorkstationsReportTheirRunsAcrossARestart) {
    if (geteuid() != 0 || !fs::exists("/usr/bin/unshare") ||
        std::system("unshare -u true 2>/dev/null") != 0)
        GTEST_SKIP() << "each workstation's host name needs a UTS namespace (root)";
    TempDir dir;
    RoomStatusService room(dir / "room.db");
    const std::string report = "http://127.0.0.1:" + std::to_string(room.Port()) + "/report";

    ZipWriter w;
    w.Add(ZipWriter::Stored("client.sh", "#!/bin/sh\nexit 0\n"));
    w.Add(ZipWriter::Deflated("data/paper.txt", "questions\n"));
    const std::string package = w.Build();
    const std::string md5 = Md5Of(package);
    HttpServer server;
    server.Serve("/client.zip", package);
    const std::string settings = "[settings]\nname=Client\nzip=client.zip\nmd5=" + md5 + "\ndir=packages\nreport=" +
                                 report + "\n";
    server.Serve("/upgrade.ini", settings + "exe=client.sh\n");
    server.Serve("/broken.ini", settings + "exe=missing.sh\n");

    TWorkstation first(dir, "ws-first");
    first.Start(server.Url("/upgrade.ini"));
    EXPECT_EQ(first.Wait(std::chrono::seconds(30)), 0) << first.Log();
    nlohmann::json row;
    ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return (row = room.Row("ws-first"))["state"] == "ready"; }))
        << row.dump() << first.Log();
    EXPECT_EQ(row["address"], "127.0.0.1");
    EXPECT_EQ(row["account"], "root");
    EXPECT_EQ(row["package"]["md5"], md5);
    EXPECT_EQ(row["package"]["name"], "Client");
    EXPECT_EQ(row["source"]["http"], package.size());
    EXPECT_EQ(row["source"]["cache"], 0);
    for (const char* phase : {"download", "install", "launch"}) EXPECT_TRUE(row["timings"].contains(phase)) << row;
    const std::string log = first.Log();
    EXPECT_NE(log.find("AutoUpdate: ws-first root 127.0.0.1: 阶段：install (download 用时 "), std::string::npos) << log;
    EXPECT_NE(log.find(": 考试机程序已启动\n"), std::string::npos) << log;

    room.Restart();
    // The same folder again: the package comes from its cache.
    TWorkstation& again = first;
    again.Start(server.Url("/upgrade.ini"));
    EXPECT_EQ(again.Wait(std::chrono::seconds(30)), 0);
    ASSERT_TRUE(Within(std::chrono::seconds(10), [&] {
        row = room.Row("ws-first");
        return row["state"] == "ready" && row["source"]["cache"] == package.size();
    })) << row.dump();
    EXPECT_EQ(row["source"]["http"], 0);

    TWorkstation broken(dir, "ws-broken");
    broken.Start(server.Url("/broken.ini"));
    ASSERT_TRUE(Within(std::chrono::seconds(20), [&] { return (row = room.Row("ws-broken"))["state"] == "failed"; }))
        << row.dump() << broken.Log();
    EXPECT_EQ(row["message"], "错误：没有找到missing.sh");
    EXPECT_EQ(row["phase"], "install");
    EXPECT_EQ(broken.Wait(std::chrono::milliseconds(0)), -1) << "the failure stays on screen";
    broken.End();
    EXPECT_NE(broken.Log().find(": 失败：错误：没有找到missing.sh\n"), std::string::npos) << broken.Log();

    room.Restart();
    const nlohmann::json rows = room.Rows();
    EXPECT_EQ(rows["rows"].size(), 2u) << rows.dump();
    EXPECT_EQ(room.Row("ws-first")["state"], "ready") << "a restart loses nothing";
    EXPECT_EQ(room.Row("ws-broken")["state"], "failed");
}

// Nothing listens, or a listener takes the connection and never answers:
// each report is dropped and logged, the client starts, the program ends.
TEST(RoomStatusEndToEnd, AnUnreachableServiceNeitherHoldsNorFailsTheUpdate) {
    // Connections complete in the listen queue; nobody ever reads them.
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    struct TClose {
        int Fd;
        ~TClose() { close(Fd); }
    } closeSilent{silent};

    for (int port : {FreePort(), int(ntohs(address.sin_port))}) {
        SCOPED_TRACE(port);
        TempDir dir;
        const std::string report = "http://127.0.0.1:" + std::to_string(port) + "/report";
        ZipWriter w;
        w.Add(ZipWriter::Stored("client.sh", "#!/bin/sh\nexit 0\n"));
        const std::string package = w.Build();
        HttpServer server;
        server.Serve("/client.zip", package);
        server.Serve("/upgrade.ini", "[settings]\nname=Client\nzip=client.zip\nmd5=" + Md5Of(package) +
                                         "\nexe=client.sh\ndir=packages\nreport=" + report + "\n");
        fs::create_directories(dir / "ws/run");
        fs::permissions(dir / "ws/run", fs::perms::owner_all);
        fs::copy_file(AUTOUPDATE_PROGRAM, dir / "ws/AutoUpdate");
        const std::string command = "cd '" + dir.Path() + "/ws' && QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR='" +
                                    dir.Path() + "/ws/run' timeout -s KILL 60 ./AutoUpdate " +
                                    server.Url("/upgrade.ini") + " -n x 2>&1 >/dev/null";
        CommandResult r = RunCommand(command);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(fs::exists(dir / "ws/Client/client.sh"));
        EXPECT_NE(r.out.find(": 报告未能发送，已丢弃：" + report + " "), std::string::npos) << r.out;
    }
}
