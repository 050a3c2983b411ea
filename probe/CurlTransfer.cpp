#include "CurlTransfer.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "CurlErrors.h"
#include "ProbeIdentity.h"
#include "ProbeReporter.h"
#include "RealCurl.h"
#include "StandInResponder.h"
#include "StandInResponse.h"

namespace tardigon {

namespace {

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The URL as plain HTTP (the stand-in speaks no TLS) and its request target; nothing when
// libcurl cannot read it.
std::optional<std::pair<std::string, std::string>> standInURL(const RealCurl& real,
                                                              const std::string& url) {
    if (!real.urlNew || !real.urlSet || !real.urlGet || !real.urlCleanup || !real.free)
        return std::nullopt;
    CURLU* parsed = real.urlNew();
    if (!parsed)
        return std::nullopt;
    std::optional<std::pair<std::string, std::string>> result;
    char* text = nullptr;
    char* path = nullptr;
    char* query = nullptr;
    if (real.urlSet(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
        real.urlSet(parsed, CURLUPART_SCHEME, "http", 0) == CURLUE_OK &&
        real.urlGet(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK &&
        real.urlGet(parsed, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
        std::string target = path;
        if (real.urlGet(parsed, CURLUPART_QUERY, &query, 0) == CURLUE_OK)
            target += std::string("?") + query;
        result.emplace(text, std::move(target));
    }
    real.free(text);
    real.free(path);
    real.free(query);
    real.urlCleanup(parsed);
    return result;
}

} // namespace

std::string CurlTransfer::strerrorOf(CURLcode code) const {
    const char* text = real_.strerror ? real_.strerror(code) : nullptr;
    return text ? text : "Failed";
}

CurlTransfer::~CurlTransfer() {
    if (script_)
        if (auto* responder = StandInResponder::shared())
            responder->forget(*script_);
    if (connectTo_ && real_.slistFreeAll)
        real_.slistFreeAll(connectTo_);
}

void CurlTransfer::reportEvent() noexcept {
    try {
        reporter_.report(buildEvent(event_));
    } catch (...) {
    }
}

void CurlTransfer::beginHop(std::string url, std::string method, std::optional<std::string> body,
                            std::int64_t bytesSent,
                            std::optional<std::chrono::steady_clock::time_point> at) {
    auto now = std::chrono::steady_clock::now();
    hopStart_ = at ? *at : now;
    event_ = TransferEvent();
    event_.id = randomUUIDText();
    event_.bundleID = reporter_.identity().bundleID;
    event_.device = reporter_.identity().device;
    event_.method = std::move(method);
    event_.url = std::move(url);
    event_.startedAt = wallClockNow() - std::chrono::duration<double>(now - hopStart_).count();
    event_.requestHeaders = requestHeadersOf(o_);
    event_.requestBody = std::move(body);
    event_.bytesSent = bytesSent;
    lastResponseByte_.reset();
    response_.clear();
    head_.reset();
    reportEvent();
}

void CurlTransfer::finishHop(std::optional<CURLcode> result,
                             std::optional<std::chrono::steady_clock::time_point> at) {
    event_.finished = true;
    event_.duration =
        std::chrono::duration<double>((at ? *at : std::chrono::steady_clock::now()) - hopStart_)
            .count();
    event_.bytesReceived = response_.total();
    event_.responseBody = response_.captured();
    event_.responseTruncated = response_.truncated();
    event_.status = head_.status();
    event_.responseHeaders = head_.headers();
    if ((teesUpload_ || watchesUpload_) && hop_ == 0 && upload_.total() > 0) {
        event_.bytesSent = upload_.total();
        if (!upload_.truncated())
            event_.requestBody = upload_.captured();
    }
    if (result && *result != CURLE_OK) {
        const char* buffer = o_.errorBuffer ? o_.errorBuffer : ownErrorBuffer_;
        event_.error = buffer[0] ? std::string(buffer) : strerrorOf(*result);
        event_.errorCode = urlLoadingErrorCode(*result);
        // The stand-in's refusal and silence are the made-up "no network" and "time out".
        using Action = ProbeOutcome::Action;
        if (madeUp_ && madeUp_->action == Action::failOffline && *result == CURLE_COULDNT_CONNECT) {
            event_.error = offlineErrorText;
            event_.errorCode = urlerror::notConnectedToInternet;
        } else if (madeUp_ && madeUp_->action == Action::failTimeout &&
                   *result == CURLE_OPERATION_TIMEDOUT) {
            event_.error = timedOutErrorText;
            event_.errorCode = urlerror::timedOut;
        }
    }
    reportEvent();
}

void CurlTransfer::headerLine(std::string_view line) {
    if (head_.beginsNextHop(line)) {
        // libcurl followed a redirect by itself: the previous response ended one request with
        // its last byte, and the next one began then, at the URL libcurl moved to; only now,
        // with the next status line, does the probe learn of it.
        auto ended = lastResponseByte_.value_or(std::chrono::steady_clock::now());
        finishHop(std::nullopt, ended);
        ++hop_;
        char* url = nullptr;
        char* method = nullptr;
        real_.getinfo(curl_, CURLINFO_EFFECTIVE_URL, &url);
        real_.getinfo(curl_, CURLINFO_EFFECTIVE_METHOD, &method);
        std::string nextMethod = method ? method : event_.method;
        bool keepsBody = nextMethod == event_.method;
        beginHop(url ? url : event_.url, nextMethod, keepsBody ? event_.requestBody : std::nullopt,
                 keepsBody ? event_.bytesSent : 0, ended);
    }
    head_.feed(line);
    lastResponseByte_ = std::chrono::steady_clock::now();
    if (head_.status())
        uploadDone_ = true;
}

size_t CurlTransfer::teeWrite(char* bytes, size_t size, size_t count, void* data) {
    auto* t = static_cast<CurlTransfer*>(data);
    size_t delivered = t->deliverWrite(bytes, size, count, t->o_.writeData);
    t->lastResponseByte_ = std::chrono::steady_clock::now();
    if (delivered == size * count) { // a paused delivery comes again
        try {
            t->response_.append(bytes, delivered);
        } catch (...) {
        }
    }
    return delivered;
}

size_t CurlTransfer::teeHeader(char* bytes, size_t size, size_t count, void* data) {
    auto* t = static_cast<CurlTransfer*>(data);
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

size_t CurlTransfer::teeRead(char* bytes, size_t size, size_t count, void* data) {
    auto* t = static_cast<CurlTransfer*>(data);
    size_t read = t->o_.read(bytes, size, count, t->o_.readData);
    if (read <= size * count && !t->uploadDone_) {
        try {
            t->upload_.append(bytes, read);
        } catch (...) {
        }
    }
    return read;
}

int CurlTransfer::teeDebug(CURL* curl, curl_infotype type, char* bytes, size_t size, void* data) {
    auto* t = static_cast<CurlTransfer*>(data);
    if (type == CURLINFO_DATA_OUT && !t->uploadDone_) {
        try {
            t->upload_.append(bytes, size);
        } catch (...) {
        }
    }
    if (!t->o_.verbose)
        return 0;
    if (t->o_.debug)
        return t->o_.debug(curl, type, bytes, size, t->o_.debugData);
    // What libcurl writes itself for a verbose handle without a debug function.
    const char* prefix = type == CURLINFO_TEXT         ? "* "
                         : type == CURLINFO_HEADER_IN  ? "< "
                         : type == CURLINFO_HEADER_OUT ? "> "
                                                       : nullptr;
    if (prefix) {
        FILE* out = t->o_.stderrFile ? t->o_.stderrFile : stderr;
        std::fwrite(prefix, 1, 2, out);
        std::fwrite(bytes, 1, size, out);
    }
    return 0;
}

void CurlTransfer::installTees() {
    real_.setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlTransfer::teeWrite);
    real_.setopt(curl_, CURLOPT_WRITEDATA, this);
    real_.setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlTransfer::teeHeader);
    real_.setopt(curl_, CURLOPT_HEADERDATA, this);
    if (teesUpload_) {
        real_.setopt(curl_, CURLOPT_READFUNCTION, &CurlTransfer::teeRead);
        real_.setopt(curl_, CURLOPT_READDATA, this);
    }
    if (watchesUpload_) {
        real_.setopt(curl_, CURLOPT_DEBUGFUNCTION, &CurlTransfer::teeDebug);
        real_.setopt(curl_, CURLOPT_DEBUGDATA, this);
        real_.setopt(curl_, CURLOPT_VERBOSE, 1L);
    }
    if (!o_.errorBuffer)
        real_.setopt(curl_, CURLOPT_ERRORBUFFER, ownErrorBuffer_);
}

bool CurlTransfer::pointAtStandIn(const ProbeOutcome& outcome) {
    using Action = ProbeOutcome::Action;
    StandInResponder* responder = StandInResponder::shared();
    if (!responder)
        return false;
    auto rewritten = standInURL(real_, parts_.url);
    if (!rewritten)
        return false;
    int port = responder->port();
    std::optional<std::string> reply;
    if (outcome.action == Action::respondStatus)
        reply = statusResponse(outcome.status);
    else if (outcome.action == Action::respondMock)
        reply = mockResponse(outcome.mock);
    else if (outcome.action == Action::failOffline)
        port = responder->refusingPort();
    // Every host and port of this transfer, redirects included, goes to the stand-in.
    std::string route = "::127.0.0.1:" + std::to_string(port);
    curl_slist* connectTo = real_.slistAppend ? real_.slistAppend(nullptr, route.c_str()) : nullptr;
    if (!connectTo)
        return false;
    if (outcome.action != Action::failOffline)
        script_ = responder->expect(rewritten->second, std::move(reply));
    connectTo_ = connectTo;
    madeUp_ = outcome;
    o_.madeUpURL = parts_.url;
    real_.setopt(curl_, CURLOPT_URL, rewritten->first.c_str());
    real_.setopt(curl_, CURLOPT_CONNECT_TO, connectTo_);
    real_.setopt(curl_, CURLOPT_PROXY, "");
    real_.setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    real_.setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    real_.setopt(curl_, CURLOPT_FRESH_CONNECT, 1L);
    real_.setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    if (outcome.action == Action::failTimeout)
        real_.setopt(curl_, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::clamp(outcome.delay * 1000, 1.0, 2.0e9)));
    return true;
}

void CurlTransfer::restoreAppOptions() {
    if (madeUp_) {
        real_.setopt(curl_, CURLOPT_URL, o_.url.c_str());
        real_.setopt(curl_, CURLOPT_CONNECT_TO, o_.connectTo);
        real_.setopt(curl_, CURLOPT_PROXY, o_.proxy ? o_.proxy->c_str() : nullptr);
        real_.setopt(curl_, CURLOPT_HTTP_VERSION, o_.httpVersion);
        real_.setopt(curl_, CURLOPT_FOLLOWLOCATION, o_.followLocation);
        real_.setopt(curl_, CURLOPT_FRESH_CONNECT, o_.freshConnect);
        real_.setopt(curl_, CURLOPT_FORBID_REUSE, o_.forbidReuse);
        real_.setopt(curl_, CURLOPT_TIMEOUT_MS, o_.timeoutMs);
    }
    real_.setopt(curl_, CURLOPT_WRITEFUNCTION, o_.write);
    real_.setopt(curl_, CURLOPT_WRITEDATA, o_.writeData);
    real_.setopt(curl_, CURLOPT_HEADERFUNCTION, o_.header);
    real_.setopt(curl_, CURLOPT_HEADERDATA, o_.headerData);
    if (teesUpload_) {
        real_.setopt(curl_, CURLOPT_READFUNCTION, o_.read);
        real_.setopt(curl_, CURLOPT_READDATA, o_.readData);
    }
    if (watchesUpload_) {
        real_.setopt(curl_, CURLOPT_VERBOSE, o_.verbose);
        real_.setopt(curl_, CURLOPT_DEBUGFUNCTION, o_.debug);
        real_.setopt(curl_, CURLOPT_DEBUGDATA, o_.debugData);
    }
    if (!o_.errorBuffer)
        real_.setopt(curl_, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
}

bool CurlTransfer::waitHonouringAbort(double seconds) {
    using namespace std::chrono;
    auto until = deadlineAfter(steady_clock::now(), seconds);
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

void CurlTransfer::setErrorText(const std::string& text) {
    char* buffer = o_.errorBuffer ? o_.errorBuffer : ownErrorBuffer_;
    std::snprintf(buffer, CURL_ERROR_SIZE, "%s", text.c_str());
}

ProbeOutcome CurlTransfer::begin() {
    o_.madeUpURL.reset();
    std::optional<std::string> body;
    std::int64_t bytesSent = 0;
    bool post = o_.request == RequestKind::post && !o_.upload;
    if (o_.noBody) {
        // HEAD: libcurl sends no body, whatever else is set.
    } else if (post && (o_.postFields || o_.postFieldsCopied)) {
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
    } else if (o_.upload || post) {
        // A body read while it is sent: its length is known up front when the app gave it.
        curl_off_t announced = o_.upload ? o_.inFileSize : o_.mimePost ? -1 : o_.postFieldSize;
        if (announced > 0)
            bytesSent = announced;
        // A body the app reads itself is teed at its read function; one libcurl reads itself
        // (a form, its default reader, which it rewinds by seeking) is watched as it is sent.
        if (o_.read && !o_.mimePost)
            teesUpload_ = true;
        else
            watchesUpload_ = true;
    }
    auto failure = reporter_.failureMatching(parts_.url);
    double requestTimeout = o_.timeoutMs > 0 ? static_cast<double>(o_.timeoutMs) / 1000 : 0;
    ProbeOutcome outcome =
        decideOutcome(reporter_.isOffline(), failure ? &*failure : nullptr, requestTimeout);
    beginHop(parts_.url, methodOf(o_), body, bytesSent);
    event_.injected = outcome.injected;
    return outcome;
}

CURLcode CurlTransfer::endMadeUp(const ProbeOutcome& outcome, CURLcode code) {
    event_.injected = outcome.injected;
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        setErrorText("Failed to connect to " + parts_.host + " port " +
                     std::to_string(parts_.effectivePort) +
                     " after 0 ms: Couldn't connect to server");
        event_.error = offlineErrorText;
        event_.errorCode = urlerror::notConnectedToInternet;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        setErrorText("Operation timed out after " +
                     std::to_string(static_cast<long long>(outcome.delay * 1000)) +
                     " milliseconds with 0 bytes received");
        event_.error = timedOutErrorText;
        event_.errorCode = urlerror::timedOut;
        break;
    default:
        setErrorText("Callback aborted");
        event_.error = strerrorOf(code);
        event_.errorCode = urlLoadingErrorCode(code);
        break;
    }
    finishHop(std::nullopt);
    return code;
}

void CurlTransfer::complete(CURLcode result) {
    try {
        long code = 0;
        if (!head_.status() && real_.getinfo(curl_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
            code > 0)
            head_.feed("HTTP/1.1 " + std::to_string(code) + "\r\n");
        // A body libcurl read itself (a form, a file through its own reader) is only counted.
        curl_off_t uploaded = 0;
        if (hop_ == 0 && upload_.total() == 0 && event_.bytesSent == 0 &&
            real_.getinfo(curl_, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded > 0)
            event_.bytesSent = uploaded;
        finishHop(result);
    } catch (...) {
    }
}

CURLcode CurlTransfer::perform() {
    using Action = ProbeOutcome::Action;
    ProbeOutcome outcome = begin();
    if (outcome.action == Action::failOffline)
        return endMadeUp(outcome, CURLE_COULDNT_CONNECT);
    bool waits = outcome.action == Action::send || outcome.action == Action::respondMock;
    if (waits && outcome.delay > 0 && !waitHonouringAbort(outcome.delay))
        return endMadeUp(outcome, CURLE_ABORTED_BY_CALLBACK);
    if (outcome.action != Action::send && !pointAtStandIn(outcome)) {
        // Without a responder a time-out is still waited out; an answer cannot be made up,
        // so that transfer goes out unchanged, unlabelled.
        if (outcome.action == Action::failTimeout)
            return waitHonouringAbort(outcome.delay)
                       ? endMadeUp(outcome, CURLE_OPERATION_TIMEDOUT)
                       : endMadeUp(outcome, CURLE_ABORTED_BY_CALLBACK);
        event_.injected.reset();
    }
    installTees();
    CURLcode result = real_.perform(curl_);
    realResult_ = result;
    restoreAppOptions();
    complete(result);
    return result;
}

} // namespace tardigon
