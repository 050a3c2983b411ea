#pragma once

// The texts of the request inspector's list: cells, the count line, the empty-list text, search
// tokens and the export title. Qt-free.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "requests/RequestEvent.h"
#include "viewmodels/requests/RequestText.h"

namespace tardigon {

enum class RequestColumn { status, method, url, host, app, time };
inline constexpr int requestColumnCount = 6;

struct RequestListColumn {
    std::string_view identifier;
    std::string_view title;
    int width;
};
const RequestListColumn& requestListColumn(RequestColumn column);

// The status column: "…" while running, the status code, or a short error word.
BadgeText inspectorStatusCell(const RequestEvent& event);
// "…" without a duration; "245 ms" under a second; "1.5 s" from one second; "—" for nonsense.
std::string requestTimeText(const RequestEvent& event);
// The URL's path ("/" when empty or unparsable) and "?query"; the URL's host or "".
std::string requestPathText(std::string_view url);
std::string requestHostText(std::string_view url);

// Requests with an error or a status of 400 and above.
bool isFailedRequest(const RequestEvent& event);

// "12 requests", "3 of 40", with " · 2 failed" when any failed.
std::string requestCountText(std::size_t rows, std::size_t all, bool hasQuery, std::size_t failed);
inline constexpr std::string_view noRequestsText =
    "No requests yet. Start a rule for a simulator app and relaunch it with request monitoring; "
    "its requests appear here as it makes them.";
// The no-requests text, or "No matches for “…”" when a query matched nothing.
std::string emptyListText(bool hasQuery, std::string_view searchText);

// The search text with `token` added after one space (spaces and tabs around it trimmed).
std::string insertingSearchToken(std::string_view text, std::string_view token);
// "Requests matching <search>", or "Requests".
std::string exportTitle(std::string_view searchText);

// The rows of a filtered list after the list changed, found by looking only at what changed.
// Both listings are in one strict order (the log's: newest first) and an event that did not
// change is the same object in both; so an unchanged event keeps its old verdict and only new
// or replaced events are matched.
struct RowChanges {
    std::vector<std::size_t> rows;     // indexes into the new listing, in order
    std::vector<std::size_t> removed;  // indexes into the old rows that went, ascending
    std::vector<std::size_t> inserted; // indexes into `rows` that came, ascending
};
struct RefilterInput {
    std::size_t beforeCount = 0;         // the old listing's length
    std::vector<std::size_t> rowsBefore; // indexes into the old listing, ascending
    std::size_t afterCount = 0;          // the new listing's length
    // Old event i is new event k (the same object).
    std::function<bool(std::size_t i, std::size_t k)> same;
    // Old event i sorts strictly ahead of new event k.
    std::function<bool(std::size_t i, std::size_t k)> ahead;
    // New event k passes the filter (asked only for new and replaced events).
    std::function<bool(std::size_t k)> matches;
};
RowChanges refilterRows(const RefilterInput& in);

} // namespace tardigon
