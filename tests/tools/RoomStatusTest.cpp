// room-status end to end: a real service on 127.0.0.1, reports posted over
// HTTP, the table read back through /rows.json and the tool's show and wait.

#include <gtest/gtest.h>

#include <string>

#include "RoomStatusService.h"
#include "RoomStore.h"
#include "RunCommand.h"
#include "TempDir.h"

namespace {

const std::string Md5A(32, 'a');
const std::string Md5B(32, 'b');
const std::string Denied = "下载安装包失败!无法保存安装包：没有权限\n/opt/autoupdate/packages/";

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

CommandResult Tool(const std::string& args) {
    return RunCommand(std::string(ROOM_STATUS_PATH) + " " + args + " </dev/null 2>&1");
}

class RoomStatus : public testing::Test {
protected:
    TempDir FDir;
    std::string FDb = FDir / "room.db";
};

TEST_F(RoomStatus, KeepsEveryWorkstationsLatestReportAcrossARestart) {
    RoomStatusService service(FDb);
    ASSERT_EQ(service.Post(RoomReport("pc-01", "running", Md5A)), 204);
    ASSERT_EQ(service.Post(RoomReport("pc-01", "started", Md5A)), 204);
    ASSERT_EQ(service.Post(RoomReport("pc-02", "failed", Md5A, Denied)), 204);
    ASSERT_EQ(service.Post(RoomReport("pc-03", "running", Md5A)), 204);

    auto check = [&] {
        auto rows = service.Rows();
        ASSERT_EQ(rows["rows"].size(), 3u) << rows.dump(1);
        EXPECT_EQ(rows["ready"], 1);
        EXPECT_EQ(rows["expected"], 3) << "expected: the workstations seen";
        EXPECT_EQ(rows["current"]["md5"], Md5A);
        auto pc1 = service.Row("pc-01"), pc2 = service.Row("pc-02");
        EXPECT_EQ(pc1["state"], "ready");
        EXPECT_EQ(pc1["address"], "192.168.10.15");
        EXPECT_EQ(pc1["peer"], "127.0.0.1");
        EXPECT_EQ(pc1["package"]["name"], "ExamClient");
        EXPECT_EQ(pc1["source"]["peers"], 1 << 20);
        EXPECT_EQ(pc1["timings"]["download"], 1500);
        EXPECT_EQ(pc2["state"], "failed");
        EXPECT_EQ(pc2["message"], Denied) << "the whole message, line break and all";
        EXPECT_EQ(service.Row("pc-03")["state"], "updating");
    };
    check();
    service.Restart();
    check();
    service.Restart(true);
    check();

    ASSERT_EQ(service.Post(RoomReport("pc-02", "started", Md5A)), 204);
    EXPECT_EQ(service.Row("pc-02")["state"], "ready");
    EXPECT_EQ(service.Rows()["ready"], 2);
}

TEST_F(RoomStatus, TheDescriptorNamesTheCurrentVersion) {
    const std::string descriptor = FDir.Write("upgrade.ini", "[settings]\nname=ExamClient\nmd5=" + Md5B + "\n");
    // The descriptor is older than every report: all of them count for this round.
    std::filesystem::last_write_time(descriptor, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    RoomStatusService service(FDb, {"--descriptor", descriptor, "--expect", "5"});
    ASSERT_EQ(service.Post(RoomReport("old", "started", Md5A)), 204);
    ASSERT_EQ(service.Post(RoomReport("new", "started", Md5B)), 204);
    auto rows = service.Rows();
    EXPECT_EQ(rows["current"]["md5"], Md5B);
    EXPECT_EQ(rows["expected"], 5);
    EXPECT_EQ(rows["expectedSet"], true);
    EXPECT_EQ(rows["ready"], 1);
    EXPECT_EQ(service.Row("old")["state"], "outdated");

    // A new publish: who has not reported since is not yet seen, unless it
    // already runs that version.
    FDir.Write("upgrade.ini", "[settings]\nname=ExamClient\nmd5=" + Md5A + "\n");
    // File times come from a coarse clock: state plainly that it is later.
    std::filesystem::last_write_time(descriptor, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(service.Row("old")["state"], "ready");
    EXPECT_EQ(service.Row("new")["state"], "unseen");
}

TEST_F(RoomStatus, RefusesReportsThatDoNotFit) {
    RoomStatusService service(FDb);
    auto with = [](const char* key, nlohmann::json value) {
        auto doc = nlohmann::json::parse(ReportJson(RoomReport("pc-01", "failed", Md5A, "x")));
        doc[key] = std::move(value);
        return doc.dump();
    };
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* type = "application/json";
    } cases[] = {
        {"not JSON", "workstation=pc-01", 400},
        {"an array", "[1,2]", 400},
        {"not UTF-8", "{\"workstation\":\"pc-\xff\",\"phase\":\"download\",\"result\":\"failed\"}", 400},
        {"lone surrogate", R"({"workstation":"pc-\ud800","phase":"download","result":"failed"})", 400},
        {"no workstation", R"({"phase":"download","result":"failed"})", 400},
        {"empty workstation", with("workstation", ""), 400},
        {"name too long", with("workstation", std::string(65, 'n')), 400},
        {"line break in the name", with("workstation", "pc\nforged row"), 400},
        {"unknown phase", with("phase", "reboot"), 400},
        {"unknown result", with("result", "run this"), 400},
        {"number as name", with("workstation", 7), 400},
        {"address by name", with("address", "pc-01.example"), 400},
        {"md5 not hex", with("package", {{"md5", std::string(32, 'z')}}), 400},
        {"negative bytes", with("source", {{"http", -1}}), 400},
        {"unknown timing", with("timings", {{"lunch", 5}}), 400},
        {"message too long", with("message", std::string(4097, 'm')), 400},
        {"too large", with("extra", std::string(20000, ' ')), 413},
        {"form post", with("result", "started"), 415, "application/x-www-form-urlencoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service.Post(c.body, c.type), c.status);
    }
    EXPECT_TRUE(service.Rows()["rows"].empty());

    // Nothing else takes a request: no command channel, no changes.
    httplib::Client client("127.0.0.1", service.Port());
    for (const char* path : {"/", "/rows.json", "/run", "/report/x"}) {
        SCOPED_TRACE(path);
        auto res = client.Post(path, "{}", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    auto del = client.Delete("/rows.json");
    ASSERT_TRUE(del);
    EXPECT_NE(del->status, 200);
}

TEST_F(RoomStatus, LimitsTheReportsOfOneAddress) {
    RoomStatusService service(FDb);
    int accepted = 0, limited = 0;
    for (int i = 0; i < 40; ++i) {
        int status = service.Post(RoomReport("pc-" + std::to_string(i), "running", Md5A));
        accepted += status == 204;
        limited += status == 429;
    }
    EXPECT_GE(accepted, 30) << "a burst of 30 passes";
    EXPECT_GT(limited, 0);
    EXPECT_EQ(accepted + limited, 40);
    EXPECT_EQ(service.Rows()["rows"].size(), std::size_t(accepted));
}

TEST_F(RoomStatus, ShowPrintsTheTable) {
    RoomStatusService service(FDb);
    ASSERT_EQ(service.Post(RoomReport("pc-01", "started", Md5A)), 204);
    ASSERT_EQ(service.Post(RoomReport("考场-02", "failed", Md5A, Denied)), 204);
    const std::string server = " --server " + service.Server();

    auto tsv = Tool("show --tsv" + server);
    ASSERT_EQ(tsv.code, 0) << tsv.out;
    EXPECT_EQ(tsv.out,
              "workstation\taddress\tstate\tinstalled\twhen\tsource\tmessage\n"
              "pc-01\t192.168.10.15\tready\tExamClient (aaaaaaaa)\t" +
                  service.Row("pc-01")["received"].get<std::string>() +
                  "\thttp=4096,peers=1048576\t\n"
                  "考场-02\t192.168.10.19\tfailed\tExamClient (aaaaaaaa)\t" +
                  service.Row("考场-02")["received"].get<std::string>() +
                  "\thttp=4096,peers=1048576\t下载安装包失败!无法保存安装包：没有权限 /opt/autoupdate/packages/\n");

    auto json = Tool("show --json" + server);
    ASSERT_EQ(json.code, 0);
    auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    EXPECT_EQ(doc["rows"], service.Rows()["rows"]);

    auto table = Tool("show" + server);
    EXPECT_NE(table.out.find("1 of 2 ready"), std::string::npos) << table.out;

    auto gone = Tool("show --server 127.0.0.1:" + std::to_string(FreePort()));
    EXPECT_EQ(gone.code, 1);
    EXPECT_NE(gone.out.find("room-status: cannot reach"), std::string::npos) << gone.out;
}

TEST_F(RoomStatus, WaitEndsOnceEnoughWorkstationsStarted) {
    RoomStatusService service(FDb);
    ASSERT_EQ(service.Post(RoomReport("pc-01", "started", Md5A)), 204);
    ASSERT_EQ(service.Post(RoomReport("pc-02", "failed", Md5A, Denied)), 204);
    const std::string server = " --server " + service.Server();

    auto missing = Tool("wait --count 3 --timeout 0" + server);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out,
              "room-status: 1 of 3 ready after 0 s; not ready:\n"
              "  pc-02\t192.168.10.15\tfailed while downloading: 下载安装包失败!无法保存安装包：没有权限 "
              "/opt/autoupdate/packages/\n"
              "  and 1 never seen\n");

    // The room becomes ready while wait polls.
    const std::string out = FDir / "wait.out";
    FILE* waiting = popen((std::string(ROOM_STATUS_PATH) + " wait --count 2 --timeout 60" + server + " >" +
                           Quoted(out) + " 2>&1; echo $?")
                              .c_str(),
                          "r");
    ASSERT_TRUE(waiting);
    ASSERT_EQ(service.Post(RoomReport("pc-02", "started", Md5A)), 204);
    char code[16] = {};
    ASSERT_TRUE(fgets(code, sizeof code, waiting));
    pclose(waiting);
    EXPECT_STREQ(code, "0\n") << ReadFileBytes(out);
    EXPECT_EQ(ReadFileBytes(out), "room-status: 2 of 2 ready\n");
}

TEST_F(RoomStatus, StartsAndStopsWithoutSystemd) {
    const int port = FreePort();
    const std::string args = " --db " + Quoted(FDb);
    const std::string log = FDir / "start.log";
    auto started = RunCommand(std::string(ROOM_STATUS_PATH) + " start --listen 127.0.0.1:" + std::to_string(port) +
                              args + " >" + Quoted(log) + " 2>&1 </dev/null; echo $?");
    EXPECT_EQ(started.out, "0\n") << ReadFileBytes(log);
    EXPECT_TRUE(Listens(port));
    auto stopped = Tool("stop" + args);
    EXPECT_EQ(stopped.out, "room-status: stopped\n");
    EXPECT_TRUE(Within(std::chrono::seconds(3), [&] { return !Listens(port); }));
    EXPECT_EQ(Tool("stop" + args).out, "room-status: not running\n");
}

TEST_F(RoomStatus, ListensOnlyWhereItIsTold) {
    EXPECT_EQ(Tool("serve --listen localhost:80 --db " + Quoted(FDb)).code, 1) << "names are not resolved";
    RoomStatusService service(FDb);
    EXPECT_FALSE(CanBind("127.0.0.1", service.Port()));
    EXPECT_TRUE(CanBind("127.0.0.2", service.Port())) << "the port is taken on 127.0.0.1 only";
    auto twice = Tool("serve --listen " + service.Server() + " --db " + Quoted(FDir / "other.db"));
    EXPECT_EQ(twice.code, 1);
    EXPECT_NE(twice.out.find("cannot listen on 127.0.0.1 port"), std::string::npos) << twice.out;
}

// The store itself, with small bounds.
TEST_F(RoomStatus, StoreBoundsWorkstationsAndForgetsTheSilent) {
    TRoomLimits limits;
    limits.KeepDays = 1;
    limits.MaxWorkstations = 2;
    limits.MaxReports = 3;
    TRoomStore store(FDb, limits);
    const std::int64_t day = 24 * 3600 * 1000, t0 = 1'700'000'000'000;
    std::string why;
    ASSERT_TRUE(store.Add(RoomReport("a", "running", Md5A), "10.0.0.1", t0, why));
    ASSERT_TRUE(store.Add(RoomReport("b", "started", Md5A), "10.0.0.2", t0 + day, why));
    EXPECT_FALSE(store.Add(RoomReport("c", "started", Md5A), "10.0.0.3", t0 + day, why));
    EXPECT_EQ(why, "the table holds 2 workstations already");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.Add(RoomReport("b", "started", Md5A), "10.0.0.2", t0 + day, why));
    EXPECT_EQ(store.FirstSeen(Md5A), t0);

    store.Prune(t0 + day + 1);
    auto rows = store.Latest();
    ASSERT_EQ(rows.size(), 1u) << "a is silent for more than a day";
    EXPECT_EQ(rows[0].Report.Workstation, "b");
    EXPECT_EQ(rows[0].ReceivedMs, t0 + day);
    EXPECT_TRUE(store.Add(RoomReport("c", "started", Md5A), "10.0.0.3", t0 + day, why)) << "room for c now";
}

}  // namespace
