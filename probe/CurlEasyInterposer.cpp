// libcurl's easy interface as the monitored app sees it: each call goes to the real libcurl,
// while the probe reports the transfers, tees their bodies and acts out endpoint failures and the
// offline state. No exception leaves an interposer; when the probe cannot do its part, the app's
// call goes to libcurl unchanged.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>

#include "CurlApi.h"
#include "CurlHandles.h"
#include "CurlTransfer.h"
#include "ProbeInstall.h"
#include "ProbeReporter.h"
#include "RealCurl.h"

namespace tardigon {

void forgetHandlesAfterFork() {
    HandleTable::reinitialiseAfterFork();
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
        HandleTable::remember(curl, option, value);
    return result;
}

PROBE_EXPORT CURLcode curl_easy_perform(CURL* curl) {
    const RealCurl& real = RealCurl::get();
    if (!real.perform)
        return CURLE_FAILED_INIT;
    std::unique_ptr<CurlTransfer> transfer;
    try {
        static std::atomic<bool> hooked{false};
        if (!hooked.exchange(true))
            registerExitHook(); // after the app's own libcurl set-up
        HandleOptions* options = &HandleTable::optionsFor(curl);
        ProbeReporter& reporter = ProbeReporter::shared();
        auto parts = partsOf(options->url);
        bool taken = parts && (parts->scheme == "http" || parts->scheme == "https") &&
                     !(parts->host == "127.0.0.1" && parts->port == reporter.port());
        if (taken) {
            // A one-shot command would otherwise run before it ever learns its failures.
            reporter.waitForFirstConfiguration(std::chrono::milliseconds(1000));
            transfer =
                std::make_unique<CurlTransfer>(curl, *options, real, reporter, std::move(*parts));
        }
    } catch (...) {
        transfer.reset();
    }
    if (!transfer)
        return real.perform(curl);
    try {
        return transfer->perform();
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
    if (copy)
        HandleTable::copy(curl, copy);
    return copy;
}

PROBE_EXPORT void curl_easy_reset(CURL* curl) {
    const RealCurl& real = RealCurl::get();
    HandleTable::forget(curl);
    if (real.reset)
        real.reset(curl);
}

PROBE_EXPORT void curl_easy_cleanup(CURL* curl) {
    const RealCurl& real = RealCurl::get();
    HandleTable::forget(curl);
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
