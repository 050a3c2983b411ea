// libcurl's easy interface as the monitored app sees it: each call goes to the real libcurl,
// while the probe reports the transfers, tees their bodies and acts out endpoint failures and the
// offline state. No exception leaves an interposer; when the probe cannot do its part, the app's
// call goes to libcurl unchanged.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <memory>

#include "CurlApi.h"
#include "CurlGuard.h"
#include "CurlHandles.h"
#include "CurlTransfer.h"
#include "ProbeEngine.h"
#include "ProbeInstall.h"
#include "ProbeReporter.h"
#include "RealCurl.h"
#include "StandInResponder.h"

namespace tardigon {

void forgetHandlesAfterFork() {
    HandleTable::reinitialiseAfterFork();
    forgetMultisAfterFork();
    StandInResponder::forgetAfterFork();
}

std::unique_ptr<CurlTransfer> takeTransfer(const RealCurl& real, CURL* curl) noexcept {
    try {
        HandleOptions* options = &HandleTable::optionsFor(curl);
        options->madeUpURL.reset();
        ProbeReporter& reporter = ProbeReporter::shared();
        auto parts = partsOf(real, options->url);
        bool taken = parts && (parts->scheme == "http" || parts->scheme == "https") &&
                     !(parts->host == "127.0.0.1" && parts->port == reporter.port());
        if (!taken)
            return nullptr;
        // A one-shot command would otherwise run before it ever learns its failures.
        reporter.waitForFirstConfiguration(std::chrono::milliseconds(1000));
        return std::make_unique<CurlTransfer>(curl, *options, real, reporter, std::move(*parts));
    } catch (...) {
        return nullptr;
    }
}

CURLcode easySetopt(const RealCurl* real, CURL* curl, CURLoption option, ZROptionValue value) {
    int type = static_cast<int>(option) / 10000 * 10000;
    CURLcode result;
    if (type == CURLOPTTYPE_LONG)
        result = real->setopt(curl, option, value.number);
    else if (type == CURLOPTTYPE_OFF_T)
        result = real->setopt(curl, option, value.offset);
    else if (type == CURLOPTTYPE_FUNCTIONPOINT)
        result = real->setopt(curl, option, value.function);
    else
        result = real->setopt(curl, option, value.pointer);
    if (result == CURLE_OK && curl)
        HandleTable::remember(curl, option, value);
    return result;
}

CURLcode easyPerform(const RealCurl* real, CURL* curl) {
    if (!real->perform)
        return CURLE_FAILED_INIT;
    EasyInterfaceScope scope;
    std::unique_ptr<CurlTransfer> transfer = takeTransfer(*real, curl);
    if (!transfer)
        return real->perform(curl);
    try {
        return transfer->perform();
    } catch (...) {
        // Before libcurl ran, the app's transfer still happens; after, its result stands.
        if (auto result = transfer->realResult())
            return *result;
        return real->perform(curl);
    }
}

CURL* easyDuphandle(const RealCurl* real, CURL* curl) {
    if (!real->duphandle)
        return nullptr;
    CURL* copy = real->duphandle(curl);
    if (copy)
        HandleTable::copy(curl, copy);
    return copy;
}

void easyReset(const RealCurl* real, CURL* curl) {
    forgetInMultis(curl);
    HandleTable::forget(curl);
    if (real->reset)
        real->reset(curl);
}

void easyCleanup(const RealCurl* real, CURL* curl) {
    forgetInMultis(curl);
    HandleTable::forget(curl);
    if (real->cleanup)
        real->cleanup(curl);
}

CURLcode easyGetinfo(const RealCurl* real, CURL* curl, CURLINFO info, void* out) {
    if (!real->getinfo)
        return CURLE_FAILED_INIT;
    // A made-up answer came from the stand-in; the app asked for its own URL.
    if (info == CURLINFO_EFFECTIVE_URL && out)
        if (const char* url = HandleTable::madeUpURL(curl)) {
            *static_cast<const char**>(out) = url;
            return CURLE_OK;
        }
    return real->getinfo(curl, info, out);
}

} // namespace tardigon
