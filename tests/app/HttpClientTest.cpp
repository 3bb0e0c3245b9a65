#include "HttpClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "HttpServer.h"
#include "Platform.h"
#include "TempDir.h"

namespace {

TEST(HttpClient, SavesTheBodyAndSendsTheFixedHeaders) {
    HttpServer server;
    server.Serve("/upgrade.ini", "[settings]\nname=client\n", "text/plain");
    TempDir dir;
    THttpClient http;
    std::string err;
    ASSERT_TRUE(http.Get(server.Url("/upgrade.ini"), dir / "d.ini", &err)) << err;
    EXPECT_EQ(ReadFileBytes(dir / "d.ini"), "[settings]\nname=client\n");
    EXPECT_EQ(SortedEntries(dir.Path()), std::vector<std::string>{"d.ini"});
    // Saved as any new file is, not with the private mode of its temporary.
    std::string plain = dir.Write("plain", "");
    EXPECT_EQ(std::filesystem::status(dir / "d.ini").permissions(),
              std::filesystem::status(plain).permissions());
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Accept, "text/html, */*");
    EXPECT_EQ(requests[0].UserAgent, "Mozilla/3.0 (compatible; Indy Library)");
}

TEST(HttpClient, FailuresLeaveTheTargetUntouched) {
    HttpServer server;
    server.Route("/500", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("oops", "text/plain");
    });
    server.Redirect("/moved", "/elsewhere");
    server.Serve("/elsewhere", "redirected body");
    server.Stall("/stall");
    struct Case {
        const char* name;
        std::string url;
    } cases[] = {
        {"NotFound", server.Url("/none")},
        {"ServerError", server.Url("/500")},
        {"RedirectNotFollowed", server.Url("/moved")},
        {"Stalled", server.Url("/stall")},
        {"NoServer", "http://127.0.0.1:1/x"},
        {"OtherProtocol", "file:///etc/hostname"},
        {"NotAUrl", "::"},
    };
    TempDir dir;
    std::string target = dir.Write("target", "old");
    THttpClient http;
    http.SetStallTimeout(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_FALSE(http.Get(c.url, target, &err));
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(ReadFileBytes(target), "old");
        EXPECT_EQ(SortedEntries(dir.Path()), std::vector<std::string>{"target"});
    }
    EXPECT_EQ(server.Hits("/elsewhere"), 0);
    // A target in a missing folder fails before any request.
    EXPECT_FALSE(http.Get(server.Url("/elsewhere"), dir / "no/file"));
}

TEST(HttpClient, CarriesCookiesForTheRun) {
    HttpServer server;
    server.Route("/upgrade.ini", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=abc123; Path=/");
        res.set_content("x", "text/plain");
    });
    server.Serve("/pkg.zip", "zip");
    TempDir dir;
    {
        THttpClient http;
        ASSERT_TRUE(http.Get(server.Url("/upgrade.ini"), dir / "a"));
        // Closing the connections keeps the cookies and the client usable.
        http.Disconnect();
        ASSERT_TRUE(http.Get(server.Url("/pkg.zip"), dir / "b"));
    }
    // A new client (a new run) starts without them: nothing was stored.
    THttpClient fresh;
    ASSERT_TRUE(fresh.Get(server.Url("/pkg.zip"), dir / "c"));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].Cookie, "");
    EXPECT_EQ(requests[1].Cookie, "session=abc123");
    EXPECT_EQ(requests[2].Cookie, "");
}

TEST(HttpClient, IgnoresProxySettings) {
    HttpServer server;
    server.Serve("/f", "direct");
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    setenv("all_proxy", "http://127.0.0.1:1", 1);
    TempDir dir;
    THttpClient http;
    bool ok = http.Get(server.Url("/f"), dir / "f");
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("all_proxy");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ReadFileBytes(dir / "f"), "direct");
}

TEST(HttpClient, LargeBodyReportsProgressAndRunsThePump) {
    std::string body(5 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 >> 3);
    HttpServer server;
    server.Serve("/big", body);
    TempDir dir;
    THttpClient http;
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    http.OnProgress = [&](std::int64_t got, std::int64_t total) { seen.emplace_back(got, total); };
    int pumped = 0;
    Platform::SetMessagePumpHook([&] {
        ++pumped;
        return false;
    });
    bool ok = http.Get(server.Url("/big"), dir / "big");
    Platform::SetMessagePumpHook(nullptr);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ReadFileBytes(dir / "big") == body);
    EXPECT_GT(pumped, 0);
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
    EXPECT_EQ(seen.back(), std::make_pair(std::int64_t(body.size()), std::int64_t(body.size())));
}

TEST(HttpClient, CallbackErrorEndsTheTransferAndLeavesThroughGet) {
    HttpServer server;
    server.Serve("/big", std::string(4 << 20, 'x'));
    TempDir dir;
    std::string target = dir.Write("big", "old");
    THttpClient http;
    http.OnProgress = [](std::int64_t, std::int64_t) { throw std::runtime_error("view gone"); };
    EXPECT_THROW(http.Get(server.Url("/big"), target), std::runtime_error);
    EXPECT_EQ(ReadFileBytes(target), "old");
    EXPECT_EQ(SortedEntries(dir.Path()), std::vector<std::string>{"big"});
    // The client stays usable.
    http.OnProgress = nullptr;
    EXPECT_TRUE(http.Get(server.Url("/big"), target));
}

// The window's event handlers run inside the message pump; one that throws
// must not leave the transfer half set up for the downloads that follow.
TEST(HttpClient, ErrorFromTheMessagePumpLeavesTheClientUsable) {
    HttpServer server;
    server.Stall("/stall");
    server.Serve("/f", "after the error");
    TempDir dir;
    std::string target = dir.Write("f", "old");
    THttpClient http;
    Platform::SetMessagePumpHook([]() -> bool { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(http.Get(server.Url("/stall"), target), std::runtime_error);
    Platform::SetMessagePumpHook(nullptr);
    EXPECT_EQ(ReadFileBytes(target), "old");
    EXPECT_EQ(SortedEntries(dir.Path()), std::vector<std::string>{"f"});
    std::string err;
    EXPECT_TRUE(http.Get(server.Url("/f"), target, &err)) << err;
    EXPECT_EQ(ReadFileBytes(target), "after the error");
}

TEST(HttpClient, ReplacesAnExistingFileOnlyWhenComplete) {
    HttpServer server;
    server.Serve("/f", "new content");
    TempDir dir;
    std::string target = dir.Write("f", "old content that was longer");
    THttpClient http;
    ASSERT_TRUE(http.Get(server.Url("/f"), target));
    EXPECT_EQ(ReadFileBytes(target), "new content");
}

}  // namespace
