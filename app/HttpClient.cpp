#include "HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Helpers.h"
#include "Platform.h"
#include "uPublic.h"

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
    std::int64_t Offset = 0;     // bytes the file held before this request
    std::int64_t Received = 0;
    std::int64_t MaxBody = -1;
    std::int64_t MaxTotal = -1;  // the whole file, resumed part and body
    long Status = 0;
    bool Started = false;        // the first body byte was seen
    bool WriteFailed = false;
    bool TooLarge = false;
    bool WrongRange = false;
    std::exception_ptr CallbackError;  // raised by OnData or OnProgress
    const TProgress* Progress = nullptr;
    const std::function<void(const char*, std::size_t)>* Data = nullptr;
    std::function<void()> FirstBody;  // the answer's headers are all known
    // Headers of the final answer.
    std::string ETag, LastModified;
    std::int64_t RangeStart = -1;
    std::string WriteCause;  // why the body could not be stored

    bool FlushPending() {
        if (Pending.empty()) return true;
        std::int64_t n = Out->Write(Pending.data(), std::int64_t(Pending.size()));
        bool ok = n == std::int64_t(Pending.size());
        // Taken now: libcurl's own calls change the error code soon after.
        if (!ok) WriteCause = LastErrorCause();
        Pending.clear();
        return ok;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<TImpl*>(user);
        std::string_view line(data, size * count);
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (line.size() <= name.size() || !SameTextAscii(line.substr(0, name.size()), name)) return std::nullopt;
            return TrimHeader(line.substr(name.size()));
        };
        if (line.starts_with("HTTP/")) {
            // Each answer (a 100 Continue, then the real one) starts afresh.
            self->ETag.clear();
            self->LastModified.clear();
            self->RangeStart = -1;
        } else if (auto v = value("etag:")) {
            self->ETag = *v;
        } else if (auto v = value("last-modified:")) {
            self->LastModified = *v;
        } else if (auto v = value("content-range:")) {
            // "bytes 1000-1999/2000"
            std::int64_t start = 0;
            std::size_t i = v->starts_with("bytes ") ? 6 : v->size();
            bool digits = i < v->size();
            for (; i < v->size() && (*v)[i] != '-'; ++i) {
                if ((*v)[i] < '0' || (*v)[i] > '9' || start > (INT64_MAX - 9) / 10) digits = false;
                else start = start * 10 + ((*v)[i] - '0');
            }
            self->RangeStart = digits ? start : -1;
        }
        return size * count;
    }

    static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<TImpl*>(user);
        std::size_t n = size * count;
        if (self->Status == 0) curl_easy_getinfo(self->Easy, CURLINFO_RESPONSE_CODE, &self->Status);
        // Only a success answer has a body worth keeping; stop reading others.
        if (self->Status < 200 || self->Status > 299) return 0;
        if (!self->Started && !self->Start()) return 0;
        if ((self->MaxBody >= 0 && std::int64_t(n) > self->MaxBody - self->Received) ||
            (self->MaxTotal >= 0 && std::int64_t(n) > self->MaxTotal - self->Offset - self->Received)) {
            self->TooLarge = true;
            return 0;
        }
        // Nothing may unwind through libcurl: a callback's error ends the
        // transfer and is raised again once curl has returned.
        try {
            if (self->Data && *self->Data) (*self->Data)(data, n);
        } catch (...) {
            self->CallbackError = std::current_exception();
            return 0;
        }
        self->Pending.insert(self->Pending.end(), data, data + n);
        if (self->Pending.size() >= WriteBlock) {
            if (!self->FlushPending()) {
                self->WriteFailed = true;
                return 0;
            }
            Platform::ReachedStep("download.flushed");
        }
        self->Received += std::int64_t(n);
        if (self->Progress && *self->Progress) {
            curl_off_t total = -1;
            curl_easy_getinfo(self->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            try {
                (*self->Progress)(self->Offset + self->Received,
                                  total < 0 ? -1 : self->Offset + std::int64_t(total));
            } catch (...) {
                self->CallbackError = std::current_exception();
                return 0;
            }
        }
        return n;
    }

    // The first body byte of a success answer: a resumed file goes on where
    // it stopped, or starts over when the server sent the whole body.
    bool Start() {
        Started = true;
        if (Offset > 0 && Status == 206 && RangeStart != Offset) {
            WrongRange = true;
            return false;
        }
        if (Offset > 0 && Status != 206) {
            if (!Out->Truncate(0) || Out->Seek(0, 0) != 0) {
                WriteCause = LastErrorCause();
                WriteFailed = true;
                return false;
            }
            Offset = 0;
        }
        // A stated length past the bound fails before a byte is stored.
        curl_off_t length = -1;
        curl_easy_getinfo(Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (MaxTotal >= 0 && length > MaxTotal - Offset) {
            TooLarge = true;
            return false;
        }
        try {
            if (FirstBody) FirstBody();
        } catch (...) {
            CallbackError = std::current_exception();
            return false;
        }
        return true;
    }

    // Each request starts from nothing but the file it writes to.
    void BeginRequest(Platform::TOSFile& out, std::int64_t offset, std::int64_t maxBody, std::int64_t maxTotal,
                      const TProgress& progress,
                      const std::function<void(const char*, std::size_t)>& data);
    void SetOptions(const std::string& url, curl_slist* headers, const std::string& range,
                    const THttpLimits& limits, std::int64_t maxBody);
    // Why a request that did not succeed failed.
    std::pair<THttpFault, std::string> FailureOf(CURLcode result, long status, const std::string& partFile) const;

    static std::string TrimHeader(std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
        return std::string(v);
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
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible; Indy Library)");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d.ErrorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TImpl::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TImpl::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &d);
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

namespace {

std::string TempPrefix(const std::string& fileName) { return "." + ExtractFileName(fileName) + "."; }
std::string FolderOf(const std::string& fileName) {
    std::string dir = ExtractFilePath(fileName);
    return dir.empty() ? std::string(".") + Platform::PathDelim : dir;
}
std::string PartFile(const std::string& fileName) {
    return FolderOf(fileName) + TempPrefix(fileName) + "part";
}
std::string PartInfoFile(const std::string& fileName) { return PartFile(fileName) + "-info"; }

// The validator a resumed request names in If-Range: a strong ETag, else the date.
std::string ValidatorOf(const std::string& etag, const std::string& lastModified) {
    if (!etag.empty() && !etag.starts_with("W/")) return etag;
    return lastModified;
}

}  // namespace

namespace {

// The multi loop of one request: runs the window meanwhile and tells onWaiting
// when nothing arrived for a while and when bytes flow again. waiting: the
// notice is up when it returns (also on an exception).
// It also fails a transfer slower than the limits' minimum rate, over windows
// of our own: libcurl's count whole seconds.
CURLcode Perform(CURLM* multi, CURL* easy, const std::int64_t& received, const THttpLimits& limits,
                 const std::function<void(bool)>& onWaiting, bool& waiting, char* errorBuffer) {
    using Clock = std::chrono::steady_clock;
    auto lastData = Clock::now();
    std::int64_t seen = 0;
    const auto window = std::chrono::milliseconds(std::max(limits.WindowMs, 1));
    const std::int64_t minPerWindow = std::max<std::int64_t>(limits.MinBytesPerSecond, 1) * window.count() / 1000;
    auto windowStart = lastData;
    std::int64_t windowFrom = 0;
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running) curl_multi_poll(multi, nullptr, 0, PumpIntervalMs, nullptr);
        Platform::PumpMessages();
        // The window says it waits rather than showing a frozen bar.
        if (received != seen) {
            seen = received;
            lastData = Clock::now();
            if (waiting && onWaiting) onWaiting(false);
            waiting = false;
        } else if (!waiting && Clock::now() - lastData > std::chrono::milliseconds(limits.WaitNoticeMs)) {
            waiting = true;
            if (onWaiting) onWaiting(true);
        }
        if (running && Clock::now() - windowStart >= window) {
            if (received - windowFrom < minPerWindow) {
                std::snprintf(errorBuffer, CURL_ERROR_SIZE, "less than %lld bytes in %lld ms",
                              static_cast<long long>(minPerWindow), static_cast<long long>(window.count()));
                return CURLE_OPERATION_TIMEDOUT;
            }
            windowStart = Clock::now();
            windowFrom = received;
        }
    }
    CURLcode result = CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) result = m->data.result;
    return result;
}

}  // namespace

void THttpClient::TImpl::BeginRequest(Platform::TOSFile& out, std::int64_t offset, std::int64_t maxBody,
                                      std::int64_t maxTotal, const TProgress& progress,
                                      const std::function<void(const char*, std::size_t)>& data) {
    Out = &out;
    Pending.clear();
    Offset = offset;
    Received = 0;
    MaxBody = maxBody;
    MaxTotal = maxTotal;
    Status = 0;
    Started = WriteFailed = TooLarge = WrongRange = false;
    WriteCause.clear();
    CallbackError = nullptr;
    Progress = &progress;
    Data = &data;
    ErrorBuffer[0] = 0;
}

void THttpClient::TImpl::SetOptions(const std::string& url, curl_slist* headers, const std::string& range,
                                    const THttpLimits& limits, std::int64_t maxBody) {
    curl_easy_setopt(Easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(Easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, long(limits.ConnectMs));
    curl_easy_setopt(Easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxBody >= 0 ? maxBody : 0));
}

std::pair<THttpFault, std::string> THttpClient::TImpl::FailureOf(CURLcode result, long status,
                                                                 const std::string& partFile) const {
    if (WriteFailed) return {THttpFault::hfLocal, "cannot write " + partFile + ": " + WriteCause};
    if (TooLarge || result == CURLE_FILESIZE_EXCEEDED) return {THttpFault::hfTooLarge, "the answer is too large"};
    if (WrongRange) return {THttpFault::hfStatus, "the server sent another part of the file"};
    if (status != 0 && (status < 200 || status > 299))
        return {THttpFault::hfStatus, "HTTP status " + std::to_string(status)};
    return {THttpFault::hfNetwork, ErrorBuffer[0] ? std::string(ErrorBuffer) : curl_easy_strerror(result)};
}

bool THttpClient::Transfer(const std::string& url, const std::string& partFile, std::int64_t offset,
                           const std::string& ifRange, std::int64_t maxTotal, std::string* err) {
    TImpl& d = *FImpl;
    auto fail = [&](THttpFault fault, const std::string& why) {
        FLastFault = fault;
        if (err) *err = why;
        return false;
    };
    Platform::TOSFile out;
    std::string why;
    if (!out.Open(partFile, offset > 0 ? Platform::TFileAccess::faWrite : Platform::TFileAccess::faCreate, &why))
        return fail(THttpFault::hfLocal, why);
    if (offset > 0 && out.Seek(offset, 0) != offset) return fail(THttpFault::hfLocal, Platform::LastErrorText());

    // If-Range in front of the fixed headers, without copying the list.
    std::string ifRangeHeader = "If-Range: " + ifRange;
    curl_slist withIfRange{ifRangeHeader.data(), d.Headers};
    const std::string range = offset > 0 ? std::to_string(offset) + "-" : std::string();
    d.BeginRequest(out, offset, FMaxBody, maxTotal, OnProgress, OnData);
    // libcurl's own check of the stated length: no legitimate body exceeds the total.
    const std::int64_t maxBody = maxTotal < 0 ? FMaxBody : FMaxBody < 0 ? maxTotal : std::min(FMaxBody, maxTotal);
    d.SetOptions(url, offset > 0 && !ifRange.empty() ? &withIfRange : d.Headers, range, FLimits, maxBody);

    // Every way out, a throwing pump or callback too, takes the request off
    // the client: a handle left in the multi handle would fail every later
    // request, and the header list lives on this stack.
    bool waiting = false;
    struct TRequestScope {
        TImpl& D;
        bool Added = false;
        ~TRequestScope() {
            if (Added) curl_multi_remove_handle(D.Multi, D.Easy);
            curl_easy_setopt(D.Easy, CURLOPT_HTTPHEADER, D.Headers);
            D.Pending.clear();
            D.Out = nullptr;
            D.Progress = nullptr;
            D.Data = nullptr;
            D.FirstBody = nullptr;
        }
    } scope{d};

    CURLcode result = CURLE_FAILED_INIT;
    scope.Added = curl_multi_add_handle(d.Multi, d.Easy) == CURLM_OK;
    if (scope.Added) result = Perform(d.Multi, d.Easy, d.Received, FLimits, OnWaiting, waiting, d.ErrorBuffer);
    if (waiting && OnWaiting) OnWaiting(false);
    long status = 0;
    curl_easy_getinfo(d.Easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t connected = 0;
    curl_easy_getinfo(d.Easy, CURLINFO_CONNECT_TIME_T, &connected);
    FNothingAnswered = status == 0 && (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                                       (result == CURLE_OPERATION_TIMEDOUT && connected == 0));

    bool ok = result == CURLE_OK && status >= 200 && status <= 299;
    // Whatever arrived is kept, complete or not: a resumed download goes on
    // from it. No sync: a part cut short by a power cut fails its digest and
    // is fetched again.
    if (!d.FlushPending()) {
        ok = false;
        d.WriteFailed = true;
    }
    FResumedFrom = d.Offset;
    out.Close();
    if (d.CallbackError) std::rethrow_exception(std::exchange(d.CallbackError, nullptr));
    if (ok) {
        FLastFault = THttpFault::hfNone;
        return true;
    }
    if (d.WriteFailed) FLocalCause = d.WriteCause;
    auto [fault, text] = d.FailureOf(result, status, partFile);
    return fail(fault, text);
}

bool THttpClient::Ready(std::string* err) {
    TImpl& d = *FImpl;
    FResumedFrom = 0;
    FNothingAnswered = false;
    FLocalCause.clear();
    if (!d.Multi) d.Multi = curl_multi_init();
    if (d.Easy && d.Multi && d.Headers) return true;
    FLastFault = THttpFault::hfLocal;
    if (err) *err = "the HTTP client could not be set up";
    return false;
}

bool THttpClient::MoveInto(const std::string& from, const std::string& fileName, std::string* err) {
    // The temporary file is private; the result gets the mode a plain save would give.
    Platform::MatchPermissions(from, fileName);
    if (Platform::RenameFile(from, fileName, err)) return true;
    FLastFault = THttpFault::hfLocal;
    return false;
}

bool THttpClient::Get(const std::string& url, const std::string& fileName, std::string* err) {
    if (!Ready(err)) return false;
    std::string dir = FolderOf(fileName);
    std::string tmp = Platform::MakeTempFile(dir, TempPrefix(fileName));
    if (tmp.empty()) {
        FLastFault = THttpFault::hfLocal;
        if (err) *err = "cannot create a file in " + dir + ": " + Platform::LastErrorText();
        return false;
    }
    struct TRemove {
        const std::string& Name;
        bool Kept = false;
        ~TRemove() {
            if (!Kept) Platform::DeleteFile(Name);
        }
    } remove{tmp};
    remove.Kept = Transfer(url, tmp, 0, {}, -1, err) && MoveInto(tmp, fileName, err);
    return remove.Kept;
}

bool THttpClient::GetResumable(const std::string& url, const std::string& fileName, std::int64_t totalSize,
                               std::string* err) {
    if (!Ready(err)) return false;
    TImpl& d = *FImpl;
    const std::string part = PartFile(fileName), info = PartInfoFile(fileName);
    std::string validator;
    std::int64_t offset = Platform::FileSize(part);
    {
        Platform::TOSFile file;
        char buf[512];
        std::int64_t n = file.Open(info, Platform::TFileAccess::faRead, nullptr) ? file.Read(buf, sizeof buf) : -1;
        if (n > 0) validator.assign(buf, std::size_t(n));
    }
    if (validator.find_first_of("\r\n") != std::string::npos) validator.clear();
    // Only a part that can be told to be this package's goes on: by its
    // validator, or by a total it does not exceed, the digest deciding.
    const bool known = totalSize >= 0;
    if (offset <= 0 || (known ? offset > totalSize : validator.empty())) {
        offset = 0;
        validator.clear();
    }
    // Complete already (killed before the rename): nothing to ask for.
    if (known && offset == totalSize && offset > 0) {
        FResumedFrom = offset;
        if (!MoveInto(part, fileName, err)) return false;
        Platform::DeleteFile(info);
        return true;
    }
    // The answer's validator goes to disk before its first byte, so that a
    // kill at any moment leaves a part that can go on; an answer without one
    // leaves a part that cannot, unless the total is known.
    d.FirstBody = [&] {
        Platform::DeleteFile(info);
        std::string v = ValidatorOf(d.ETag, d.LastModified);
        if (!v.empty()) Platform::CreatePrivateFile(info, v);
    };
    bool ok = Transfer(url, part, offset, validator, totalSize, err);
    // A part that cannot go on (no validator nor total, a range the server
    // refused, a body past its bound) goes.
    if (!ok && ((!known && !Platform::FileExists(info)) || FLastFault == THttpFault::hfStatus ||
                FLastFault == THttpFault::hfTooLarge)) {
        Platform::DeleteFile(part);
        Platform::DeleteFile(info);
    }
    if (!ok || !MoveInto(part, fileName, err)) return false;
    Platform::DeleteFile(info);
    return true;
}

std::int64_t THttpClient::PartialSize(const std::string& fileName) { return Platform::FileSize(PartFile(fileName)); }

void THttpClient::RemoveLeftovers(const std::string& fileName, std::int64_t maxPart) {
    // What Get makes beside fileName: "." name "." and six characters.
    RemoveTemporarySiblings(fileName);
    const std::string dir = FolderOf(fileName), prefix = TempPrefix(fileName);
    std::vector<Platform::TDirEntry> entries;
    Platform::ListDirectory(dir, entries);
    for (const Platform::TDirEntry& e : entries) {
        if (e.Type != Platform::TEntryType::etFile) continue;
        std::string_view name = e.Name;
        // Parts of other packages (an older version's name) that no call will resume.
        if (name.starts_with('.') && (name.ends_with(".part") || name.ends_with(".part-info")) &&
            !name.starts_with(prefix))
            Platform::DeleteFile(dir + e.Name);
    }
    // A part longer than the package can be is no part of it.
    const std::string part = PartFile(fileName);
    if (maxPart >= 0 && Platform::FileSize(part) > maxPart) {
        Platform::DeleteFile(part);
        Platform::DeleteFile(PartInfoFile(fileName));
    }
}

bool THttpClient::PostJson(const std::string& url, const std::string& body, int timeoutMs, std::string& err) {
    static TGlobalInit init;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
    // No "Expect: 100-continue" wait for a longer report: the budget is short.
    if (headers && !curl_slist_append(headers.get(), "Expect:")) headers.reset();
    if (!easy || !headers) {
        err = "libcurl cannot be set up";
        return false;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max(timeoutMs, 1)));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    // The answer is a status line; its body, if any, is not wanted.
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        err = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
        return false;
    }
    if (status < 200 || status > 299) {
        err = "HTTP " + std::to_string(status);
        return false;
    }
    return true;
}
