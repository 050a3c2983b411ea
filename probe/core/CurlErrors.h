#pragma once

#include <string>

namespace tardigon {

// Error codes of the URL-loading error domain that request events carry.
namespace urlerror {
constexpr int unknown = -1;
constexpr int cancelled = -999;
constexpr int timedOut = -1001;
constexpr int cannotFindHost = -1003;
constexpr int cannotConnectToHost = -1004;
constexpr int networkConnectionLost = -1005;
constexpr int httpTooManyRedirects = -1007;
constexpr int notConnectedToInternet = -1009;
constexpr int secureConnectionFailed = -1200;
} // namespace urlerror

// The texts of the failures the probe makes up itself.
constexpr const char* offlineErrorText = "The Internet connection appears to be offline.";
constexpr const char* timedOutErrorText = "The request timed out.";

// The URL-loading error code that matches a libcurl result code (CURLcode).
int urlLoadingErrorCode(int curlCode);

} // namespace tardigon
