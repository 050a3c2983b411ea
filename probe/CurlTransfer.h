#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "CurlApi.h"
#include "CurlHandles.h"
#include "ProbeEvent.h"
#include "ProbeOutcome.h"
#include "RealCurl.h"
#include "ResponseHeadTracker.h"

namespace tardigon {

class ProbeReporter;

// One transfer of a taken easy handle, hop by hop: the events it reports, the bodies it tees and
// the failures it acts out. Lives for one run of libcurl on the handle.
class CurlTransfer {
public:
    CurlTransfer(CURL* curl, HandleOptions& options, const RealCurl& real, ProbeReporter& reporter,
                 URLParts parts)
        : curl_(curl), o_(options), real_(real), reporter_(reporter), parts_(std::move(parts)) {}
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // The easy interface: report the start, decide, then act the outcome out or let libcurl run
    // the transfer with the tees in place, and report how it ended.
    CURLcode perform();
    // What libcurl returned, once it has run the transfer.
    std::optional<CURLcode> realResult() const { return realResult_; }
    const RealCurl& real() const { return real_; }

    // The steps of `perform`, for interfaces that drive libcurl themselves.
    ProbeOutcome begin(); // the started event and the decision
    CURLcode endMadeUp(const ProbeOutcome& outcome, CURLcode code); // offline, time-out, abort
    // Points the transfer at the stand-in responder, which acts out a made-up outcome (a status,
    // a mock, a server that never answers, no network) for the app's own libcurl. False when
    // the probe has no responder; then nothing was changed.
    bool pointAtStandIn(const ProbeOutcome& outcome);
    void installTees();             // the probe's callbacks in front of the app's
    void restoreAppOptions();       // the app's callbacks and options back, as libcurl had them
    void complete(CURLcode result); // the finished event after libcurl ran
    // Waits like a transfer that has not got anywhere yet, asking the app's progress callback
    // as libcurl would, so the app can still abort. False when it did.
    bool waitHonouringAbort(double seconds);

    static size_t teeWrite(char* bytes, size_t size, size_t count, void* data);
    static size_t teeHeader(char* bytes, size_t size, size_t count, void* data);
    static size_t teeRead(char* bytes, size_t size, size_t count, void* data);
    static int teeDebug(CURL* curl, curl_infotype type, char* bytes, size_t size, void* data);

private:
    // A hop starts and ends now unless the time it really did is given.
    void beginHop(std::string url, std::string method, std::optional<std::string> body,
                  std::int64_t bytesSent,
                  std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
    void finishHop(std::optional<CURLcode> result,
                   std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
    void reportEvent() noexcept;
    void headerLine(std::string_view line);
    void setErrorText(const std::string& text);
    std::string strerrorOf(CURLcode code) const;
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
    // When the current hop's response last delivered a byte: a followed redirect ends there.
    std::optional<std::chrono::steady_clock::time_point> lastResponseByte_;
    BodyCapture response_{responseCaptureLimit};
    BodyCapture upload_{requestBodyLimit};
    ResponseHeadTracker head_;
    bool teesUpload_ = false;    // the app's read function is teed
    bool watchesUpload_ = false; // the body libcurl reads itself is watched going out
    int hop_ = 0;                // redirects followed so far
    bool uploadDone_ = false;    // the first request's body has been read
    char ownErrorBuffer_[CURL_ERROR_SIZE] = {};
    std::optional<CURLcode> realResult_; // set once libcurl has run the transfer
    // While the stand-in answers: what it acts out, its script and the route there.
    std::optional<ProbeOutcome> madeUp_;
    std::optional<std::uint64_t> script_;
    curl_slist* connectTo_ = nullptr;
};

// A transfer for the app's handle when the probe takes it (HTTP and HTTPS, not to the probe
// server), else null.
std::unique_ptr<CurlTransfer> takeTransfer(const RealCurl& real, CURL* curl) noexcept;
// The multi interface's records of a handle that the app cleans up or resets.
void forgetInMultis(CURL* curl) noexcept;
void forgetMultisAfterFork();

} // namespace tardigon
