#pragma once

// What the connection list shows, without Qt: the modes and their columns, the search and its
// tokens, the rows after the search, row keys, the pending selection, the summary under the
// search field, the top bar's geometry and the context menu's items. The widget maps this onto a
// table view and reports the user's actions back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/ConnectionActivity.h"
#include "model/EndpointFailure.h"
#include "model/HostFilter.h"
#include "model/UUID.h"
#include "requests/RequestEvent.h"
#include "requests/RequestOrder.h"
#include "requests/RequestSearchIndex.h"
#include "requests/SearchQuery.h"
#include "viewmodels/common/RowEdits.h"
#include "viewmodels/common/ViewGeometry.h"
#include "viewmodels/connections/ActivityFormatting.h"

namespace tardigon {

enum class ConnectionListMode { connections, hosts, requests };

// "Connections", "Hosts", "Requests".
std::string_view modeTitle(ConnectionListMode mode);
// The columns of a mode, left to right.
std::vector<ConnectionColumn> columnsFor(ConnectionListMode mode);

struct SearchToken {
    std::string_view title;
    std::string_view token;
};
// The filter tokens the search menu offers in a mode.
std::vector<SearchToken> searchTokens(ConnectionListMode mode);
std::string_view searchPlaceholder(ConnectionListMode mode);
// The last, disabled line of the search menu.
std::string_view searchHint(ConnectionListMode mode);
// A token item's title: the title, four spaces and the token.
std::string searchTokenItemTitle(const SearchToken& token);
// The search text after choosing `token`: the trimmed text, a space and the token.
std::string insertSearchToken(std::string_view text, std::string_view token);

// The rows of `activity` that `query` keeps. Hosts are matched by name only: plain words and
// host: terms apply, every other field is ignored for them.
ConnectionActivity filteredActivity(const SearchQuery& query, const ConnectionActivity& activity);
// Requests are shared with the request log, never copied: a list of tens of thousands costs
// its pointers only.
using SharedRequest = std::shared_ptr<const RequestEvent>;
using SharedRequests = std::vector<SharedRequest>;
// Requests that nothing shares yet, each made shareable.
std::shared_ptr<const SharedRequests> sharedRequests(std::vector<RequestEvent> requests);
SharedRequests filteredRequests(const SearchQuery& query, const SharedRequests& requests,
                                RequestSearchIndex& index);

// The removals and insertions that turn one request list of the log into the next.
RowEdits identityEdits(const SharedRequests& before, const SharedRequests& after);

// Host suggestions: the activity's hosts, then the hosts of the requests' URLs; repeats kept.
std::vector<std::string> seenHosts(const ConnectionActivity& activity,
                                   const SharedRequests& requests);
// The host of a URL, when it parses and has one.
std::optional<std::string> urlHost(std::string_view url);

// The texts and visibilities that depend on the rows and the search.
struct ConnectionListSummary {
    std::optional<std::string> countLine; // absent: hidden
    std::string emptyText;
    bool emptyVisible = false;
    bool promptVisible = false;
    // A program's rule (no Requests mode): where its requests show, and the link to monitor them.
    bool programNoteVisible = false;
    bool requestButtonsVisible = false;
    bool exportEnabled = false;

    friend bool operator==(const ConnectionListSummary&, const ConnectionListSummary&) = default;
};

// The data of the list: everything but the widgets. One instance per list, main thread only.
class ConnectionListState {
public:
    ConnectionListState();

    // The modes offered, in segment order; selects the first.
    void setModes(std::vector<ConnectionListMode> modes);
    const std::vector<ConnectionListMode>& modes() const { return modes_; }
    // Selects the mode at `index` of the modes; connections when out of range.
    void selectModeIndex(int index);
    int selectedModeIndex() const { return selectedModeIndex_; }
    ConnectionListMode mode() const { return mode_; }

    // New activity (absent: nothing known yet) and the empty text of the first two modes.
    void updateActivity(std::optional<ConnectionActivity> activity, std::string emptyMessage);
    // Whether the last activity update carried an activity.
    bool hasActivity() const { return hasActivity_; }
    // `positions`: where each request sorts in the request log, index for index, so that the
    // log's later changes can be applied (changeRequests); empty when not known.
    void updateRequests(std::shared_ptr<const SharedRequests> requests, std::string emptyMessage,
                        bool needsMonitoring, std::vector<RequestPosition> positions = {});
    // The request log changed at these positions (its changes since the list was made or last
    // changed, a position's request none where it went or where the list does not cover it): the
    // rows follow in place, searched or not, from the changes alone. False, with nothing changed,
    // when the list came without positions: it must be updated anew.
    bool changeRequests(const std::vector<RequestChange>& changes, std::string emptyMessage,
                        bool needsMonitoring);
    // How the listed requests changed with the last update: from the log's changes, or else
    // found by object identity (shared events keep theirs while unchanged) and start time; none
    // when that cannot tell (a new search, another mode, a new list while searching).
    struct RequestEdits {
        std::uint64_t fromVersion = 0; // they turn the rows of this version into the next
        RowEdits edits;
    };
    const std::optional<RequestEdits>& requestEdits() const { return requestEdits_; }
    // Counts every change of the listed requests.
    std::uint64_t requestsVersion() const { return requestsVersion_; }
    // Copies the events into shared ones (tests and small lists).
    void updateRequests(std::vector<RequestEvent> requests, std::string emptyMessage,
                        bool needsMonitoring);

    // Parses `text` as the search and re-filters both lists.
    void setSearchText(std::string text);
    const std::string& searchText() const { return searchText_; }
    const SearchQuery& query() const { return query_; }

    const ConnectionActivity& activity() const {
        return query_.isEmpty() ? allActivity_ : activity_;
    }
    const ConnectionActivity& allActivity() const { return allActivity_; }
    const SharedRequests& requests() const { return *requests_; }
    const SharedRequests& allRequests() const { return *allRequests_; }

    // Rows of the current mode after the search, and before it.
    int rowCount() const;
    int totalCount() const;
    // The key of a row (connection id, host, request id); none when out of range.
    std::optional<std::string> rowKey(int row) const;
    // The first row of the current mode with `key`.
    std::optional<int> rowForKey(const std::string& key) const;
    const ConnectionInfo* connectionAt(int row) const;
    const HostActivity* hostAt(int row) const;
    const RequestEvent* requestAt(int row) const;
    // The host a context menu offers for a row.
    std::optional<std::string> hostForRow(int row) const;

    // Remembers a connection to select once it is listed; switches to connections mode when
    // another mode shows and connections is offered. True when the mode changed.
    bool selectConnection(const UUID& id);
    const std::optional<UUID>& pendingConnectionID() const { return pendingConnectionID_; }
    // The row of the pending connection, if it is listed now (connections mode only); the
    // pending id is cleared when it is.
    std::optional<int> takePendingSelection();
    // Where the request of a row before the last update of the requests is now: where its row
    // went, or, replaced, the new row with its key; none when it went. Looks only at the rows
    // that changed when the update's edits are known.
    std::optional<int> requestRowAfterUpdate(int previousRow, const std::string& key) const;

    ConnectionListSummary summary() const;
    bool needsMonitoring() const { return needsMonitoring_; }
    // What the search's texts of the listed requests hold, in bytes.
    std::size_t searchCacheBytes() const { return searchIndex_.bytes(); }

private:
    void refilter();
    void filterRequests();
    void filterActivity();
    bool matches(const SharedRequest& request);
    // The listed requests as lists of this state's own, copied once when they were shared, so
    // that changes apply in place.
    SharedRequests& ownAllRequests();

    std::vector<ConnectionListMode> modes_;
    int selectedModeIndex_ = -1;
    ConnectionListMode mode_ = ConnectionListMode::connections;
    ConnectionActivity allActivity_;
    ConnectionActivity activity_; // after the search; empty while there is none
    bool hasActivity_ = false;
    std::shared_ptr<const SharedRequests> allRequests_;
    std::shared_ptr<const SharedRequests> requests_; // allRequests_ itself without a search
    std::shared_ptr<SharedRequests> ownAll_;         // allRequests_, when it is this state's own
    std::shared_ptr<SharedRequests> ownShown_;       // requests_ while searching
    // Where the requests sort in the log, index for index; known when both are present.
    std::optional<std::vector<RequestPosition>> allPositions_;
    std::optional<std::vector<RequestPosition>> positions_; // of requests_ while searching
    std::optional<RequestEdits> requestEdits_;
    std::uint64_t requestsVersion_ = 0;
    std::string emptyMessage_;
    std::string requestsEmptyMessage_;
    bool needsMonitoring_ = false;
    std::string searchText_;
    SearchQuery query_;
    RequestSearchIndex searchIndex_;
    std::optional<UUID> pendingConnectionID_;
};

// A control's fitted size.
struct ControlSize {
    double width = 0;
    double height = 0;
};

// Geometry of the list's subviews, in the list's coordinates (origin top left).
struct ConnectionListLayoutInput {
    ControlSize bounds;
    ControlSize modeControl;
    bool modeControlHidden = false;
    ControlSize clearButton;
    ControlSize exportButton;
    ControlSize inspectorButton;
    bool requestsMode = false;
    std::optional<std::string> countLine;
    ControlSize promptLabel;
    ControlSize promptButton;
    ControlSize linkButton;
    bool promptVisible = false; // the monitoring prompt is shown above the empty text
    ControlSize noteLink;
    double noteLinkInset = 0; // from the link's left edge to its text: the note's text starts there
    bool programNoteVisible = false; // the program's note takes two lines under the table
};

struct ConnectionListLayout {
    Rect modeControl;
    Rect clearButton;
    Rect exportButton;
    Rect inspectorButton;
    Rect searchField;
    Rect countLine;
    Rect scrollView;
    Rect emptyLabel;
    Rect promptLabel;
    Rect promptButton;
    Rect linkButton;
    Rect noteLabel;
    Rect noteLink;
};

ConnectionListLayout layoutConnectionList(const ConnectionListLayoutInput& input);
// The count line's width: 0 when hidden, 104 for 13 or more characters, else 70.
double countLineWidth(const std::optional<std::string>& countLine);
// The first column's width for a table whose visible content is `contentWidth` wide.
double firstColumnWidth(double contentWidth, const std::vector<ConnectionColumn>& columns,
                        double intercellSpacing);

// ---- the context menu -------------------------------------------------------------------------

enum class ConnectionMenuAction {
    none, // a title or submenu holder
    showClickedRequest,
    mockClickedRequest,
    failEndpoint,
    hostAction,
    copyText,
    copyHost,
};

struct ConnectionMenuItem {
    bool isSeparator = false;
    std::string title;
    ConnectionMenuAction action = ConnectionMenuAction::none;
    // What the action acts on: a text to copy, a host and mode, or a failure.
    std::variant<std::monostate, std::string, std::pair<std::string, HostFilter::Mode>,
                 EndpointFailure>
        value;
    std::optional<std::string> toolTip;
    std::vector<ConnectionMenuItem> submenu;

    static ConnectionMenuItem separator() {
        ConnectionMenuItem item;
        item.isSeparator = true;
        return item;
    }
    template <class Value = std::monostate>
    static ConnectionMenuItem make(std::string title, ConnectionMenuAction action,
                                   Value value = {}) {
        ConnectionMenuItem item;
        item.title = std::move(title);
        item.action = action;
        item.value = std::move(value);
        return item;
    }
};

// The items of the context menu for a clicked row; empty (no menu) when the row has no host.
std::vector<ConnectionMenuItem> contextMenuItems(const ConnectionListState& state, int clickedRow);

// ---- the monitoring prompt's scheme link ------------------------------------------------------

inline constexpr std::string_view probeSettingLinkTitle =
    "Or add it to your own run configuration…";
inline constexpr std::string_view probeSettingLinkToolTip =
    "Copies an environment variable for your run configuration, so every run is monitored.";
// A program's rule lists connections only: its requests go to the Request Inspector.
inline constexpr std::string_view programRequestsNote =
    "Its requests show in the Request Inspector when it runs with request monitoring.";
// The same link where no button comes before it (a program's rule, the empty Request Inspector).
inline constexpr std::string_view programProbeLinkTitle =
    "Add request monitoring to your run configuration…";

// The environment setting copied for a probe library at `path`.
std::string probeEnvironmentSetting(std::string_view path);
inline constexpr std::string_view probeSettingCopiedTitle = "Copied the environment variable";
// The alert's explanation of how to start an app with the setting.
std::string probeSettingExplanation(std::string_view path);
// The alert shown instead when the application has no probe library to point the setting to.
inline constexpr std::string_view probeLibraryMissingTitle =
    "Couldn't copy the environment variable";
inline constexpr std::string_view probeLibraryMissingExplanation =
    "Tardigon's request monitoring library, ZRNetworkProbe.so, is missing from its installation, "
    "so there is no path to copy. Reinstalling Tardigon puts it back.";

} // namespace tardigon
