#pragma once

// The request inspector: every request the probed apps reported, newest first, searchable, with
// the detail pane beside the list, copy/fail/mock items per row and HAR export. One per run;
// closing the window only hides it.

#include "core/http/RequestLog.h"
#include "model/EndpointFailure.h"
#include "model/UUID.h"
#include "platform/NotificationCenter.h"
#include "requests/RequestEvent.h"

#include "ui/requests/RequestListModel.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QSplitter;
class QTableView;
class QTimer;
class QToolButton;

namespace tardigon {

class ElidedLabel;
class FlippedView;
class RequestInspectorView;
class RuleStore;
class SimulatorCatalog;
struct AppRule;

class RequestInspectorWindowController {
public:
    RequestInspectorWindowController(RequestLog& log, RuleStore& store,
                                     std::shared_ptr<SimulatorCatalog> catalog);
    ~RequestInspectorWindowController();
    RequestInspectorWindowController(const RequestInspectorWindowController&) = delete;
    RequestInspectorWindowController& operator=(const RequestInspectorWindowController&) = delete;

    // Brings the window to the front; with an id, clears the search and selects that request.
    void show(std::optional<std::string> requestID);
    QWidget* window() const { return window_; }

    void reload();
    // The rule that would handle the request's app now, host limits aside; none when no enabled
    // simulator rule covers it.
    std::optional<AppRule> coveringRule(const RequestEvent& request) const;
    std::string appLabel(const RequestEvent& request) const;
    // The row's context menu, built as it opens; empty for no row.
    void fillContextMenu(QMenu* menu, int row);
    void exportListed();

    // For tests.
    QLineEdit* searchField() const { return searchField_; }
    QTableView* tableView() const { return tableView_; }
    ElidedLabel* countLabel() const { return countLabel_; }
    QLabel* emptyLabel() const { return emptyLabel_; }
    // Under the empty text of an empty log: copies the preload line for a program's run.
    QToolButton* probeLink() const { return probeLink_; }
    RequestInspectorView* inspector() const { return inspector_; }
    const std::vector<RequestListModel::Row>& requests() const { return model_->requests(); }
    const std::optional<std::string>& selectedID() const { return selectedID_; }
    void insertSearchToken(const QString& token);
    // A change of the log waits for the next frame.
    bool hasLogChangePending() const;
    static constexpr int logChangeCoalescingMilliseconds = 16;

private:
    void buildContent();
    void layoutLeftPane();
    void selectionChanged();
    void logChanged();
    // The log into the list: anew, or, when `incremental` and the search is the one last
    // applied, by the log's changes since: only new and replaced requests are matched.
    void applyLog(bool incremental);
    void showInDetails(const RequestListModel::Row& request);
    void addFailure(const UUID& ruleID, const EndpointFailure& failure);

    RequestLog& log_;
    RuleStore& store_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    QPointer<QWidget> window_;
    QSplitter* splitter_ = nullptr;
    FlippedView* leftPane_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    ElidedLabel* countLabel_ = nullptr;
    QTableView* tableView_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    QToolButton* probeLink_ = nullptr;
    RequestInspectorView* inspector_ = nullptr;
    RequestListModel* model_ = nullptr;
    std::optional<std::string> selectedID_;
    // What the list was last built from: the log's revision and the search text; each row's
    // position in the log, the failed rows, and the row of the selected request.
    std::optional<std::uint64_t> listedRevision_;
    std::string listedSearch_;
    std::vector<RequestLog::Position> rowPositions_;
    std::size_t failedRows_ = 0;
    std::optional<std::size_t> selectedRow_;
    // Log changes wait for it, so the list follows them at most once a frame.
    QTimer* logChangeTimer_ = nullptr;
    RequestListModel::Row shown_; // in the detail pane, when hasShown_
    bool hasShown_ = false;
    bool reloading_ = false;
    NotificationObserverToken observer_{};
    std::shared_ptr<RequestInspectorWindowController*> self_;
};

} // namespace tardigon
