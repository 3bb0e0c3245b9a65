#pragma once

// HTTP GET into a file, through libcurl. One client serves a whole run: it
// keeps the cookies that responses set (in memory only) for later requests.
// No redirects are followed, only 2xx succeeds, no proxy is ever used, and
// only http and https are spoken. The body is streamed to a temporary file
// beside the target, which it replaces only when the whole body arrived.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class THttpClient {
public:
    // received and total bytes of the body; total is -1 when unknown.
    using TProgress = std::function<void(std::int64_t received, std::int64_t total)>;

    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // True when the body of a 2xx answer now is fileName. On failure fileName
    // is untouched and err (when given) says why. An error raised by OnData or
    // OnProgress ends the transfer and leaves through here.
    bool Get(const std::string& url, const std::string& fileName, std::string* err = nullptr);

    // Closes every connection the client keeps open and libcurl's own
    // sockets, so that a program started next inherits none. Cookies stay.
    void Disconnect();

    // A connection that makes no progress for this long fails (default 60 s).
    void SetStallTimeout(int seconds) { FStallSeconds = seconds; }
    int StallTimeout() const { return FStallSeconds; }

    // Called as body bytes arrive during Get; reset by the caller.
    TProgress OnProgress;
    // Sees every body byte of a success answer, in order, as it is written.
    std::function<void(const char* data, std::size_t size)> OnData;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    int FStallSeconds = 60;
};
