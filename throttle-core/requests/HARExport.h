#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "requests/RequestEvent.h"

namespace tardigon {

// Recorded requests as an HTTP Archive (HAR 1.2) that other HTTP tools open. Each entry carries
// a "_tardigon" object with the app and failure details HAR has no place for.
struct HARExport {
    // The document as UTF-8 JSON: entries oldest first, keys sorted at every level,
    // pretty-printed, slashes unescaped. Throws EncodingError when a value cannot be written
    // (a non-finite time, text that is not UTF-8).
    static std::string data(const std::vector<RequestEvent>& requests, std::string_view creator,
                            std::string_view version);
    // The same for events shared with the request log, so no event is copied to export it.
    static std::string data(const std::vector<std::shared_ptr<const RequestEvent>>& requests,
                            std::string_view creator, std::string_view version);

    // Seconds since 1970 as an ISO 8601 UTC date-time with milliseconds:
    // "2024-05-01T12:00:00.123Z".
    // Throws EncodingError for a time canWriteDate refuses.
    static std::string dateText(double secondsSince1970);
    // Whether a time, rounded to the millisecond, has such a form: a four-digit year, 0000 to
    // 9999.
    static bool canWriteDate(double secondsSince1970);
};

} // namespace tardigon
