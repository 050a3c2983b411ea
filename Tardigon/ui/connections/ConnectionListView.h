#pragma once

// The connection list inside the rule editor: a rule's connections and hosts, or the requests the
// probe recorded for a simulator app, with a mode switch, a search field with a filter menu, a
// Clear button and, for requests, Inspector and Export buttons and a prompt to turn monitoring
// on. It holds no data of its own: the owner pushes activity and requests in, and the list
// reports selections and the user's intents back through the callbacks. Main thread only.

#include "ui/common/FlippedView.h"
#include "viewmodels/connections/ConnectionListState.h"

#include <QMetaType>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableView;
class QToolButton;

namespace tardigon {

// The value of the host items of the context menu.
struct HostActionValue {
    std::string host;
    HostFilter::Mode mode = HostFilter::Mode::only;
};

class ConnectionListModel;
class ElidedLabel;

class ConnectionListView : public FlippedView {
    Q_OBJECT
public:
    using Mode = ConnectionListMode;

    explicit ConnectionListView(QWidget* parent = nullptr);
    ~ConnectionListView() override;

    // ---- callbacks, set by the owner ------------------------------------------------------------
    std::function<void(const std::string& host, HostFilter::Mode mode)> onHostAction;
    std::function<void()> onClear;
    std::function<void()> onLaunchMonitoring;
    std::function<void(const EndpointFailure&)> onFailEndpoint;
    std::function<void(const std::optional<std::string>& requestID)> onOpenInspector;
    std::function<void(const std::optional<RequestEvent>&)> onSelectRequest;
    std::function<void(const std::optional<ConnectionInfo>&)> onSelectConnection;
    std::function<void(const RequestEvent&)> onMockRequest;
    std::function<void()> onExportRequests;
    // Where the probe library is; while this gives none the scheme link says why it copies
    // nothing.
    std::function<std::optional<std::string>()> probeLibraryPath;

    // ---- what the owner calls -------------------------------------------------------------------
    // The modes offered, in segment order; selects the first. The mode switch hides below two.
    void setModes(std::vector<Mode> modes);
    const std::vector<Mode>& modes() const { return state_.modes(); }
    Mode mode() const { return state_.mode(); }
    // Requests alone (true) or connections and hosts (false); changes the modes only when the
    // value changes.
    bool showsRequests() const { return showsRequests_; }
    void setShowsRequests(bool showsRequests);

    using QWidget::update;
    // The rule's activity; none means nothing is known yet and disables Clear.
    void update(std::optional<ConnectionActivity> activity, const std::string& emptyMessage);
    // The rule's recorded requests, the text while there are none, and whether the app still
    // runs without request monitoring; with where each request sorts in the request log, so
    // that the log's later changes can be applied (changeRequests).
    void update(std::shared_ptr<const SharedRequests> requests, const std::string& emptyMessage,
                bool needsMonitoring, std::vector<RequestPosition> positions = {});
    // The request log's changes since the requests were last updated (ConnectionListState::
    // changeRequests): rows come and go in place. False, with nothing changed, when the list
    // came without positions.
    bool changeRequests(const std::vector<RequestChange>& changes, const std::string& emptyMessage,
                        bool needsMonitoring);
    void update(std::vector<RequestEvent> requests, const std::string& emptyMessage,
                bool needsMonitoring);

    // Host suggestions for the host filter: activity hosts, then request hosts; repeats kept,
    // the search ignored.
    std::vector<std::string> seenHosts() const;
    // Empties the search field and re-applies the search; nothing when it is empty.
    void clearSearch();
    // Shows and selects a connection, now or as soon as an activity update lists it.
    void selectConnection(const UUID& id);

    void applySearch();
    void updateSearchMenu();
    void updateSummary();
    std::optional<std::string> host(int row) const;

    QTableView* tableView() const { return tableView_; }
    QLineEdit* searchField() const { return searchField_; }
    // The requests listed now, after the search.
    const SharedRequests& requests() const { return state_.requests(); }
    const ConnectionListState& state() const { return state_; }
    ConnectionListModel* model() const { return model_; }
    QMenu* searchMenu() const { return searchMenu_; }

    // Fills `menu` for a right click on `row` (-1 for none); leaves it empty when the row has no
    // host.
    void fillContextMenu(QMenu* menu, int row);

    // ---- actions of the controls (also reachable for tests and the owner) ----------------------
    void clear();
    void launchMonitoring();
    void copyXcodeSetting();
    void openInspector();
    void exportRequests();
    void insertSearchToken(QAction* sender);
    void copyText(QAction* sender);
    void hostAction(QAction* sender);
    void failEndpoint(QAction* sender);
    void showClickedRequest(int clickedRow);
    void mockClickedRequest(int clickedRow);

protected:
    void layoutSubviews() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshMode();
    void rebuildModeControl();
    void rebuildColumns();
    void sizeColumns();
    void selectRow(int row);
    int selectedRow() const;
    void clearSelectionOfRemovedRow();
    // After the requests changed: the model's rows, the selection kept on its request, the
    // summary.
    void reloadRequests(int previousRow, const std::optional<std::string>& key);
    void selectionChanged();
    void notifySelectedConnection();
    void applyPendingSelection();
    void reportSearchUsed(bool filters);
    void showContextMenu(const QPoint& position);
    void addMenuItems(QMenu* menu, const std::vector<ConnectionMenuItem>& items, int row);
    void applyColors();

    ConnectionListState state_;
    bool showsRequests_ = false;
    bool isReloading_ = false;
    bool searchHasFilters_ = false;

    QWidget* modeControl_;
    QButtonGroup* modeButtons_;
    QLineEdit* searchField_;
    QMenu* searchMenu_;
    ElidedLabel* matchCountLabel_;
    QPushButton* inspectorButton_;
    QPushButton* exportButton_;
    QPushButton* clearButton_;
    QTableView* tableView_;
    ConnectionListModel* model_;
    ElidedLabel* emptyLabel_;
    ElidedLabel* monitorPromptLabel_;
    QPushButton* monitorPromptButton_;
    QToolButton* xcodeLinkButton_;
    ElidedLabel* programNoteLabel_;
    QToolButton* programLinkButton_;
    // The pending "Search.used" event: one per pause of 2 s after an edit.
    QTimer searchSignal_;
};

} // namespace tardigon

Q_DECLARE_METATYPE(tardigon::HostActionValue)
Q_DECLARE_METATYPE(tardigon::EndpointFailure)
