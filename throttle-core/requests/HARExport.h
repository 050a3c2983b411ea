#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "requests/RequestEvent.h"

namespace tardigon {

// Recorded requests as an HTTP Archive (HAR 1.2) that other HTTP tools open. Each entry carries
// a "_tardigon" object with the app and failure details HAR has no place for.
struct HARExport {
    // The document as UTF-8 JSON: entries oldest first, keys sorted at every level,
    // pretty-printed, slashes unescaped. URLs are written as URIs (uriText), a relative Location
    // resolved against its request's. A request with a value that cannot be written (a start
    // that is no date, a time that is not finite, text that is not UTF-8, a URL without a
    // scheme) is left out alone, and the log's "comment" says how many were: one request never
    // fails the whole document. Throws EncodingError only for a creator or version that is not
    // UTF-8.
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
    // Why a request's numbers have no form in the document, or nothing when they all have one:
    // its start must be a date canWriteDate takes, and its duration, converted to the
    // milliseconds of "time" and "timings", a finite number, not below zero. Its whole numbers
    // (sizes, status, error code) are written as they are and always have one.
    static std::optional<std::string> unwritableNumber(const RequestEvent& request);
};

} // namespace tardigon
