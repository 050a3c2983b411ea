// libcurl's easy interface as the monitored app sees it: each call goes to the real libcurl,
// while the probe reports the transfers, tees their bodies and acts out endpoint failures and the
// offline state. No exception leaves an interposer; when the probe cannot do its part, the app's
// call goes to libcurl unchanged.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "CurlErrors.h"
#include "ForkSafeMutex.h"
#include "ProbeEvent.h"
#include "ProbeIdentity.h"
#include "ProbeInstall.h"
#include "ProbeOutcome.h"
#include "ProbeReporter.h"
#include "RealCurl.h"
#include "ResponseHeadTracker.h"

namespace tardigon {

namespace {

using DataFunction = size_t (*)(char*, size_t, size_t, void*);
using XferInfoFunction = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
using ProgressFunction = int (*)(void*, double, double, double, double);

enum class RequestKind { get, post, put, head };

// What the app set on one easy handle, as far as the probe needs it. Between transfers libcurl
// holds exactly the app's values; the probe swaps in its tees only while a transfer runs, so a
// duplicated or reset handle needs nothing undone.
struct HandleOptions {
    DataFunction write = nullptr;
    void* writeData = stdout;
    DataFunction header = nullptr;
    void* headerData = nullptr;
    DataFunction read = nullptr;
    void* readData = stdin;
    XferInfoFunction xferinfo = nullptr;
    ProgressFunction progress = nullptr;
    void* progressData = nullptr;
    bool noProgress = true;
    char* errorBuffer = nullptr;
    std::string url;
    std::optional<std::string> customRequest;
    RequestKind request = RequestKind::get;
    const char* postFields = nullptr;
    bool postFieldsCopied = false;               // COPYPOSTFIELDS: libcurl holds its own copy
    std::int64_t copiedSize = 0;                 // ... of this many bytes
    std::optional<std::string> copiedPostFields; // kept only when an event can carry it
    curl_off_t postFieldSize = -1;
    bool mimePost = false;
    const curl_slist* headers = nullptr;
    std::optional<std::string> userAgent;
    long timeoutMs = 0;
};

ForkSafeMutex registryMutex; // guards the table, not the options of a running transfer
std::unordered_map<CURL*, std::unique_ptr<HandleOptions>>* registry = nullptr;

HandleOptions& optionsFor(CURL* curl) {
    if (!registry)
        registry = new std::unordered_map<CURL*, std::unique_ptr<HandleOptions>>();
    auto& slot = (*registry)[curl];
    if (!slot)
        slot = std::make_unique<HandleOptions>();
    return *slot;
}

union OptionValue {
    long number;
    curl_off_t offset;
    void* pointer;
    void (*function)();
};

void record(HandleOptions& o, CURLoption option, OptionValue v) {
    auto text = [&] {
        return v.pointer ? std::optional<std::string>(static_cast<const char*>(v.pointer))
                         : std::nullopt;
    };
    switch (option) {
    case CURLOPT_WRITEFUNCTION:
        o.write = reinterpret_cast<DataFunction>(v.function);
        break;
    case CURLOPT_WRITEDATA:
        o.writeData = v.pointer;
        break;
    case CURLOPT_HEADERFUNCTION:
        o.header = reinterpret_cast<DataFunction>(v.function);
        break;
    case CURLOPT_HEADERDATA:
        o.headerData = v.pointer;
        break;
    case CURLOPT_READFUNCTION:
        o.read = reinterpret_cast<DataFunction>(v.function);
        break;
    case CURLOPT_READDATA:
        o.readData = v.pointer;
        break;
    case CURLOPT_XFERINFOFUNCTION:
        o.xferinfo = reinterpret_cast<XferInfoFunction>(v.function);
        break;
    case CURLOPT_PROGRESSFUNCTION:
        o.progress = reinterpret_cast<ProgressFunction>(v.function);
        break;
    case CURLOPT_XFERINFODATA: // also CURLOPT_PROGRESSDATA
        o.progressData = v.pointer;
        break;
    case CURLOPT_NOPROGRESS:
        o.noProgress = v.number != 0;
        break;
    case CURLOPT_ERRORBUFFER:
        o.errorBuffer = static_cast<char*>(v.pointer);
        break;
    case CURLOPT_URL:
        o.url = text().value_or("");
        break;
    case CURLOPT_CUSTOMREQUEST:
        o.customRequest = text();
        break;
    case CURLOPT_POST:
        o.request = v.number ? RequestKind::post : RequestKind::get;
        break;
    case CURLOPT_POSTFIELDS:
        o.postFields = static_cast<const char*>(v.pointer);
        o.postFieldsCopied = false;
        o.copiedPostFields.reset();
        o.request = RequestKind::post;
        break;
    case CURLOPT_COPYPOSTFIELDS: {
        const char* fields = static_cast<const char*>(v.pointer);
        o.postFields = nullptr;
        o.postFieldsCopied = fields != nullptr;
        o.copiedSize = 0;
        o.copiedPostFields.reset();
        if (fields) {
            std::size_t size = o.postFieldSize >= 0 ? static_cast<std::size_t>(o.postFieldSize)
                                                    : std::strlen(fields);
            o.copiedSize = static_cast<std::int64_t>(size);
            if (size <= requestBodyLimit)
                o.copiedPostFields = std::string(fields, size);
        }
        o.request = RequestKind::post;
        break;
    }
    case CURLOPT_POSTFIELDSIZE:
        o.postFieldSize = v.number;
        break;
    case CURLOPT_POSTFIELDSIZE_LARGE:
        o.postFieldSize = v.offset;
        break;
    case CURLOPT_MIMEPOST:
    case CURLOPT_HTTPPOST:
        o.mimePost = v.pointer != nullptr;
        o.request = RequestKind::post;
        break;
    case CURLOPT_UPLOAD:
        o.request = v.number ? RequestKind::put : RequestKind::get;
        break;
    case CURLOPT_NOBODY:
        if (v.number)
            o.request = RequestKind::head;
        else if (o.request == RequestKind::head)
            o.request = RequestKind::get;
        break;
    case CURLOPT_HTTPGET:
        if (v.number)
            o.request = RequestKind::get;
        break;
    case CURLOPT_HTTPHEADER:
        o.headers = static_cast<const curl_slist*>(v.pointer);
        break;
    case CURLOPT_USERAGENT:
        o.userAgent = text();
        break;
    case CURLOPT_TIMEOUT:
        o.timeoutMs = v.number > 0 && v.number < LONG_MAX / 1000 ? v.number * 1000 : 0;
        break;
    case CURLOPT_TIMEOUT_MS:
        o.timeoutMs = v.number > 0 ? v.number : 0;
        break;
    default:
        break;
    }
}

void remember(CURL* curl, CURLoption option, OptionValue value) noexcept {
    try {
        std::lock_guard lock(registryMutex);
        record(optionsFor(curl), option, value);
    } catch (...) {
    }
}

std::string methodOf(const HandleOptions& o) {
    if (o.customRequest && !o.customRequest->empty())
        return *o.customRequest;
    switch (o.request) {
    case RequestKind::post:
        return "POST";
    case RequestKind::put:
        return "PUT";
    case RequestKind::head:
        return "HEAD";
    case RequestKind::get:
        break;
    }
    return "GET";
}

HeaderFields requestHeadersOf(const HandleOptions& o) {
    HeaderFields fields;
    bool namesUserAgent = false;
    for (const curl_slist* item = o.headers; item; item = item->next) {
        std::string_view line = item->data ? item->data : "";
        auto separator = line.find_first_of(":;");
        if (separator == std::string_view::npos || separator == 0)
            continue;
        std::string name(line.substr(0, separator));
        std::string_view value = line.substr(separator + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (line[separator] == ':' && value.empty())
            continue; // "Name:" takes a header away
        if (strcasecmp(name.c_str(), "User-Agent") == 0)
            namesUserAgent = true;
        fields.emplace_back(std::move(name), std::string(value));
    }
    if (o.userAgent && !namesUserAgent)
        fields.emplace_back("User-Agent", *o.userAgent);
    return fields;
}

// The parts of a URL as libcurl reads it: a URL without a scheme counts as libcurl's guess.
struct URLParts {
    std::string url, scheme, host;
    long port = 0; // 0 when the URL names none
    long effectivePort = 0;
};

std::optional<URLParts> partsOf(const std::string& text) {
    CURLU* handle = curl_url();
    if (!handle)
        return std::nullopt;
    std::optional<URLParts> parts;
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
            char* value = nullptr;
            if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value)
                return std::nullopt;
            std::string result(value);
            curl_free(value);
            return result;
        };
        URLParts p;
        p.url = part(CURLUPART_URL, 0).value_or(text);
        p.scheme = part(CURLUPART_SCHEME, 0).value_or("");
        p.host = part(CURLUPART_HOST, 0).value_or("");
        if (auto port = part(CURLUPART_PORT, 0))
            p.port = std::strtol(port->c_str(), nullptr, 10);
        if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT))
            p.effectivePort = std::strtol(port->c_str(), nullptr, 10);
        for (auto& c : p.scheme)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        parts = std::move(p);
    }
    curl_url_cleanup(handle);
    return parts;
}

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One run of curl_easy_perform on a taken handle, hop by hop.
class Transfer {
public:
    Transfer(CURL* curl, HandleOptions& options, const RealCurl& real, ProbeReporter& reporter,
             URLParts parts)
        : curl_(curl), o_(options), real_(real), reporter_(reporter), parts_(std::move(parts)) {}

    CURLcode run();
    std::optional<CURLcode> realResult() const { return realResult_; }

    static size_t teeWrite(char* bytes, size_t size, size_t count, void* data);
    static size_t teeHeader(char* bytes, size_t size, size_t count, void* data);
    static size_t teeRead(char* bytes, size_t size, size_t count, void* data);

private:
    void beginHop(std::string url, std::string method, std::optional<std::string> body,
                  std::int64_t bytesSent);
    void finishHop(std::optional<CURLcode> result);
    void reportEvent() noexcept;
    void headerLine(std::string_view line);
    CURLcode performWithTees();
    bool waitHonouringAbort(double seconds);
    void setErrorText(const std::string& text);
    size_t deliverWrite(char* bytes, size_t size, size_t count, void* data) {
        if (o_.write)
            return o_.write(bytes, size, count, data);
        return std::fwrite(bytes, size, count, static_cast<FILE*>(data));
    }

    CURL* curl_;
    HandleOptions& o_;
    const RealCurl& real_;
    ProbeReporter& reporter_;
    URLParts parts_;
    TransferEvent event_;
    std::chrono::steady_clock::time_point hopStart_;
    BodyCapture response_{responseCaptureLimit};
    BodyCapture upload_{requestBodyLimit};
    ResponseHeadTracker head_;
    bool teesUpload_ = false;
    bool uploadDone_ = false; // the first request's body has been read
    char ownErrorBuffer_[CURL_ERROR_SIZE] = {};
    std::optional<CURLcode> realResult_; // set once libcurl has run the transfer
};

void Transfer::reportEvent() noexcept {
    try {
        reporter_.report(buildEvent(event_));
    } catch (...) {
    }
}

void Transfer::beginHop(std::string url, std::string method, std::optional<std::string> body,
                        std::int64_t bytesSent) {
    event_ = TransferEvent();
    event_.id = randomUUIDText();
    event_.bundleID = reporter_.identity().bundleID;
    event_.device = reporter_.identity().device;
    event_.method = std::move(method);
    event_.url = std::move(url);
    event_.startedAt = wallClockNow();
    event_.requestHeaders = requestHeadersOf(o_);
    event_.requestBody = std::move(body);
    event_.bytesSent = bytesSent;
    hopStart_ = std::chrono::steady_clock::now();
    response_.clear();
    head_.reset();
    reportEvent();
}

void Transfer::finishHop(std::optional<CURLcode> result) {
    event_.finished = true;
    event_.duration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - hopStart_).count();
    event_.bytesReceived = response_.total();
    event_.responseBody = response_.captured();
    event_.responseTruncated = response_.truncated();
    event_.status = head_.status();
    event_.responseHeaders = head_.headers();
    if (teesUpload_ && event_.bytesSent == 0 && upload_.total() > 0) {
        event_.bytesSent = upload_.total();
        if (!upload_.truncated())
            event_.requestBody = upload_.captured();
    }
    if (result && *result != CURLE_OK) {
        const char* buffer = o_.errorBuffer ? o_.errorBuffer : ownErrorBuffer_;
        event_.error = buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(*result));
        event_.errorCode = urlLoadingErrorCode(*result);
    }
    reportEvent();
}

void Transfer::headerLine(std::string_view line) {
    if (head_.beginsNextHop(line)) {
        // libcurl followed a redirect by itself: the previous response ends one request, and
        // the next one begins at the URL libcurl moved to.
        finishHop(std::nullopt);
        char* url = nullptr;
        char* method = nullptr;
        real_.getinfo(curl_, CURLINFO_EFFECTIVE_URL, &url);
        real_.getinfo(curl_, CURLINFO_EFFECTIVE_METHOD, &method);
        std::string nextMethod = method ? method : event_.method;
        bool keepsBody = nextMethod == event_.method;
        beginHop(url ? url : event_.url, nextMethod, keepsBody ? event_.requestBody : std::nullopt,
                 keepsBody ? event_.bytesSent : 0);
    }
    head_.feed(line);
    if (head_.status())
        uploadDone_ = true;
}

size_t Transfer::teeWrite(char* bytes, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    size_t delivered = t->deliverWrite(bytes, size, count, t->o_.writeData);
    if (delivered == size * count) { // a paused delivery comes again
        try {
            t->response_.append(bytes, delivered);
        } catch (...) {
        }
    }
    return delivered;
}

size_t Transfer::teeHeader(char* bytes, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    try {
        t->headerLine(std::string_view(bytes, size * count));
    } catch (...) {
    }
    if (t->o_.header)
        return t->o_.header(bytes, size, count, t->o_.headerData);
    if (t->o_.headerData) // libcurl hands headers to the write function then
        return t->deliverWrite(bytes, size, count, t->o_.headerData);
    return size * count;
}

size_t Transfer::teeRead(char* bytes, size_t size, size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    size_t read = t->o_.read(bytes, size, count, t->o_.readData);
    if (read <= size * count && !t->uploadDone_) {
        try {
            t->upload_.append(bytes, read);
        } catch (...) {
        }
    }
    return read;
}

CURLcode Transfer::performWithTees() {
    real_.setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::teeWrite);
    real_.setopt(curl_, CURLOPT_WRITEDATA, this);
    real_.setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::teeHeader);
    real_.setopt(curl_, CURLOPT_HEADERDATA, this);
    if (teesUpload_) {
        real_.setopt(curl_, CURLOPT_READFUNCTION, &Transfer::teeRead);
        real_.setopt(curl_, CURLOPT_READDATA, this);
    }
    if (!o_.errorBuffer)
        real_.setopt(curl_, CURLOPT_ERRORBUFFER, ownErrorBuffer_);
    CURLcode result = real_.perform(curl_);
    realResult_ = result;
    real_.setopt(curl_, CURLOPT_WRITEFUNCTION, o_.write);
    real_.setopt(curl_, CURLOPT_WRITEDATA, o_.writeData);
    real_.setopt(curl_, CURLOPT_HEADERFUNCTION, o_.header);
    real_.setopt(curl_, CURLOPT_HEADERDATA, o_.headerData);
    if (teesUpload_) {
        real_.setopt(curl_, CURLOPT_READFUNCTION, o_.read);
        real_.setopt(curl_, CURLOPT_READDATA, o_.readData);
    }
    if (!o_.errorBuffer)
        real_.setopt(curl_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    return result;
}

// Waits like a transfer that has not got anywhere yet, asking the app's progress callback as
// libcurl would, so the app can still abort. False when it did.
bool Transfer::waitHonouringAbort(double seconds) {
    using namespace std::chrono;
    auto until =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    for (;;) {
        if (!o_.noProgress) {
            int answer = 0;
            if (o_.xferinfo)
                answer = o_.xferinfo(o_.progressData, 0, 0, 0, 0);
            else if (o_.progress)
                answer = o_.progress(o_.progressData, 0, 0, 0, 0);
            if (answer != 0 && answer != CURL_PROGRESSFUNC_CONTINUE)
                return false;
        }
        auto now = steady_clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(
            std::min<steady_clock::duration>(until - now, milliseconds(100)));
    }
}

void Transfer::setErrorText(const std::string& text) {
    char* buffer = o_.errorBuffer ? o_.errorBuffer : ownErrorBuffer_;
    std::snprintf(buffer, CURL_ERROR_SIZE, "%s", text.c_str());
}

CURLcode Transfer::run() {
    std::optional<std::string> body;
    std::int64_t bytesSent = 0;
    if (o_.request == RequestKind::post && (o_.postFields || o_.postFieldsCopied)) {
        if (o_.postFieldsCopied) {
            body = o_.copiedPostFields;
            bytesSent = o_.copiedSize;
        } else {
            std::size_t size = o_.postFieldSize >= 0 ? static_cast<std::size_t>(o_.postFieldSize)
                                                     : std::strlen(o_.postFields);
            if (size <= requestBodyLimit)
                body = std::string(o_.postFields, size);
            bytesSent = static_cast<std::int64_t>(size);
        }
    } else if ((o_.request == RequestKind::put || o_.request == RequestKind::post) &&
               !o_.mimePost) {
        // Only a body the app reads itself is teed: libcurl rewinds its own default reader
        // by seeking, which a tee would break.
        teesUpload_ = o_.read != nullptr;
    }

    auto failure = reporter_.failureMatching(parts_.url);
    double requestTimeout = o_.timeoutMs > 0 ? static_cast<double>(o_.timeoutMs) / 1000 : 0;
    ProbeOutcome outcome =
        decideOutcome(reporter_.isOffline(), failure ? &*failure : nullptr, requestTimeout);
    beginHop(parts_.url, methodOf(o_), body, bytesSent);

    using Action = ProbeOutcome::Action;
    if (outcome.action == Action::failOffline) {
        event_.injected = outcome.injected;
        setErrorText("Failed to connect to " + parts_.host + " port " +
                     std::to_string(parts_.effectivePort) +
                     " after 0 ms: Couldn't connect to server");
        event_.error = offlineErrorText;
        event_.errorCode = urlerror::notConnectedToInternet;
        finishHop(std::nullopt);
        return CURLE_COULDNT_CONNECT;
    }
    if (outcome.delay > 0 &&
        (outcome.action == Action::failTimeout || outcome.action == Action::send)) {
        if (!waitHonouringAbort(outcome.delay)) {
            setErrorText("Callback aborted");
            event_.injected = outcome.injected;
            event_.error = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
            event_.errorCode = urlerror::cancelled;
            finishHop(std::nullopt);
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    if (outcome.action == Action::failTimeout) {
        event_.injected = outcome.injected;
        setErrorText("Operation timed out after " +
                     std::to_string(static_cast<long long>(outcome.delay * 1000)) +
                     " milliseconds with 0 bytes received");
        event_.error = timedOutErrorText;
        event_.errorCode = urlerror::timedOut;
        finishHop(std::nullopt);
        return CURLE_OPERATION_TIMEDOUT;
    }
    // Made-up answers ("status" and "mock") need a stand-in responder that libcurl can talk to;
    // until the probe has one, such a transfer goes out unchanged and carries no label.
    if (outcome.action == Action::send)
        event_.injected = outcome.injected;
    CURLcode result = performWithTees();
    try {
        long code = 0;
        if (!head_.status() && real_.getinfo(curl_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
            code > 0)
            head_.feed("HTTP/1.1 " + std::to_string(code) + "\r\n");
        finishHop(result);
    } catch (...) {
    }
    return result;
}

} // namespace

void forgetHandlesAfterFork() {
    registryMutex.reinitialiseAfterFork();
}

} // namespace tardigon

using namespace tardigon;

#define PROBE_EXPORT __attribute__((visibility("default")))

extern "C" {

PROBE_EXPORT CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const RealCurl& real = RealCurl::get();
    va_list args;
    va_start(args, option);
    OptionValue value{};
    int type = static_cast<int>(option) / 10000 * 10000;
    if (type == CURLOPTTYPE_LONG)
        value.number = va_arg(args, long);
    else if (type == CURLOPTTYPE_OFF_T)
        value.offset = va_arg(args, curl_off_t);
    else if (type == CURLOPTTYPE_FUNCTIONPOINT)
        value.function = va_arg(args, void (*)());
    else
        value.pointer = va_arg(args, void*);
    va_end(args);
    if (!real.setopt)
        return CURLE_FAILED_INIT;
    CURLcode result;
    if (type == CURLOPTTYPE_LONG)
        result = real.setopt(curl, option, value.number);
    else if (type == CURLOPTTYPE_OFF_T)
        result = real.setopt(curl, option, value.offset);
    else if (type == CURLOPTTYPE_FUNCTIONPOINT)
        result = real.setopt(curl, option, value.function);
    else
        result = real.setopt(curl, option, value.pointer);
    if (result == CURLE_OK && curl)
        remember(curl, option, value);
    return result;
}

PROBE_EXPORT CURLcode curl_easy_perform(CURL* curl) {
    const RealCurl& real = RealCurl::get();
    if (!real.perform)
        return CURLE_FAILED_INIT;
    std::unique_ptr<Transfer> transfer;
    try {
        static std::atomic<bool> hooked{false};
        if (!hooked.exchange(true))
            registerExitHook(); // after the app's own libcurl set-up
        HandleOptions* options = nullptr;
        {
            std::lock_guard lock(registryMutex);
            options = &optionsFor(curl);
        }
        ProbeReporter& reporter = ProbeReporter::shared();
        auto parts = partsOf(options->url);
        bool taken = parts && (parts->scheme == "http" || parts->scheme == "https") &&
                     !(parts->host == "127.0.0.1" && parts->port == reporter.port());
        if (taken) {
            // A one-shot command would otherwise run before it ever learns its failures.
            reporter.waitForFirstConfiguration(std::chrono::milliseconds(1000));
            transfer =
                std::make_unique<Transfer>(curl, *options, real, reporter, std::move(*parts));
        }
    } catch (...) {
        transfer.reset();
    }
    if (!transfer)
        return real.perform(curl);
    try {
        return transfer->run();
    } catch (...) {
        // Before libcurl ran, the app's transfer still happens; after, its result stands.
        if (auto result = transfer->realResult())
            return *result;
        return real.perform(curl);
    }
}

PROBE_EXPORT CURL* curl_easy_duphandle(CURL* curl) {
    const RealCurl& real = RealCurl::get();
    if (!real.duphandle)
        return nullptr;
    CURL* copy = real.duphandle(curl);
    if (copy) {
        try {
            std::lock_guard lock(registryMutex);
            if (registry) {
                if (auto found = registry->find(curl); found != registry->end())
                    (*registry)[copy] = std::make_unique<HandleOptions>(*found->second);
            }
        } catch (...) {
        }
    }
    return copy;
}

PROBE_EXPORT void curl_easy_reset(CURL* curl) {
    const RealCurl& real = RealCurl::get();
    {
        std::lock_guard lock(registryMutex);
        if (registry)
            registry->erase(curl);
    }
    if (real.reset)
        real.reset(curl);
}

PROBE_EXPORT void curl_easy_cleanup(CURL* curl) {
    const RealCurl& real = RealCurl::get();
    {
        std::lock_guard lock(registryMutex);
        if (registry)
            registry->erase(curl);
    }
    if (real.cleanup)
        real.cleanup(curl);
}

PROBE_EXPORT CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const RealCurl& real = RealCurl::get();
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    if (!real.getinfo)
        return CURLE_FAILED_INIT;
    // Answers the probe makes up itself will be read from here; a real transfer's from libcurl.
    return real.getinfo(curl, info, out);
}

} // extern "C"
