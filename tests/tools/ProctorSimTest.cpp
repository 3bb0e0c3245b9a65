// proctor-sim as the demo and the tests meet it: the real program on
// 127.0.0.1, serving a folder with the validators and ranges of nginx, so a
// cut package download resumes against it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "HttpClient.h"
#include "Platform.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;

// proctor-sim serving folder, until the end of the test.
class TProctorSim {
public:
    // Blocks until the child has printed its URL line, so the port is known when the constructor
    // returns. The parent closes its own write end before reading: otherwise a child that died
    // early would never give end of file and the read would hang. If exec fails, the child leaves
    // with 127, the URL stays empty and the port 0.
    explicit TProctorSim(const std::string& folder) {
        int out[2];
        if (::pipe(out) != 0) return;
        FPid = ::fork();
        // _exit, not exit: the child must not run the exit handlers or flush the buffered output
        // that fork copied from the test process.
        if (FPid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::freopen("/dev/null", "w", stderr);
            ::execl(PROCTOR_SIM_PATH, PROCTOR_SIM_PATH, folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line is the URL, printed once it listens.
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') FUrl += c;
        ::close(out[0]);
        const std::size_t colon = FUrl.rfind(':');
        if (colon != std::string::npos) FPort = std::atoi(FUrl.c_str() + colon + 1);
    }
    ~TProctorSim() {
        // Without a child FPid is -1, and kill(-1) would signal every process this account may
        // signal.
        if (FPid <= 0) return;
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
    TProctorSim(const TProctorSim&) = delete;
    TProctorSim& operator=(const TProctorSim&) = delete;

    const std::string& Url() const { return FUrl; }
    int Port() const { return FPort; }

private:
    pid_t FPid = -1;
    std::string FUrl;
    int FPort = 0;
};

// A package of ten bytes whose time is 2026-01-01 00:00:00 UTC.
class ProctorSim : public testing::Test {
protected:
    ProctorSim() : FSite(Site()), FSim(FSite) { FClient.set_connection_timeout(5); }
    std::string Site() {
        FDir.Write("www/client.zip", "abcdefghij");
        FDir.Write("secret.txt", "not served");
        SetTime(1767225600);
        return FDir / "www";
    }
    // The file clock may count from another epoch than the system clock, hence from_sys.
    void SetTime(std::int64_t unixTime) const {
        const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unixTime));
        fs::last_write_time(FDir / "www/client.zip", fs::file_time_type::clock::from_sys(sys));
    }

    // Declaration order is start order: Site() fills FDir, FSim serves the result, FClient asks
    // FSim for its port. Destruction runs backwards, so the server is stopped before its folder
    // object goes.
    TempDir FDir;
    std::string FSite;
    TProctorSim FSim;
    httplib::Client FClient{"127.0.0.1", FSim.Port()};
};

// 1767225600 is 6955b900 in hex and ten bytes are a, which gives the tag. One second later only
// the time part moves, to 6955b901.
TEST_F(ProctorSim, SendsTheValidatorsOfNginx) {
    auto res = FClient.Get("/client.zip");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "abcdefghij");
    // nginx: the time and the size in hex.
    EXPECT_EQ(res->get_header_value("ETag"), "\"6955b900-a\"");
    EXPECT_EQ(res->get_header_value("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    // A changed file is another version, also at the same size.
    SetTime(1767225601);
    res = FClient.Get("/client.zip");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("ETag"), "\"6955b901-a\"");

    EXPECT_EQ(FClient.Get("/missing.zip")->status, 404);
    EXPECT_EQ(FClient.Get("/../secret.txt")->status, 404);
    EXPECT_EQ(FClient.Get("/sub/../../secret.txt")->status, 404);
}

TEST_F(ProctorSim, HonoursARangeWhileIfRangeStillMatches) {
    const std::string etag = "\"6955b900-a\"", date = "Thu, 01 Jan 2026 00:00:00 GMT";
    // Range ends are inclusive: 2-4 is three bytes, 8-99 is cut to 8-9, and -4 means the last
    // four, 10 - 4 = 6 onwards. A start equal to the size has nothing to send, so it is 416 even
    // with a matching tag.
    struct Case {
        const char* name;
        const char* range;
        std::string ifRange;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"Rest", "bytes=3-", "", 206, "defghij", "bytes 3-9/10"},
        {"RestOfTheSameETag", "bytes=3-", etag, 206, "defghij", "bytes 3-9/10"},
        {"RestOfTheSameDate", "bytes=3-", date, 206, "defghij", "bytes 3-9/10"},
        {"OtherETagGetsTheWholeFile", "bytes=3-", "\"6955b900-b\"", 200, "abcdefghij", ""},
        {"OtherDateGetsTheWholeFile", "bytes=3-", "Thu, 01 Jan 2026 00:00:01 GMT", 200, "abcdefghij", ""},
        {"WeakETagNeverMatches", "bytes=3-", "W/" + etag, 200, "abcdefghij", ""},
        {"Middle", "bytes=2-4", "", 206, "cde", "bytes 2-4/10"},
        {"EndPastTheFile", "bytes=8-99", "", 206, "ij", "bytes 8-9/10"},
        {"Suffix", "bytes=-4", "", 206, "ghij", "bytes 6-9/10"},
        {"StartAtTheEnd", "bytes=10-", etag, 416, "", "bytes */10"},
        {"SeveralRangesGetTheWholeFile", "bytes=0-1,4-5", "", 200, "abcdefghij", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers{{"Range", c.range}};
        if (!c.ifRange.empty()) headers.emplace("If-Range", c.ifRange);
        auto res = FClient.Get("/client.zip", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        // A missing header reads as an empty string, so the 200 cases also check that no
        // Content-Range is sent.
        EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
    }
}

// The updater's own client: a cut download resumes, unless the package
// changed in between.
TEST_F(ProctorSim, TheUpdatersCutDownloadResumes) {
    TempDir cache;
    const std::string target = cache / "client.zip";
    // The unchanged pass must come first: SetTime in the second makes the saved tag stale for
    // good.
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed" : "unchanged");
        cache.Write(".client.zip.part", "abcd");
        cache.Write(".client.zip.part-info", "\"6955b900-a\"");
        if (changed) SetTime(1767225700);
        THttpClient http;
        std::int64_t fetched = 0;
        // The stale part equals the first four bytes of the package, so the finished file looks
        // the same either way. Only the offset and the bytes received tell a resume (10 - 4 = 6)
        // from a fresh start (10).
        http.OnData = [&](const char*, std::size_t n) { fetched += std::int64_t(n); };
        std::string err;
        ASSERT_TRUE(http.GetResumable(FSim.Url() + "client.zip", target, -1, &err)) << err;
        EXPECT_EQ(ReadFileBytes(target), "abcdefghij");
        EXPECT_EQ(http.ResumedFrom(), changed ? 0 : 4);
        EXPECT_EQ(fetched, changed ? 10 : 6);
        fs::remove(target);
    }
}

}  // namespace
