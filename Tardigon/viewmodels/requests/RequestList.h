#pragma once

// The texts of the request inspector's list: cells, the count line, the empty-list text, search
// tokens and the export title. Qt-free.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "requests/RequestEvent.h"
#include "requests/RequestOrder.h"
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
    "No requests yet. The requests of programs started with request monitoring, and of simulator "
    "apps relaunched with it from their rule, appear here as they make them.";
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

// How rows kept in the log's order follow the log's changes, found from the changes alone and
// never by a walk over the rows: a row at a touched position goes unless the same request is
// still there, and the request there now comes when it belongs in the rows.
struct RowPatch {
    std::vector<std::size_t> removed;  // indexes into the old rows, ascending
    std::vector<std::size_t> inserted; // indexes into the new rows, ascending
    std::vector<std::size_t> changes;  // the change that each inserted row comes from
    bool isEmpty() const { return removed.empty() && inserted.empty(); }
};
// `positions` and `rows`: the rows, in the log's order. `changes`: the log's changes since the
// rows were made, in the log's order, each position once. `keep(i)`: whether the request of
// change i belongs in the rows (asked only for requests that are not rows already).
RowPatch patchRows(const std::vector<RequestPosition>& positions,
                   const std::vector<std::shared_ptr<const RequestEvent>>& rows,
                   const std::vector<RequestChange>& changes,
                   const std::function<bool(std::size_t)>& keep);
// Where an old row is after removals and insertions (as in RowPatch); none when it was removed.
std::optional<std::size_t> rowAfterEdits(std::size_t row, const std::vector<std::size_t>& removed,
                                         const std::vector<std::size_t>& inserted);

// Applies removals and insertions (as in RowPatch) to a list in one pass, moving what it keeps:
// `made(j)` makes the j-th inserted element.
template <class T, class Make>
void applyRowEdits(std::vector<T>& list, const std::vector<std::size_t>& removed,
                   const std::vector<std::size_t>& inserted, Make made) {
    std::vector<T> out;
    out.reserve(list.size() - removed.size() + inserted.size());
    std::size_t old = 0, gone = 0, next = 0;
    const std::size_t size = list.size() - removed.size() + inserted.size();
    for (std::size_t k = 0; k < size; ++k) {
        if (next < inserted.size() && inserted[next] == k) {
            out.push_back(made(next++));
            continue;
        }
        while (gone < removed.size() && removed[gone] == old) {
            ++gone;
            ++old;
        }
        out.push_back(std::move(list[old++]));
    }
    list = std::move(out);
}

} // namespace tardigon
