#include "viewmodels/requests/RequestList.h"

#include "model/Numbers.h"
#include "model/URLComponents.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tardigon {

const RequestListColumn& requestListColumn(RequestColumn column) {
    static constexpr std::array<RequestListColumn, requestColumnCount> columns{{
        {"status", "Status", 64},
        {"method", "Method", 54},
        {"url", "Path", 300},
        {"host", "Host", 130},
        {"app", "App", 80},
        {"time", "Time", 56},
    }};
    return columns[static_cast<std::size_t>(column)];
}

BadgeText inspectorStatusCell(const RequestEvent& e) {
    if (e.injected && e.status)
        return {std::to_string(*e.status),
                e.isMocked() ? SemanticColor::systemPurple : SemanticColor::systemOrange};
    if (e.injected)
        return {"Injected", SemanticColor::systemOrange};
    if (!e.isFinished())
        return {"…", SemanticColor::secondaryLabel};
    if (e.errorCode) {
        const auto code = *e.errorCode;
        std::string text = "Error";
        if (code == -1009)
            text = "Offline";
        else if (code == -1001)
            text = "Timeout";
        else if (code == -999)
            text = "Cancelled";
        else if (code == -1004)
            text = "No connect";
        else if (code == -1005)
            text = "Lost";
        return {text, code == -999 ? SemanticColor::secondaryLabel : SemanticColor::systemRed};
    }
    if (!e.status)
        return {"Done", SemanticColor::label};
    const auto s = *e.status;
    SemanticColor color = SemanticColor::systemRed;
    if (s >= 200 && s <= 299)
        color = SemanticColor::systemGreen;
    else if (s >= 300 && s <= 399)
        color = SemanticColor::secondaryLabel;
    return {std::to_string(s), color};
}

std::string requestTimeText(const RequestEvent& e) {
    if (!e.duration)
        return "…";
    const double d = *e.duration;
    if (std::isnan(d) || std::fabs(d) >= 1e8)
        return "—";
    if (d < 1) {
        const auto ms = checkedInt64(d * 1000);
        return ms ? std::to_string(*ms) + " ms" : "—";
    }
    return formatFixed(d, 1) + " s";
}

std::string requestPathText(std::string_view url) {
    const auto c = URLComponents::parse(url);
    if (!c)
        return "/";
    std::string text = c->path.empty() ? "/" : c->path;
    if (c->query)
        text += "?" + *c->query;
    return text;
}

std::string requestHostText(std::string_view url) {
    const auto c = URLComponents::parse(url);
    return c && c->host ? *c->host : std::string();
}

bool isFailedRequest(const RequestEvent& e) {
    return e.error.has_value() || (e.status && *e.status >= 400);
}

std::string requestCountText(std::size_t rows, std::size_t all, bool hasQuery, std::size_t failed) {
    std::string text = hasQuery ? std::to_string(rows) + " of " + std::to_string(all)
                                : std::to_string(rows) + " request" + (rows == 1 ? "" : "s");
    if (failed > 0)
        text += " · " + std::to_string(failed) + " failed";
    return text;
}

std::string emptyListText(bool hasQuery, std::string_view searchText) {
    if (hasQuery)
        return "No matches for “" + std::string(searchText) + "”";
    return std::string(noRequestsText);
}

std::string insertingSearchToken(std::string_view text, std::string_view token) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return std::string(token);
    return std::string(text) + " " + std::string(token);
}

std::string exportTitle(std::string_view searchText) {
    return searchText.empty() ? "Requests" : "Requests matching " + std::string(searchText);
}

RowChanges refilterRows(const RefilterInput& in) {
    RowChanges out;
    out.rows.reserve(in.rowsBefore.size() + 16);
    std::size_t i = 0; // next old event
    std::size_t j = 0; // next old row
    auto wasRow = [&] { return j < in.rowsBefore.size() && in.rowsBefore[j] == i; };
    for (std::size_t k = 0; k < in.afterCount; ++k) {
        // Old events sorting ahead of this one that were not met so far are gone.
        while (i < in.beforeCount && in.ahead(i, k)) {
            if (wasRow())
                out.removed.push_back(j++);
            ++i;
        }
        if (i < in.beforeCount && in.same(i, k)) {
            if (wasRow()) {
                out.rows.push_back(k);
                ++j;
            }
            ++i;
        } else if (in.matches(k)) {
            out.inserted.push_back(out.rows.size());
            out.rows.push_back(k);
        }
    }
    while (j < in.rowsBefore.size())
        out.removed.push_back(j++);
    return out;
}

RowPatch patchRows(const std::vector<RequestPosition>& positions,
                   const std::vector<std::shared_ptr<const RequestEvent>>& rows,
                   const std::vector<RequestChange>& changes,
                   const std::function<bool(std::size_t)>& keep) {
    RowPatch out;
    auto from = positions.begin();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const RequestChange& change = changes[i];
        // The changes come in the rows' order: each search starts where the last one ended.
        from = std::lower_bound(from, positions.end(), change.position, NewestRequestFirst());
        const auto row = static_cast<std::size_t>(from - positions.begin());
        const bool listed = from != positions.end() && *from == change.position;
        if (listed && change.request && rows[row] == change.request)
            continue; // touched, but the same request again
        if (listed)
            out.removed.push_back(row);
        if (change.request && keep(i)) {
            // Every earlier removal and insertion is ahead of this row.
            const std::size_t removedAhead = out.removed.size() - (listed ? 1 : 0);
            out.inserted.push_back(row - removedAhead + out.inserted.size());
            out.changes.push_back(i);
        }
    }
    return out;
}

std::optional<std::size_t> rowAfterEdits(std::size_t row, const std::vector<std::size_t>& removed,
                                         const std::vector<std::size_t>& inserted) {
    const auto gone = std::lower_bound(removed.begin(), removed.end(), row);
    if (gone != removed.end() && *gone == row)
        return std::nullopt;
    // The kept rows fill the new indexes that no insertion takes, in their order.
    std::size_t k = row - static_cast<std::size_t>(gone - removed.begin());
    for (std::size_t index : inserted) {
        if (index > k)
            break;
        ++k;
    }
    return k;
}

} // namespace tardigon
