// The room's page in a real browser: headless Chromium, driven through the
// DevTools protocol on a pipe, loads the page of a real service, the table is
// read as rendered (texts and computed colours) and a screenshot is saved.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RoomStatusService.h"
#include "RoomStore.h"
#include "TempDir.h"

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string FindChromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// Chromium with --remote-debugging-pipe: commands go in on its fd 3, answers
// and events come out on its fd 4, each message ended by a NUL.
class Chromium {
public:
    Chromium(const std::string& program, const std::string& profile) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        FWrite = in[1];
        FRead = out[0];
        std::vector<std::string> args{program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe",
                                      "--window-size=1280,1000", "about:blank"};
        if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Through high numbers first: a dup2 onto itself would keep close-on-exec.
        posix_spawn_file_actions_adddup2(&fa, in[0], 100);
        posix_spawn_file_actions_adddup2(&fa, out[1], 101);
        posix_spawn_file_actions_adddup2(&fa, 100, 3);
        posix_spawn_file_actions_adddup2(&fa, 101, 4);
        posix_spawn_file_actions_addclose(&fa, 100);
        posix_spawn_file_actions_addclose(&fa, 101);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_adddup2(&fa, devnull, 1);
        posix_spawn_file_actions_adddup2(&fa, devnull, 2);
        if (posix_spawn(&FPid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) FPid = 0;
        posix_spawn_file_actions_destroy(&fa);
        close(devnull);
        close(in[0]);
        close(out[1]);
    }
    ~Chromium() {
        if (FPid > 0) {
            Call("Browser.close", json::object());
            int status = 0;
            for (int i = 0; i < 250 && waitpid(FPid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
            if (waitpid(FPid, &status, WNOHANG) == 0) {
                kill(FPid, SIGKILL);
                waitpid(FPid, &status, 0);
            }
        }
        if (FWrite >= 0) close(FWrite);
        if (FRead >= 0) close(FRead);
    }
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // The result of one command, or null after 30 s without its answer.
    json Call(const std::string& method, json params, const std::string& session = {}) {
        json msg = {{"id", ++FId}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) msg["sessionId"] = session;
        std::string text = msg.dump();
        text.push_back('\0');
        if (write(FWrite, text.data(), text.size()) != ssize_t(text.size())) return nullptr;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            std::size_t nul;
            while ((nul = FBuffer.find('\0')) != std::string::npos) {
                json answer = json::parse(FBuffer.substr(0, nul), nullptr, false);
                FBuffer.erase(0, nul + 1);
                if (answer.is_object() && answer.value("id", -1) == FId)
                    return answer.contains("result") ? answer["result"] : json(nullptr);
            }
            pollfd p{FRead, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char buf[65536];
            ssize_t n = read(FRead, buf, sizeof buf);
            if (n <= 0) return nullptr;
            FBuffer.append(buf, std::size_t(n));
        }
        return nullptr;
    }

    // A new tab showing url; its session's id, empty on failure.
    std::string Open(const std::string& url) {
        json target = Call("Target.createTarget", {{"url", url}});
        if (!target.is_object()) return {};
        json attached = Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
        return attached.is_object() ? attached.value("sessionId", "") : "";
    }

    // The value of a script that returns JSON text, in session.
    json Evaluate(const std::string& session, const std::string& script) {
        json r = Call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}}, session);
        if (!r.is_object() || !r["result"]["value"].is_string()) return nullptr;
        return json::parse(r["result"]["value"].get<std::string>(), nullptr, false);
    }

    bool Running() const { return FPid > 0; }

private:
    pid_t FPid = 0;
    int FWrite = -1, FRead = -1;
    int FId = 0;
    std::string FBuffer;
};

// The table as a person sees it.
constexpr const char* ReadTable = R"JS(JSON.stringify({
  count: document.getElementById('count').textContent,
  pwned: typeof window.pwned !== 'undefined',
  scripts: document.scripts.length,
  rows: [...document.querySelectorAll('#room tbody tr')].map(tr => {
    const badge = tr.querySelector('td.state span');
    return { name: tr.querySelector('td.workstation').textContent,
             state: badge.textContent,
             colour: getComputedStyle(badge).backgroundColor,
             message: tr.querySelector('td.message').textContent,
             source: tr.querySelector('td.source').textContent };
  })
}))JS";

const std::string Current(32, 'c'), Older(32, '0');
const std::string Hostile = "<script>pwned=1</script><img src=x onerror=pwned=1>";

TEST(RoomStatusPage, ShowsTheRoomInABrowser) {
    const std::string chromium = FindChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    if (sodium_init() < 0) GTEST_FAIL();
    TempDir dir;
    const std::string db = dir / "room.db";
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // Two workstations last seen before this round began (an hour ago).
    {
        TRoomStore store(db, {});
        std::string why;
        for (const char* name : {"pc-19", "pc-20"})
            ASSERT_TRUE(store.Add(RoomReport(name, "started", Older), "192.168.10.200", now - 7'200'000, why));
    }
    const std::string descriptor = dir.Write("upgrade.ini", "[settings]\nname=ExamClient\nmd5=" + Current + "\n");
    std::filesystem::last_write_time(descriptor, std::filesystem::file_time_type::clock::now() - 1h);
    RoomStatusService service(db, {"--descriptor", descriptor, "--expect", "20"});

    std::map<std::string, std::string> expected;  // workstation -> state text
    for (int i = 1; i <= 17; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "pc-%02d", i);
        TReport r = RoomReport(name, "started", Current);
        std::string text = "client started";
        if (i == 4 || i == 9 || i == 13) {
            r = RoomReport(name, "failed", Older, "下载安装包失败!无法保存安装包：没有权限");
            text = "failed while downloading";
        } else if (i == 6) {
            r = RoomReport(name, "running", Older);
            text = "downloading";
        } else if (i == 11) {
            r = RoomReport(name, "started", Older);
            text = "started an older version";
        }
        r.Address = "192.168.10." + std::to_string(20 + i);
        ASSERT_EQ(service.Post(r), 204);
        expected[name] = text;
    }
    ASSERT_EQ(service.Post(RoomReport(Hostile, "failed", Older, "<b>not bold</b>")), 204);
    expected[Hostile] = "failed while downloading";
    expected["pc-19"] = expected["pc-20"] = "not yet seen";

    TempDir profile;
    Chromium browser(chromium, profile.Path());
    ASSERT_TRUE(browser.Running());
    const std::string session = browser.Open("http://" + service.Server() + "/");
    ASSERT_FALSE(session.empty()) << "no tab";

    auto table = [&] { return browser.Evaluate(session, ReadTable); };
    json shown;
    for (int i = 0; i < 300; ++i) {  // the script fills the table after the page loads
        shown = table();
        if (shown.is_object() && shown["rows"].size() == expected.size()) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(shown.is_object());
    ASSERT_EQ(shown["rows"].size(), expected.size()) << shown.dump(1);
    EXPECT_EQ(shown["count"], "12 of 20 ready");
    EXPECT_FALSE(shown["pwned"]);
    EXPECT_EQ(shown["scripts"], 1);
    const std::map<std::string, std::string> colours{
        {"client started", "rgb(46, 125, 50)"},          {"failed while downloading", "rgb(198, 40, 40)"},
        {"downloading", "rgb(21, 101, 192)"},           {"started an older version", "rgb(239, 108, 0)"},
        {"not yet seen", "rgb(117, 117, 117)"}};
    for (const auto& row : shown["rows"]) {
        const std::string name = row["name"];
        SCOPED_TRACE(name);
        ASSERT_TRUE(expected.count(name)) << "a row for a workstation that did not report";
        EXPECT_EQ(row["state"], expected[name]);
        EXPECT_EQ(row["colour"], colours.at(expected[name]));
    }
    for (const auto& row : shown["rows"]) {
        if (row["name"] == Hostile) {
            EXPECT_EQ(row["message"], "<b>not bold</b>") << "shown as text";
        }
    }
    EXPECT_EQ(shown["rows"][0]["source"], "HTTP 4 KB, peers 1.0 MB");

    // The page follows the room without a reload.
    ASSERT_EQ(service.Post(RoomReport("pc-04", "started", Current)), 204);
    bool followed = false;
    for (int i = 0; i < 300 && !followed; ++i) {
        shown = table();
        followed = shown.is_object() && shown["count"] == "13 of 20 ready";
        if (!followed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(followed) << shown.dump(1);

    json shot = browser.Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, session);
    ASSERT_TRUE(shot.is_object() && shot["data"].is_string());
    const std::string b64 = shot["data"];
    std::vector<unsigned char> png(b64.size());
    std::size_t len = 0;
    ASSERT_EQ(sodium_base642bin(png.data(), png.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    std::ofstream(ROOM_STATUS_SCREENSHOT, std::ios::binary).write(reinterpret_cast<char*>(png.data()), std::streamsize(len));
    std::printf("screenshot: %s\n", ROOM_STATUS_SCREENSHOT);

    // The filter shows the failed ones only.
    browser.Evaluate(session, "document.querySelector('input[value=failed]').click(); '1'");
    shown = table();
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["rows"].size(), 3u) << "pc-09, pc-13 and the hostile one";
}

}  // namespace
