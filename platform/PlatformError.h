#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tardigon {

// Error domains of PlatformError.
inline constexpr std::string_view posixErrorDomain = "posix";        // code: an errno value
inline constexpr std::string_view appProxyErrorDomain = "app-proxy"; // code: AppProxyErrorCode
inline constexpr std::string_view nameResolutionErrorDomain = "name-resolution"; // getaddrinfo

// How an intercepted flow failed, as the app side of the flow sees it.
enum class AppProxyErrorCode : std::int64_t {
    notConnected = 1,    // the flow is not open, or that direction was already closed
    peerReset = 2,       // the app reset its connection
    hostUnreachable = 3, // the app's destination cannot be reached
    invalidArgument = 4, // the call did not make sense for this flow
    aborted = 5,         // the app abandoned the flow
    refused = 6,         // the flow was refused
    timedOut = 7,        // the flow timed out
};

// An error of the platform layer: a domain, a code within it and a text for people.
struct PlatformError {
    std::string domain;
    std::int64_t code = 0;
    std::string text;

    const std::string& localizedDescription() const { return text; }
    bool isPOSIX(int errorNumber) const {
        return domain == posixErrorDomain && code == errorNumber;
    }
    bool isAppProxy(AppProxyErrorCode c) const {
        return domain == appProxyErrorDomain && code == static_cast<std::int64_t>(c);
    }

    // An errno value with the system's text for it ("Connection refused").
    static PlatformError posix(int errorNumber);
    static PlatformError appProxy(AppProxyErrorCode code);

    bool operator==(const PlatformError&) const = default;
};

} // namespace tardigon
