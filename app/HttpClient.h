#pragma once

// HTTP GET into a file, through libcurl. One client serves a whole run: it
// keeps the cookies that responses set (in memory only) for later requests.
// No redirects are followed, only 2xx succeeds, no proxy is ever used, and
// only http and https are spoken. Every wait is bounded: connecting, and a
// minimum rate over a window, so a stalled or trickling server fails in
// bounded time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What bounds a request. The defaults hold for a busy exam room: 200
// workstations sharing 100 Mbit/s still get some 60 KB/s each, far above the
// minimum rate, while a dead proctor machine fails within the window; a
// package download cut short resumes where it stopped, so a strict window
// costs little.
struct THttpLimits {
    int ConnectMs = 5000;                    // a LAN answers in milliseconds; this allows SYN retries
    std::int64_t MinBytesPerSecond = 1024;   // averaged over a whole window
    int WindowMs = 20000;
    int WaitNoticeMs = 3000;                 // silence before OnWaiting(true)
};

// Why the last request failed.
enum class THttpFault : std::uint8_t { hfNone, hfNetwork, hfStatus, hfTooLarge, hfLocal };

class THttpClient {
public:
    // received and total bytes of the body; total is -1 when unknown.
    using TProgress = std::function<void(std::int64_t received, std::int64_t total)>;

    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // True when the body of a 2xx answer now is fileName. The body is
    // streamed to a temporary file beside it, which replaces fileName only
    // when the whole body arrived; on failure fileName is untouched and err
    // (when given) says why. An error raised by OnData, OnProgress or
    // OnWaiting ends the transfer and leaves through here.
    bool Get(const std::string& url, const std::string& fileName, std::string* err = nullptr);

    // The same, resuming a download that was cut short: the body is kept in
    // "." name ".part" beside fileName, with the server's validator (ETag,
    // else Last-Modified) in "." name ".part-info". The next call asks for
    // the rest (Range with If-Range); a server that sends the whole body, or
    // a newer one, starts it over. OnData and OnProgress see only this call's
    // bytes; ResumedFrom() tells how many were there before.
    // With a total size (the caller checks the finished file's digest) a
    // part goes on without a validator, a byte past the total fails with
    // hfTooLarge, and a part longer than the total is dropped; without one,
    // only a part with a validator is kept. A body that overran its bound
    // is never kept.
    bool GetResumable(const std::string& url, const std::string& fileName, std::int64_t totalSize = -1,
                      std::string* err = nullptr);
    std::int64_t ResumedFrom() const { return FResumedFrom; }
    // Deletes the temporary files that killed downloads of fileName left
    // beside it, the partial downloads of other files in its folder, and
    // fileName's own part when it is longer than maxPart (-1: any length).
    static void RemoveLeftovers(const std::string& fileName, std::int64_t maxPart = -1);
    // The bytes a resumable download of fileName holds so far; -1: none.
    static std::int64_t PartialSize(const std::string& fileName);

    // POSTs body as application/json to an http:// url on a connection of its
    // own, everything within timeoutMs; true on a 2xx answer, else false with
    // why in err. Safe on any thread once a client exists (libcurl is set up).
    static bool PostJson(const std::string& url, const std::string& body, int timeoutMs, std::string& err);

    // Closes every connection the client keeps open and libcurl's own
    // sockets, so that a program started next inherits none. Cookies stay.
    void Disconnect();

    void SetLimits(const THttpLimits& limits) { FLimits = limits; }
    const THttpLimits& Limits() const { return FLimits; }
    // Connecting and the rate window both bounded by seconds (tests).
    void SetStallTimeout(int seconds) {
        FLimits.ConnectMs = seconds * 1000;
        FLimits.WindowMs = seconds * 1000;
    }
    // A body larger than this fails with hfTooLarge (-1: no limit).
    void SetMaxBodySize(std::int64_t bytes) { FMaxBody = bytes; }
    THttpFault LastFault() const { return FLastFault; }
    // The last request failed before any server accepted the connection
    // (refused, unreachable, no such host, no answer to connecting).
    bool NothingAnswered() const { return FNothingAnswered; }
    // With hfLocal from a failed write: its cause in the user's words
    // ("磁盘空间不足"); otherwise empty.
    const std::string& LocalCause() const { return FLocalCause; }

    // Called as body bytes arrive during Get; reset by the caller.
    TProgress OnProgress;
    // Sees every body byte of a success answer, in order, as it is written.
    std::function<void(const char* data, std::size_t size)> OnData;
    // true once nothing arrived for WaitNoticeMs, false when bytes flow again.
    std::function<void(bool waiting)> OnWaiting;

private:
    struct TImpl;
    bool Ready(std::string* err);
    bool MoveInto(const std::string& from, const std::string& fileName, std::string* err);
    bool Transfer(const std::string& url, const std::string& partFile, std::int64_t offset,
                  const std::string& ifRange, std::int64_t maxTotal, std::string* err);
    std::unique_ptr<TImpl> FImpl;
    THttpLimits FLimits;
    std::int64_t FMaxBody = -1;
    std::int64_t FResumedFrom = 0;
    THttpFault FLastFault = THttpFault::hfNone;
    bool FNothingAnswered = false;
    std::string FLocalCause;
};
