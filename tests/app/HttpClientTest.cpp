#include "HttpClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "HttpServer.h"
#include "Platform.h"
#include "TempDir.h"

namespace {

// Sets (or with nullptr removes) a variable of this process's environment.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

TEST(HttpClient, SavesTheBodyAndSendsTheFixedHeaders) {
    HttpServer server;
    server.Serve("/upgrade.ini", "[settings]\nname=client\n", "text/plain");
    TempDir dir;
    THttpClient http;
    std::string err;
    ASSERT_TRUE(http.Get(server.Url("/upgrade.ini"), dir / "d.ini", &err)) << err;
    EXPECT_EQ(ReadFileBytes(dir / "d.ini"), "[settings]\nname=client\n");
    // The listing has to come before the file "plain" is written below, which would add a second
    // entry.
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
    http.SetLimits({1000, 1024, 300, 3000});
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
    // Only the name and value come back; the Path attribute is for the client. This request was
    // made after Disconnect, so it also shows that the cookie outlives the connection.
    EXPECT_EQ(requests[1].Cookie, "session=abc123");
    EXPECT_EQ(requests[2].Cookie, "");
}

TEST(HttpClient, IgnoresProxySettings) {
    HttpServer server;
    server.Serve("/f", "direct");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) SetEnv(name, "http://127.0.0.1:1");
    TempDir dir;
    THttpClient http;
    bool ok = http.Get(server.Url("/f"), dir / "f");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) SetEnv(name, nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ReadFileBytes(dir / "f"), "direct");
}

TEST(HttpClient, LargeBodyReportsProgressAndRunsThePump) {
    std::string body(5 * 1024 * 1024 + 123, '\0');
    // Byte i is i * 131 / 8 cut to eight bits, which gives 0, 16, 32, 49 and so on. Neighbouring
    // bytes differ, so lost or swapped ones can show, which a uniform body would hide. The odd 123
    // bytes in the size make the last piece of the body an uneven one.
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
    // The hook refers to the local counter, so it must be gone before the ASSERT below can leave
    // the test.
    Platform::SetMessagePumpHook(nullptr);
    ASSERT_TRUE(ok);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print two bodies of five megabytes on a
    // mismatch.
    EXPECT_TRUE(ReadFileBytes(dir / "big") == body);
    EXPECT_GT(pumped, 0);
    ASSERT_FALSE(seen.empty());
    // Strictly rising: a report that repeats the previous count fails as well. The last one must
    // give 5243003 for both the bytes received and the total.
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
    // Works only because the throwing callback was taken off first; this body would set it off
    // again.
    EXPECT_TRUE(http.Get(server.Url("/big"), target));
}

// Short limits stand in for the real ones: a stalled and a trickling answer
// both fail once a window passes below the minimum rate, and the window is
// told that the client waits.
TEST(HttpClient, StalledAndTricklingAnswersFailWithinTheWindow) {
    HttpServer server;
    server.Stall("/stall");
    server.Trickle("/trickle", 10);  // 100 B/s
    TempDir dir;
    THttpClient http;
    http.SetLimits({1000, 1000, 400, 150});
    for (const char* path : {"/stall", "/trickle"}) {
        SCOPED_TRACE(path);
        std::vector<bool> waits;
        http.OnWaiting = [&](bool waiting) { waits.push_back(waiting); };
        std::string err;
        EXPECT_FALSE(http.Get(server.Url(path), dir / "f", &err));
        EXPECT_EQ(http.LastFault(), THttpFault::hfNetwork);
        EXPECT_EQ(err, "less than 400 bytes in 400 ms");
        // Silence shows as waiting; a trickle is no silence.
        const std::vector<bool> expected = *(path + 1) == 's' ? std::vector<bool>{true, false} : std::vector<bool>{};
        EXPECT_EQ(waits, expected);
    }
    EXPECT_TRUE(SortedEntries(dir.Path()).empty());
}

TEST(HttpClient, BodyOverTheLimitFailsAsTooLarge) {
    HttpServer server;
    server.Serve("/sized", std::string(100, 'x'));
    // Chunked: no length to refuse up front.
    server.Route("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // The offset grows by 100 with each write, so the body ends after ten pieces, at 1000
            // bytes. The limit of 99 is already passed by the first piece.
            if (offset >= 1000) {
                sink.done();
                return true;
            }
            return sink.write(std::string(100, 'x').data(), 100);
        });
    });
    TempDir dir;
    std::string target = dir.Write("t", "old");
    THttpClient http;
    http.SetMaxBodySize(99);
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(http.Get(server.Url(path), target));
        EXPECT_EQ(http.LastFault(), THttpFault::hfTooLarge);
        EXPECT_EQ(ReadFileBytes(target), "old");
    }
    // The limit itself is still allowed: 100 bytes pass at 100 and fail at 99.
    http.SetMaxBodySize(100);
    EXPECT_TRUE(http.Get(server.Url("/sized"), target));
}

// A server that drops the first connection halfway, then honours Range with
// If-Range (or not).
class ResumingServer {
public:
    // Fills three megabytes with the same pseudo-random bytes on every run, taking the top eight
    // bits of a 32-bit state that wraps around. A resumed file joined at the wrong place would
    // then differ from Body.
    ResumingServer() : Body(3 << 20, '\0') {
        std::uint32_t x = 7;
        for (char& c : Body) c = char((x = x * 1103515245 + 12345) >> 24);
        Server.Route("/pkg", [this](const httplib::Request& req, httplib::Response& res) {
            // The server library runs handlers on its own threads, so the lock covers CutNext and
            // Ranges. The content providers below run after the handler has returned, without the
            // lock, and read nothing but Body.
            std::lock_guard lock(Mutex);
            // Recorded before any branch, so a request that is cut off counts too. A missing
            // header reads as empty, and a plain request is stored as "|".
            Ranges.push_back(req.get_header_value("Range") + "|" + req.get_header_value("If-Range"));
            res.set_header("ETag", ETag);
            const std::string range = req.get_header_value("Range");
            if (CutNext) {
                CutNext = false;
                res.set_content_provider(Body.size(), "application/zip",
                                         [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             // Body.size() is announced as the length, but
                                             // returning false ends the answer early. That happens
                                             // at offset 1572864, after 24 writes of 64 KiB, and
                                             // the client is left with a partial body.
                                             if (offset >= Body.size() / 2) return false;
                                             return sink.write(Body.data() + offset, 64 * 1024);
                                         });
            } else if (Honour && !range.empty() && req.get_header_value("If-Range") == ETag) {
                // The server library cuts the range out and answers 206.
                res.set_content(Body, "application/zip");
            } else {
                // The whole body, as a server without Range support sends it. The
                // server library turns a 200 into 206 for any request with a
                // Range; 203, another plain success, stands for that 200.
                res.status = 203;
                res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= Body.size()) {
                        sink.done();
                        return true;
                    }
                    // The minimum keeps the last write inside Body, should its size stop being a
                    // multiple of 64 KiB.
                    return sink.write(Body.data() + offset, std::min<std::size_t>(64 * 1024, Body.size() - offset));
                });
            }
        });
    }
    std::string Body;
    std::string ETag = "\"v1\"";
    bool CutNext = true;
    bool Honour = true;
    std::mutex Mutex;
    std::vector<std::string> Ranges;  // Range|If-Range of each request
    // Declared last so that it is built last and destroyed first, while Body, Mutex and Ranges,
    // which its handler uses, still exist.
    HttpServer Server;
};

TEST(HttpClient, ResumesACutDownloadWhereItStopped) {
    struct Case {
        const char* name;
        bool honour;          // the server speaks Range
        const char* etagNext; // the server's version at the second request
        bool resumed;
    } cases[] = {
        {"Resumed", true, "\"v1\"", true},
        {"NewerVersionStartsOver", true, "\"v2\"", false},
        {"NoRangeSupportGetsAFullDownload", false, "\"v1\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResumingServer rs;
        TempDir dir;
        const std::string target = dir / "client.zip";
        THttpClient http;
        EXPECT_FALSE(http.GetResumable(rs.Server.Url("/pkg"), target));
        const std::int64_t kept = Platform::FileSize(dir / ".client.zip.part");
        EXPECT_GT(kept, 0);
        EXPECT_EQ(ReadFileBytes(dir / ".client.zip.part-info"), "\"v1\"");
        EXPECT_FALSE(Platform::PathExists(target));
        // A server that cannot be reached for a while costs nothing of it.
        EXPECT_FALSE(http.GetResumable("http://127.0.0.1:1/pkg", target));
        EXPECT_EQ(Platform::FileSize(dir / ".client.zip.part"), kept);

        rs.Honour = c.honour;
        rs.ETag = c.etagNext;
        std::int64_t bytesSeen = 0;
        http.OnData = [&](const char*, std::size_t n) { bytesSeen += std::int64_t(n); };
        std::string err;
        ASSERT_TRUE(http.GetResumable(rs.Server.Url("/pkg"), target, -1, &err)) << err << " " << rs.Ranges.back();
        EXPECT_TRUE(ReadFileBytes(target) == rs.Body);
        EXPECT_EQ(http.ResumedFrom(), c.resumed ? kept : 0);
        EXPECT_EQ(bytesSeen, std::int64_t(rs.Body.size()) - http.ResumedFrom());
        EXPECT_EQ(SortedEntries(dir.Path()), std::vector<std::string>{"client.zip"});
        EXPECT_EQ(rs.Ranges.back(), "bytes=" + std::to_string(kept) + "-|\"v1\"");
    }
}

// With the package's size known, a part needs no validator: a complete one
// (killed before its rename) needs no request, a longer one is no part of it.
TEST(HttpClient, AStatedTotalDecidesWhatPartGoesOn) {
    TempDir dir;
    HttpServer server;
    std::string body(100000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 31 >> 3);
    server.Serve("/pkg", body);
    struct Case {
        const char* name;
        std::string part;
        int requests;
        std::int64_t resumedFrom;
    } cases[] = {
        {"complete", body, 0, std::int64_t(body.size())},
        {"longer than the package", body + "x", 1, 0},
        {"a prefix", body.substr(0, 40000), 1, 40000},
    };
    const std::string target = dir / "client.zip";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target);
        dir.Write(".client.zip.part", c.part);
        const int before = server.Hits("/pkg");
        THttpClient http;
        std::string err;
        ASSERT_TRUE(http.GetResumable(server.Url("/pkg"), target, std::int64_t(body.size()), &err)) << err;
        EXPECT_TRUE(ReadFileBytes(target) == body);
        EXPECT_EQ(server.Hits("/pkg") - before, c.requests);
        EXPECT_EQ(http.ResumedFrom(), c.resumedFrom);
        EXPECT_EQ(SortedEntries(dir.Path()), std::vector<std::string>{"client.zip"});
    }
}

TEST(HttpClient, LeftoversOfKilledDownloadsAreRemoved) {
    TempDir dir;
    for (const char* name : {".client.zip.a1B2c3", ".client.zip.part", ".client.zip.part-info", ".old.zip.part",
                             ".old.zip.part-info", ".client.zip.note", "client.zip", ".other.part"})
        dir.Write(name, "x");
    THttpClient::RemoveLeftovers(dir / "client.zip");
    // The current part may still be resumed; another package's part goes
    // with or without its validator (a stated size resumes without one).
    EXPECT_EQ(SortedEntries(dir.Path()), (std::vector<std::string>{".client.zip.note", ".client.zip.part",
                                                                    ".client.zip.part-info", "client.zip"}));
    // A part longer than the package can be goes too.
    THttpClient::RemoveLeftovers(dir / "client.zip", 0);
    EXPECT_EQ(SortedEntries(dir.Path()), (std::vector<std::string>{".client.zip.note", "client.zip"}));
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
    // EXPECT rather than ASSERT, so that a failure still reaches the call that clears the hook.
    // With the hook left in place, the later download would meet the same exception.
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
    // Longer than the new text, 27 bytes against 11, so an overwrite without truncation would
    // leave a visible tail.
    std::string target = dir.Write("f", "old content that was longer");
    THttpClient http;
    ASSERT_TRUE(http.Get(server.Url("/f"), target));
    EXPECT_EQ(ReadFileBytes(target), "new content");
}

}  // namespace
