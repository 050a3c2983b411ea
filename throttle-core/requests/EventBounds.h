#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string_view>

#include "requests/RequestEvent.h"

namespace tardigon {

// What one reported request may keep in the request log, so that each costs a small share of its
// app's byte budget (RequestLog::maximumBytesPerKey) and one request never pushes out more than
// that share of the app's history. Both ends keep to them: the probe cuts each event to them
// before it sends it, so that an app's last reports carry nothing the log would throw away, and
// the log cuts every event that arrives, whoever sent it. What either side cut of the texts and
// headers, and what the log cut of a body, is said in the event's `cutNote`, which the detail
// pane shows and the HAR export writes; the probe's own limit on a body shows, as it always has,
// as `responseBodyTruncated` or as a `bytesSent` without the body.
struct EventBounds {
    // Of the URL. Servers commonly refuse longer request lines (nginx and Apache at 8 KB). The
    // search text holds the URL twice more, so an event costs about three times this.
    static constexpr std::size_t urlBytes = 8 * 1024;
    // Of the method, the error text and the injected label each.
    static constexpr std::size_t textBytes = 1024;
    // Of each side's header fields: the smallest are kept up to this many bytes of names and
    // values, and up to this many fields (each field also costs its place in the log).
    static constexpr std::size_t headerBytes = 32 * 1024;
    static constexpr std::size_t headerFields = 256;
    // Of the bodies, in bytes before Base64. The probe keeps no more of a response body than its
    // start, marked with `responseBodyTruncated`, and sends no request body longer than this, its
    // length staying in `bytesSent`; the log cuts a longer one that arrives the same way.
    static constexpr std::size_t responseBodyBytes = 524'288;
    static constexpr std::size_t requestBodyBytes = 65'536;

    // The parts of an event that these bounds cut, in the order a note names them.
    enum class Part {
        method,
        url,
        error,
        injected,
        requestHeaders,
        responseHeaders,
        requestBody,
        responseBody
    };
    // What was cut of one event: each part, with its size in bytes as it was reported.
    using Cuts = std::map<Part, std::size_t>;

    // A sender that cut an event lists the cuts in the event under this key, each part under the
    // key of its field: {"cut":{"responseHeaders":276480}}.
    static constexpr std::string_view reportKey = "cut";
    // A size a sender says a part had is named only from the smallest a part cut to its bound can
    // have had up to this: the largest report the probe server reads. Below, nothing needed
    // cutting; beyond (2^64-1 among them), the size is no part that a request carries.
    static constexpr std::size_t reportBytes = 4 * 1024 * 1024;
    static std::size_t smallestCut(Part part);
    static std::string_view key(Part part);
    static std::optional<Part> part(std::string_view key);

    // Cuts the texts and the header fields to their bounds, and returns what it cut; what the
    // probe does to each event before it sends it. Texts are cut at a character boundary, header
    // fields dropped whole, the largest first.
    static Cuts cutTextsAndHeaders(RequestEvent& event);

    // Cuts the event to these bounds, its bodies too (Base64 in whole groups), and names in
    // `cutNote` what was cut, here or, as `reported`, by its sender before it sent the event
    // ("Cut to fit the log: the URL (3.0 MB) and the request body (98 KB)"). A part cut here is
    // named with the size that arrived, whatever its sender said of it; a reported size only
    // within smallestCut() and reportBytes. A `bytesSent` below the request body that arrived is
    // raised to it. An event within the bounds, of which nothing is reported cut, whose
    // `bytesSent` holds its body, is left as it is.
    static void apply(RequestEvent& event, const Cuts& reported = {});
};

} // namespace tardigon
