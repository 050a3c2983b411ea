#include "platform/PlatformError.h"

#include <cstring>

namespace tardigon {

PlatformError PlatformError::posix(int errorNumber) {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in `buffer`.
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return {std::string(posixErrorDomain), errorNumber, text};
}

PlatformError PlatformError::appProxy(AppProxyErrorCode code) {
    const char* text = "The flow failed";
    switch (code) {
    case AppProxyErrorCode::notConnected:
        text = "The flow is not connected";
        break;
    case AppProxyErrorCode::peerReset:
        text = "The app reset the flow";
        break;
    case AppProxyErrorCode::hostUnreachable:
        text = "The flow's host is unreachable";
        break;
    case AppProxyErrorCode::invalidArgument:
        text = "Invalid argument for the flow";
        break;
    case AppProxyErrorCode::aborted:
        text = "The app aborted the flow";
        break;
    case AppProxyErrorCode::refused:
        text = "The flow was refused";
        break;
    case AppProxyErrorCode::timedOut:
        text = "The flow timed out";
        break;
    }
    return {std::string(appProxyErrorDomain), static_cast<std::int64_t>(code), text};
}

} // namespace tardigon
