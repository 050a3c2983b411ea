#include "viewmodels/connections/ConnectionListState.h"

#include "viewmodels/common/TextBounds.h"
#include "viewmodels/requests/RequestList.h"

#include <algorithm>
#include <compare>

#include "model/URLComponents.h"
#include "model/Unicode.h"

namespace tardigon {

namespace {

constexpr SearchToken connectionTokens[] = {
    {"DNS lookups", "kind:dns"},
    {"HTTPS", "kind:https"},
    {"QUIC", "kind:quic"},
    {"Open", "is:open"},
    {"Refused or cut off", "is:failed"},
    {"Larger than 100 KB", "larger-than:100k"},
};

constexpr SearchToken requestTokens[] = {
    {"Failed", "is:failed"},
    {"Mocked", "is:mocked"},
    {"Pending", "is:pending"},
    {"Client errors (4xx)", "status:4xx"},
    {"Server errors (5xx)", "status:5xx"},
    {"POST requests", "method:POST"},
    {"JSON responses", "type:json"},
    {"Slower than 1 second", "slower-than:1s"},
    {"Larger than 100 KB", "larger-than:100k"},
};

bool isSpaceOrTabByte(char c) {
    return c == ' ' || c == '\t';
}

bool hostMatches(const SearchQuery& query, const HostActivity& host) {
    std::string name = lowercased(host.host);
    for (const auto& term : query.terms) {
        if (term.field && *term.field != "host")
            continue;
        bool contains = name.find(term.value) != std::string::npos;
        if (contains == term.isNegated)
            return false;
    }
    return true;
}

} // namespace

std::string_view modeTitle(ConnectionListMode mode) {
    switch (mode) {
    case ConnectionListMode::connections:
        return "Connections";
    case ConnectionListMode::hosts:
        return "Hosts";
    case ConnectionListMode::requests:
        return "Requests";
    }
    return {};
}

std::vector<ConnectionColumn> columnsFor(ConnectionListMode mode) {
    using C = ConnectionColumn;
    switch (mode) {
    case ConnectionListMode::connections:
        return {C::host, C::transport, C::download, C::upload, C::duration, C::status};
    case ConnectionListMode::hosts:
        return {C::host, C::count, C::failed, C::download, C::upload, C::lastSeen};
    case ConnectionListMode::requests:
        return {C::url, C::method, C::response, C::elapsed, C::size};
    }
    return {};
}

std::vector<SearchToken> searchTokens(ConnectionListMode mode) {
    if (mode == ConnectionListMode::requests)
        return {std::begin(requestTokens), std::end(requestTokens)};
    return {std::begin(connectionTokens), std::end(connectionTokens)};
}

std::string_view searchPlaceholder(ConnectionListMode mode) {
    return mode == ConnectionListMode::requests ? "Search URLs, headers and bodies"
                                                : "Search hosts, addresses and lookups";
}

std::string_view searchHint(ConnectionListMode mode) {
    return mode == ConnectionListMode::requests
               ? "Also: host:, path:, app:, header:, body:, status:>=400, and - to exclude"
               : "Also: host:, process:, port:, and - to exclude";
}

std::string searchTokenItemTitle(const SearchToken& token) {
    return std::string(token.title) + "    " + std::string(token.token);
}

std::string insertSearchToken(std::string_view text, std::string_view token) {
    auto first = std::find_if_not(text.begin(), text.end(), isSpaceOrTabByte);
    auto last = std::find_if_not(text.rbegin(), text.rend(), isSpaceOrTabByte).base();
    std::string trimmed = first < last ? std::string(first, last) : std::string();
    if (trimmed.empty())
        return std::string(token);
    return trimmed + " " + std::string(token);
}

ConnectionActivity filteredActivity(const SearchQuery& query, const ConnectionActivity& activity) {
    if (query.isEmpty())
        return activity;
    ConnectionActivity result;
    for (const auto& connection : activity.connections)
        if (query.matches(connection))
            result.connections.push_back(connection);
    for (const auto& host : activity.hosts)
        if (hostMatches(query, host))
            result.hosts.push_back(host);
    return result;
}

std::shared_ptr<const SharedRequests> sharedRequests(std::vector<RequestEvent> requests) {
    auto shared = std::make_shared<SharedRequests>();
    shared->reserve(requests.size());
    for (auto& request : requests)
        shared->push_back(std::make_shared<const RequestEvent>(std::move(request)));
    return shared;
}

SharedRequests filteredRequests(const SearchQuery& query, const SharedRequests& requests,
                                RequestSearchIndex& index) {
    if (query.isEmpty())
        return requests;
    SharedRequests result;
    const std::optional<std::string> noApp;
    for (const auto& request : requests) {
        auto text = [&]() -> const std::string& { return index.text(request, noApp); };
        if (query.matches(*request, noApp, text))
            result.push_back(request);
    }
    return result;
}

std::optional<std::string> urlHost(std::string_view url) {
    auto components = URLComponents::parse(url);
    if (!components || !components->host)
        return std::nullopt;
    return components->host;
}

std::vector<std::string> seenHosts(const ConnectionActivity& activity,
                                   const SharedRequests& requests) {
    std::vector<std::string> hosts;
    hosts.reserve(activity.hosts.size() + requests.size());
    for (const auto& host : activity.hosts)
        hosts.push_back(host.host);
    for (const auto& request : requests)
        if (auto host = urlHost(request->url))
            hosts.push_back(std::move(*host));
    return hosts;
}

namespace {

// Applies a patch of the log's changes to a list and its positions.
void apply(const RowPatch& patch, SharedRequests& rows, std::vector<RequestPosition>& positions,
           const std::vector<RequestChange>& changes) {
    applyRowEdits(rows, patch.removed, patch.inserted,
                  [&](std::size_t j) { return changes[patch.changes[j]].request; });
    applyRowEdits(positions, patch.removed, patch.inserted,
                  [&](std::size_t j) { return changes[patch.changes[j]].position; });
}

// The edits of removed rows (indexes into the old rows) and inserted rows (indexes into the new
// rows), both ascending, as runs: removals last first, so each applies to the rows the previous
// one left.
RowEdits rowEditsOf(const std::vector<std::size_t>& removed,
                    const std::vector<std::size_t>& inserted) {
    RowEdits edits;
    auto runs = [](const std::vector<std::size_t>& indexes, std::vector<RowRange>& out) {
        for (std::size_t index : indexes) {
            const int row = static_cast<int>(index);
            if (!out.empty() && out.back().first + out.back().count == row)
                ++out.back().count;
            else
                out.push_back({row, 1});
        }
    };
    runs(removed, edits.removals);
    std::reverse(edits.removals.begin(), edits.removals.end()); // last first
    runs(inserted, edits.insertions);
    return edits;
}

} // namespace

RowEdits identityEdits(const SharedRequests& before, const SharedRequests& after) {
    // Both lists come newest first from the request log, and an unchanged request is the same
    // object in both: one walk finds what went and what came, without a key per row. Any order
    // gives edits that rebuild `after`; the start time makes them few.
    RefilterInput in;
    in.beforeCount = before.size();
    in.rowsBefore.resize(before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        in.rowsBefore[i] = i;
    in.afterCount = after.size();
    in.same = [&](std::size_t i, std::size_t k) { return before[i] == after[k]; };
    in.ahead = [&](std::size_t i, std::size_t k) {
        return std::strong_order(before[i]->startedAt, after[k]->startedAt) > 0;
    };
    in.matches = [](std::size_t) { return true; };
    const RowChanges changes = refilterRows(in);
    return rowEditsOf(changes.removed, changes.inserted);
}

// ---- ConnectionListState ----------------------------------------------------------------------

ConnectionListState::ConnectionListState()
    : allRequests_(std::make_shared<const SharedRequests>()), requests_(allRequests_) {
    setModes({ConnectionListMode::connections, ConnectionListMode::hosts});
}

void ConnectionListState::setModes(std::vector<ConnectionListMode> modes) {
    modes_ = std::move(modes);
    selectModeIndex(modes_.empty() ? -1 : 0);
}

void ConnectionListState::selectModeIndex(int index) {
    selectedModeIndex_ = index;
    bool valid = index >= 0 && static_cast<std::size_t>(index) < modes_.size();
    mode_ = valid ? modes_[static_cast<std::size_t>(index)] : ConnectionListMode::connections;
    refilter();
}

void ConnectionListState::updateActivity(std::optional<ConnectionActivity> activity,
                                         std::string emptyMessage) {
    hasActivity_ = activity.has_value();
    allActivity_ = activity ? std::move(*activity) : ConnectionActivity{};
    filterActivity();
    emptyMessage_ = std::move(emptyMessage);
}

void ConnectionListState::updateRequests(std::shared_ptr<const SharedRequests> requests,
                                         std::string emptyMessage, bool needsMonitoring,
                                         std::vector<RequestPosition> positions) {
    // The same list again keeps its rows: no search runs.
    if (!requests || requests != allRequests_) {
        auto before = allRequests_;
        const bool wholeBefore = requests_ == allRequests_;
        const std::uint64_t fromVersion = requestsVersion_;
        allRequests_ = requests ? std::move(requests) : std::make_shared<const SharedRequests>();
        ownAll_.reset();
        allPositions_.reset();
        // Texts of requests that went (evicted, replaced, cleared) would hold their bodies.
        searchIndex_.keepOnly(*allRequests_);
        if (positions.size() == allRequests_->size())
            allPositions_ = std::move(positions);
        filterRequests();
        if (wholeBefore && requests_ == allRequests_)
            requestEdits_ = RequestEdits{fromVersion, identityEdits(*before, *allRequests_)};
    }
    requestsEmptyMessage_ = std::move(emptyMessage);
    needsMonitoring_ = needsMonitoring;
}

void ConnectionListState::updateRequests(std::vector<RequestEvent> requests,
                                         std::string emptyMessage, bool needsMonitoring) {
    updateRequests(sharedRequests(std::move(requests)), std::move(emptyMessage), needsMonitoring);
}

bool ConnectionListState::changeRequests(const std::vector<RequestChange>& changes,
                                         std::string emptyMessage, bool needsMonitoring) {
    if (!allPositions_ || (ownShown_ && !positions_))
        return false;
    requestsEmptyMessage_ = std::move(emptyMessage);
    needsMonitoring_ = needsMonitoring;
    if (changes.empty())
        return true;
    const std::uint64_t fromVersion = requestsVersion_;
    SharedRequests& all = ownAllRequests();
    const RowPatch allPatch =
        patchRows(*allPositions_, all, changes, [](std::size_t) { return true; });
    RowPatch shownPatch;
    if (ownShown_) {
        shownPatch = patchRows(*positions_, *ownShown_, changes,
                               [&](std::size_t i) { return matches(changes[i].request); });
        apply(shownPatch, *ownShown_, *positions_, changes);
    }
    // A removed row's request went from the log or was replaced there: its text goes with it.
    for (std::size_t row : allPatch.removed)
        searchIndex_.forget(all[row].get());
    apply(allPatch, all, *allPositions_, changes);
    ++requestsVersion_;
    const RowPatch& shown = ownShown_ ? shownPatch : allPatch;
    requestEdits_ = RequestEdits{fromVersion, rowEditsOf(shown.removed, shown.inserted)};
    return true;
}

SharedRequests& ConnectionListState::ownAllRequests() {
    if (!ownAll_) {
        // Shared with the log's listing, which never changes: copied once, then kept in step.
        ownAll_ = std::make_shared<SharedRequests>(*allRequests_);
        const bool whole = requests_ == allRequests_;
        allRequests_ = ownAll_;
        if (whole)
            requests_ = allRequests_;
    }
    return *ownAll_;
}

bool ConnectionListState::matches(const SharedRequest& request) {
    const std::optional<std::string> noApp;
    auto text = [&]() -> const std::string& { return searchIndex_.text(request, noApp); };
    return query_.matches(*request, noApp, text);
}

void ConnectionListState::filterRequests() {
    ++requestsVersion_;
    requestEdits_.reset();
    ownShown_.reset();
    positions_.reset();
    if (query_.isEmpty()) {
        requests_ = allRequests_;
        return;
    }
    ownShown_ = std::make_shared<SharedRequests>();
    if (allPositions_)
        positions_.emplace();
    const SharedRequests& all = *allRequests_;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (matches(all[i])) {
            ownShown_->push_back(all[i]);
            if (positions_)
                positions_->push_back((*allPositions_)[i]);
        }
    requests_ = ownShown_;
}

void ConnectionListState::setSearchText(std::string text) {
    searchText_ = std::move(text);
    query_ = SearchQuery(searchText_);
    refilter();
}

void ConnectionListState::refilter() {
    filterRequests();
    filterActivity();
}

void ConnectionListState::filterActivity() {
    // Without a search the rows are the activity itself: thousands of connections arrive every
    // second, and copying them again would cost the main thread more than showing them.
    activity_ = query_.isEmpty() ? ConnectionActivity{} : filteredActivity(query_, allActivity_);
}

int ConnectionListState::rowCount() const {
    switch (mode_) {
    case ConnectionListMode::connections:
        return static_cast<int>(activity().connections.size());
    case ConnectionListMode::hosts:
        return static_cast<int>(activity().hosts.size());
    case ConnectionListMode::requests:
        return static_cast<int>(requests_->size());
    }
    return 0;
}

int ConnectionListState::totalCount() const {
    switch (mode_) {
    case ConnectionListMode::connections:
        return static_cast<int>(allActivity_.connections.size());
    case ConnectionListMode::hosts:
        return static_cast<int>(allActivity_.hosts.size());
    case ConnectionListMode::requests:
        return static_cast<int>(allRequests_->size());
    }
    return 0;
}

const ConnectionInfo* ConnectionListState::connectionAt(int row) const {
    if (mode_ != ConnectionListMode::connections || row < 0 || row >= rowCount())
        return nullptr;
    return &activity().connections[static_cast<std::size_t>(row)];
}

const HostActivity* ConnectionListState::hostAt(int row) const {
    if (mode_ != ConnectionListMode::hosts || row < 0 || row >= rowCount())
        return nullptr;
    return &activity().hosts[static_cast<std::size_t>(row)];
}

const RequestEvent* ConnectionListState::requestAt(int row) const {
    if (mode_ != ConnectionListMode::requests || row < 0 || row >= rowCount())
        return nullptr;
    return (*requests_)[static_cast<std::size_t>(row)].get();
}

std::optional<std::string> ConnectionListState::rowKey(int row) const {
    if (auto* connection = connectionAt(row))
        return connection->id.uuidString();
    if (auto* host = hostAt(row))
        return host->host;
    if (auto* request = requestAt(row))
        return request->id;
    return std::nullopt;
}

std::optional<int> ConnectionListState::rowForKey(const std::string& key) const {
    if (mode_ == ConnectionListMode::requests) {
        // Without a copy of each id: the list may be tens of thousands long.
        const auto& rows = *requests_;
        for (std::size_t row = 0; row < rows.size(); ++row)
            if (rows[row]->id == key)
                return static_cast<int>(row);
        return std::nullopt;
    }
    int count = rowCount();
    for (int row = 0; row < count; ++row)
        if (rowKey(row) == key)
            return row;
    return std::nullopt;
}

std::optional<int> ConnectionListState::requestRowAfterUpdate(int previousRow,
                                                              const std::string& key) const {
    if (!requestEdits_ || requestEdits_->fromVersion + 1 != requestsVersion_)
        return rowForKey(key);
    const RowEdits& edits = requestEdits_->edits;
    auto isKey = [&](int row) {
        const RequestEvent* request = requestAt(row);
        return request && request->id == key;
    };
    if (previousRow >= 0) {
        int row = previousRow;
        bool gone = false;
        for (const RowRange& r : edits.removals) {
            if (row >= r.first + r.count) {
                row -= r.count;
            } else if (row >= r.first) {
                gone = true;
                break;
            }
        }
        if (!gone) {
            for (const RowRange& r : edits.insertions) {
                if (r.first > row)
                    break;
                row += r.count;
            }
            if (isKey(row))
                return row;
        }
    }
    for (const RowRange& r : edits.insertions)
        for (int row = r.first; row < r.first + r.count; ++row)
            if (isKey(row))
                return row;
    return std::nullopt;
}

std::optional<std::string> ConnectionListState::hostForRow(int row) const {
    if (auto* connection = connectionAt(row))
        return connection->host;
    if (auto* host = hostAt(row))
        return host->host;
    if (auto* request = requestAt(row))
        return urlHost(request->url);
    return std::nullopt;
}

bool ConnectionListState::selectConnection(const UUID& id) {
    bool changed = false;
    if (mode_ != ConnectionListMode::connections) {
        auto found = std::find(modes_.begin(), modes_.end(), ConnectionListMode::connections);
        if (found != modes_.end()) {
            selectModeIndex(static_cast<int>(found - modes_.begin()));
            changed = true;
        }
    }
    pendingConnectionID_ = id;
    return changed;
}

std::optional<int> ConnectionListState::takePendingSelection() {
    if (mode_ != ConnectionListMode::connections || !pendingConnectionID_)
        return std::nullopt;
    const auto& connections = activity().connections;
    for (std::size_t row = 0; row < connections.size(); ++row) {
        if (connections[row].id == *pendingConnectionID_) {
            pendingConnectionID_.reset();
            return static_cast<int>(row);
        }
    }
    return std::nullopt;
}

ConnectionListSummary ConnectionListState::summary() const {
    ConnectionListSummary summary;
    int total = totalCount();
    int rows = rowCount();
    bool searching = !query_.isEmpty();
    bool requestsMode = mode_ == ConnectionListMode::requests;
    if (searching)
        summary.countLine = std::to_string(rows) + " of " + std::to_string(total);
    summary.requestButtonsVisible = requestsMode;
    summary.programNoteVisible =
        !modes_.empty() &&
        std::find(modes_.begin(), modes_.end(), ConnectionListMode::requests) == modes_.end();
    if (searching && rows == 0 && total != 0) {
        summary.emptyText = "No matches for “" + searchText_ + "”";
        summary.emptyVisible = true;
        summary.exportEnabled = false;
        return summary;
    }
    summary.emptyText = requestsMode ? requestsEmptyMessage_ : emptyMessage_;
    summary.emptyVisible = rows == 0;
    summary.promptVisible = requestsMode && requests_->empty() && needsMonitoring_;
    summary.exportEnabled = !requests_->empty();
    return summary;
}

// ---- layout -----------------------------------------------------------------------------------

double countLineWidth(const std::optional<std::string>& countLine) {
    if (!countLine)
        return 0;
    // Count characters, not bytes: the line is digits and " of ".
    return countLine->size() >= 13 ? 104 : 70;
}

ConnectionListLayout layoutConnectionList(const ConnectionListLayoutInput& in) {
    ConnectionListLayout out;
    const double width = in.bounds.width;
    const double height = in.bounds.height;
    out.modeControl = {0, 2, in.modeControl.width, in.modeControl.height};
    out.clearButton = {width - in.clearButton.width, 1, in.clearButton.width,
                       in.clearButton.height};
    out.exportButton = {out.clearButton.x - 8 - in.exportButton.width, 1, in.exportButton.width,
                        in.exportButton.height};
    out.inspectorButton = {out.exportButton.x - 8 - in.inspectorButton.width, 1,
                           in.inspectorButton.width, in.inspectorButton.height};

    double searchX = in.modeControlHidden ? 0 : out.modeControl.maxX() + 10;
    double rightLimit = in.requestsMode ? out.inspectorButton.x : out.clearButton.x;
    double countWidth = countLineWidth(in.countLine);
    double searchWidth = std::clamp(rightLimit - 12 - countWidth - searchX, 120.0, 360.0);
    out.searchField = {searchX, 1, searchWidth, 22};
    out.countLine = {out.searchField.maxX() + 8, 5, countWidth, 15};

    // A program's note: two lines under the table, the text over its link.
    const double noteHeight = in.programNoteVisible ? 6 + 16 + 2 + in.noteLink.height : 0;
    out.scrollView = {0, 30, width, std::max(0.0, height - 30 - noteHeight)};
    if (in.programNoteVisible) {
        out.noteLabel = {in.noteLinkInset, out.scrollView.maxY() + 6,
                         std::max(0.0, width - in.noteLinkInset), 16};
        out.noteLink = {0, out.noteLabel.maxY() + 2, std::min(width, in.noteLink.width),
                        in.noteLink.height};
    }
    out.emptyLabel = {0, out.scrollView.midY(), width, 16};

    double promptY = 30 + std::max(20.0, 0.35 * (height - 30) - 40);
    out.promptLabel = {(width - in.promptLabel.width) / 2, promptY, in.promptLabel.width,
                       in.promptLabel.height};
    out.promptButton = {(width - in.promptButton.width) / 2, promptY + 28, in.promptButton.width,
                        in.promptButton.height};
    out.linkButton = {(width - in.linkButton.width) / 2, out.promptButton.maxY() + 10,
                      in.linkButton.width, in.linkButton.height};
    // In a low list the middle lies inside the prompt: the empty text goes below its link.
    if (in.promptVisible)
        out.emptyLabel.y = std::max(out.emptyLabel.y, out.linkButton.maxY() + 12);
    return out;
}

double firstColumnWidth(double contentWidth, const std::vector<ConnectionColumn>& columns,
                        double intercellSpacing) {
    double others = 0;
    for (std::size_t i = 1; i < columns.size(); ++i)
        others += columnWidth(columns[i]) + intercellSpacing;
    return std::max(120.0, contentWidth - others - 24);
}

// ---- the context menu -------------------------------------------------------------------------

std::vector<ConnectionMenuItem> contextMenuItems(const ConnectionListState& state, int clickedRow) {
    std::vector<ConnectionMenuItem> items;
    auto host = state.hostForRow(clickedRow);
    if (!host)
        return items;
    using Item = ConnectionMenuItem;
    using Action = ConnectionMenuAction;
    if (const auto* request = state.requestAt(clickedRow)) {
        items.push_back(Item::make("Open in Inspector Window", Action::showClickedRequest));
        items.push_back(Item::separator());
        items.push_back(Item::make("Copy as cURL", Action::copyText, request->curlCommand()));
        items.push_back(Item::make("Copy URL", Action::copyText, request->url));
        items.push_back(Item::separator());
        std::string pattern = EndpointFailure::patternFor(request->url);
        auto fail =
            Item::make("Fail “" + boundedLine(pattern, menuTextLimit, ElidePosition::middle) + "”",
                       Action::none);
        for (auto& failure : EndpointFailure::suggestions(pattern)) {
            std::string title = failure.title();
            fail.submenu.push_back(
                Item::make(std::move(title), Action::failEndpoint, std::move(failure)));
        }
        items.push_back(std::move(fail));
        auto mock = Item::make("Mock This Response…", Action::mockClickedRequest);
        mock.toolTip = "Answer this endpoint with a response you edit, starting from the real one.";
        items.push_back(std::move(mock));
        items.push_back(Item::separator());
    }
    items.push_back(Item::make("Only Apply This Rule to “" + *host + "”", Action::hostAction,
                               std::pair{*host, HostFilter::Mode::only}));
    items.push_back(Item::make("Don't Apply This Rule to “" + *host + "”", Action::hostAction,
                               std::pair{*host, HostFilter::Mode::except}));
    items.push_back(Item::separator());
    items.push_back(Item::make("Copy Host", Action::copyHost, *host));
    return items;
}

// ---- the monitoring prompt's scheme link ------------------------------------------------------

std::string probeEnvironmentSetting(std::string_view path) {
    return "LD_PRELOAD=" + std::string(path);
}

std::string probeSettingExplanation(std::string_view path) {
    return "To monitor an app you start yourself, add an environment variable named LD_PRELOAD "
           "with the value:\n\n" +
           std::string(path) +
           "\n\nfor example in your run configuration, or in a terminal before the command. Its "
           "requests then show in the Request Inspector whenever you run it.";
}

} // namespace tardigon
