#include "RelayErrors.h"

#include <cerrno>

namespace tardigon {

const PlatformError& refusedError() {
    static const PlatformError error = PlatformError::posix(ECONNREFUSED);
    return error;
}

const PlatformError& unreachableError() {
    static const PlatformError error = PlatformError::posix(ENETUNREACH);
    return error;
}

const PlatformError& resetError() {
    static const PlatformError error = PlatformError::posix(ECONNRESET);
    return error;
}

namespace {

const char* appProxyReason(std::int64_t code) {
    switch (static_cast<AppProxyErrorCode>(code)) {
    case AppProxyErrorCode::notConnected:
        return "Closed by app";
    case AppProxyErrorCode::peerReset:
        return "Reset by app";
    case AppProxyErrorCode::hostUnreachable:
        return "Host unreachable";
    case AppProxyErrorCode::aborted:
        return "Cancelled by app";
    case AppProxyErrorCode::refused:
        return "Refused";
    case AppProxyErrorCode::timedOut:
        return "Timed out";
    default:
        return nullptr;
    }
}

const char* posixReason(std::int64_t code) {
    switch (code) {
    case ENETUNREACH:
        return "No network";
    case ECONNRESET:
        return "Reset by server";
    case ETIMEDOUT:
        return "Timed out";
    case ECONNREFUSED:
        return "Refused by server";
    default:
        return nullptr;
    }
}

} // namespace

std::string closeReason(const std::optional<PlatformError>& error) {
    if (!error)
        return "Closed";
    const char* reason = nullptr;
    if (error->domain == appProxyErrorDomain)
        reason = appProxyReason(error->code);
    else if (error->domain == posixErrorDomain)
        reason = posixReason(error->code);
    return reason ? std::string(reason) : error->localizedDescription();
}

} // namespace tardigon
