#pragma once

#include <cstddef>

#include "requests/RequestEvent.h"

namespace tardigon {

// What one reported request may keep in the request log, so that each costs a small share of its
// app's byte budget (RequestLog::maximumBytesPerKey) and one request never pushes out more than
// that share of the app's history. The log cuts every event to these bounds as it arrives and
// says so in the event's `cutNote`, which the detail pane shows and the HAR export writes.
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
    // The probe's own limits (probe/core/ProbeEvent.h), so that nothing it sends is cut again: it
    // keeps the first 512 KiB of a response body, and sends a request body only up to 64 KiB.
    // A longer response body keeps its start, marked with `responseBodyTruncated`; a longer
    // request body goes, its length staying in `bytesSent`, as the probe does.
    static constexpr std::size_t responseBodyBytes = 524'288;
    static constexpr std::size_t requestBodyBytes = 65'536;

    // Cuts the event to these bounds. Texts are cut at a character boundary, Base64 in whole
    // groups, header fields dropped whole; `cutNote` names what was cut and its size as reported.
    // An event within the bounds is left as it is.
    static void apply(RequestEvent& event);
};

} // namespace tardigon
