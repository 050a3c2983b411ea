#include "CurlTransfer.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "CurlErrors.h"
#include "ProbeIdentity.h"
#include "ProbeReporter.h"
#include "RealCurl.h"

namespace tardigon {

namespace {

double wallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void CurlTransfer::reportEvent() noexcept {
    try {
        reporter_.report(buildEvent(event_));
    } catch (...) {
    }
}

void CurlTransfer::beginHop(std::string url, std::string method, std::optional<std::string> body,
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

void CurlTransfer::finishHop(std::optional<CURLcode> result) {
    event_.finished = true;
    event_.duration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - hopStart_).count();
    event_.bytesReceived = response_.total();
    event_.responseBody = response_.captured();
    event_.responseTruncated = response_.truncated();
    event_.status = head_.status();
    event_.responseHeaders = head_.headers();
    if (teesUpload_ && hop_ == 0 && upload_.total() > 0) {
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

void CurlTransfer::headerLine(std::string_view line) {
    if (head_.beginsNextHop(line)) {
        // libcurl followed a redirect by itself: the previous response ends one request, and
        // the next one begins at the URL libcurl moved to.
        finishHop(std::nullopt);
        ++hop_;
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

size_t CurlTransfer::teeWrite(char* bytes, size_t size, size_t count, void* data) {
    auto* t = static_cast<CurlTransfer*>(data);
    size_t delivered = t->deliverWrite(bytes, size, count, t->o_.writeData);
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

void CurlTransfer::installTees() {
    real_.setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlTransfer::teeWrite);
    real_.setopt(curl_, CURLOPT_WRITEDATA, this);
    real_.setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlTransfer::teeHeader);
    real_.setopt(curl_, CURLOPT_HEADERDATA, this);
    if (teesUpload_) {
        real_.setopt(curl_, CURLOPT_READFUNCTION, &CurlTransfer::teeRead);
        real_.setopt(curl_, CURLOPT_READDATA, this);
    }
    if (!o_.errorBuffer)
        real_.setopt(curl_, CURLOPT_ERRORBUFFER, ownErrorBuffer_);
}

void CurlTransfer::restoreAppOptions() {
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
}

bool CurlTransfer::waitHonouringAbort(double seconds) {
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

void CurlTransfer::setErrorText(const std::string& text) {
    char* buffer = o_.errorBuffer ? o_.errorBuffer : ownErrorBuffer_;
    std::snprintf(buffer, CURL_ERROR_SIZE, "%s", text.c_str());
}

ProbeOutcome CurlTransfer::begin() {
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
        event_.error = curl_easy_strerror(code);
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
        if (hop_ == 0 && !teesUpload_ && event_.bytesSent == 0 &&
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
    bool waits = outcome.action == Action::failTimeout || outcome.action == Action::send;
    if (waits && outcome.delay > 0 && !waitHonouringAbort(outcome.delay))
        return endMadeUp(outcome, CURLE_ABORTED_BY_CALLBACK);
    if (outcome.action == Action::failTimeout)
        return endMadeUp(outcome, CURLE_OPERATION_TIMEDOUT);
    if (outcome.action != Action::send) {
        // Made-up answers ("status" and "mock") need a stand-in responder that libcurl can
        // talk to; until the probe has one, such a transfer goes out unchanged, unlabelled.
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
