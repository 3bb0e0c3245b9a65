#include "HttpClient.h"

#include <curl/curl.h>

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "Helpers.h"
#include "Platform.h"

namespace {

// Body bytes are gathered and written in blocks this large.
constexpr std::size_t WriteBlock = 1 << 20;
// How often the window gets to run while a transfer waits.
constexpr int PumpIntervalMs = 50;

struct TGlobalInit {
    TGlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~TGlobalInit() { curl_global_cleanup(); }
};

}  // namespace

struct THttpClient::TImpl {
    CURL* Easy = nullptr;
    CURLM* Multi = nullptr;
    curl_slist* Headers = nullptr;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};

    // State of the request in flight.
    Platform::TOSFile* Out = nullptr;
    std::vector<char> Pending;
    std::int64_t Received = 0;
    long Status = 0;
    bool WriteFailed = false;
    std::exception_ptr CallbackError;  // raised by OnData or OnProgress
    const TProgress* Progress = nullptr;
    const std::function<void(const char*, std::size_t)>* Data = nullptr;

    bool FlushPending() {
        if (Pending.empty()) return true;
        std::int64_t n = Out->Write(Pending.data(), std::int64_t(Pending.size()));
        bool ok = n == std::int64_t(Pending.size());
        Pending.clear();
        return ok;
    }

    static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<TImpl*>(user);
        std::size_t n = size * count;
        if (self->Status == 0) curl_easy_getinfo(self->Easy, CURLINFO_RESPONSE_CODE, &self->Status);
        // Only a success answer has a body worth keeping; stop reading others.
        if (self->Status < 200 || self->Status > 299) return 0;
        // Nothing may unwind through libcurl: a callback's error ends the
        // transfer and is raised again once curl has returned.
        try {
            if (self->Data && *self->Data) (*self->Data)(data, n);
        } catch (...) {
            self->CallbackError = std::current_exception();
            return 0;
        }
        self->Pending.insert(self->Pending.end(), data, data + n);
        if (self->Pending.size() >= WriteBlock && !self->FlushPending()) {
            self->WriteFailed = true;
            return 0;
        }
        self->Received += std::int64_t(n);
        if (self->Progress && *self->Progress) {
            curl_off_t total = -1;
            curl_easy_getinfo(self->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            try {
                (*self->Progress)(self->Received, total < 0 ? -1 : std::int64_t(total));
            } catch (...) {
                self->CallbackError = std::current_exception();
                return 0;
            }
        }
        return n;
    }
};

THttpClient::THttpClient() : FImpl(std::make_unique<TImpl>()) {
    static TGlobalInit init;
    TImpl& d = *FImpl;
    d.Easy = curl_easy_init();
    d.Multi = curl_multi_init();
    d.Headers = curl_slist_append(nullptr, "Accept: text/html, */*");
    d.Pending.reserve(WriteBlock + CURL_MAX_WRITE_SIZE);
    if (!d.Easy) return;
    CURL* e = d.Easy;
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing on disk
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy, not even from the environment
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, d.Headers);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d.ErrorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TImpl::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);
}

void THttpClient::Disconnect() {
    // The multi handle owns the connection cache and its wake-up sockets; the
    // easy handle, which holds the cookies, stays. Get makes a new one.
    if (FImpl->Multi) curl_multi_cleanup(FImpl->Multi);
    FImpl->Multi = nullptr;
}

THttpClient::~THttpClient() {
    if (FImpl->Multi) curl_multi_cleanup(FImpl->Multi);
    if (FImpl->Easy) curl_easy_cleanup(FImpl->Easy);
    curl_slist_free_all(FImpl->Headers);
}

bool THttpClient::Get(const std::string& url, const std::string& fileName, std::string* err) {
    TImpl& d = *FImpl;
    auto fail = [&](const std::string& why) {
        if (err) *err = why;
        return false;
    };
    if (!d.Multi) d.Multi = curl_multi_init();
    if (!d.Easy || !d.Multi || !d.Headers) return fail("the HTTP client could not be set up");

    std::string dir = ExtractFilePath(fileName);
    if (dir.empty()) dir = std::string(".") + Platform::PathDelim;
    std::string tmp = Platform::MakeTempFile(dir, "." + ExtractFileName(fileName) + ".");
    if (tmp.empty()) return fail("cannot create a file in " + dir + ": " + Platform::LastErrorText());
    // Every way out but the final rename deletes the temporary file, and takes
    // the request off the client: the message pump may throw mid-transfer, and
    // a handle left in the multi handle would fail every later request.
    struct TRequestScope {
        TImpl& D;
        const std::string& Tmp;
        bool Added = false;
        bool Kept = false;
        ~TRequestScope() {
            if (Added) curl_multi_remove_handle(D.Multi, D.Easy);
            D.Pending.clear();
            D.Out = nullptr;
            D.Progress = nullptr;
            D.Data = nullptr;
            if (!Kept) Platform::DeleteFile(Tmp);
        }
    } scope{d, tmp};

    Platform::TOSFile out;
    std::string why;
    if (!out.Open(tmp, Platform::TFileAccess::faCreate, &why)) return fail(why);

    d.Out = &out;
    d.Pending.clear();
    d.Received = 0;
    d.Status = 0;
    d.WriteFailed = false;
    d.CallbackError = nullptr;
    d.Progress = &OnProgress;
    d.Data = &OnData;
    d.ErrorBuffer[0] = 0;
    curl_easy_setopt(d.Easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(d.Easy, CURLOPT_CONNECTTIMEOUT, long(FStallSeconds));
    curl_easy_setopt(d.Easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(d.Easy, CURLOPT_LOW_SPEED_TIME, long(FStallSeconds));

    CURLcode result = CURLE_FAILED_INIT;
    scope.Added = curl_multi_add_handle(d.Multi, d.Easy) == CURLM_OK;
    if (scope.Added) {
        int running = 1;
        while (running) {
            if (curl_multi_perform(d.Multi, &running) != CURLM_OK) break;
            if (running) curl_multi_poll(d.Multi, nullptr, 0, PumpIntervalMs, nullptr);
            Platform::PumpMessages();
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(d.Multi, &left))
            if (m->msg == CURLMSG_DONE && m->easy_handle == d.Easy) result = m->data.result;
    }
    long status = 0;
    curl_easy_getinfo(d.Easy, CURLINFO_RESPONSE_CODE, &status);

    bool ok = result == CURLE_OK && status >= 200 && status <= 299;
    if (ok && !d.FlushPending()) {
        ok = false;
        d.WriteFailed = true;
    }
    out.Close();

    if (!ok) {
        if (d.CallbackError) std::rethrow_exception(std::exchange(d.CallbackError, nullptr));
        if (d.WriteFailed) return fail("cannot write " + tmp + ": " + Platform::LastErrorText());
        if (status != 0 && (status < 200 || status > 299))
            return fail("HTTP status " + std::to_string(status));
        return fail(d.ErrorBuffer[0] ? std::string(d.ErrorBuffer) : curl_easy_strerror(result));
    }
    // The temporary file is private; the result gets the mode a plain save would give.
    Platform::MatchPermissions(tmp, fileName);
    if (!Platform::RenameFile(tmp, fileName, &why)) return fail(why);
    scope.Kept = true;
    return true;
}
