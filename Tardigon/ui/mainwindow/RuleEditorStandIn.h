#pragma once

// Holds the main window's editor slot until the real rule editor is part of this tree: the same
// callbacks and operations, a title line and the connection list. Delete this file and point
// MainViewController::Editor at RuleEditorView once that lands.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/AppRule.h"
#include "model/ConnectionActivity.h"
#include "model/RuleStats.h"
#include "ui/common/FlippedView.h"
#include "ui/connections/ConnectionListView.h"
#include "viewmodels/mainwindow/RelaunchState.h"

class QLabel;

namespace tardigon {

class PresetStore;
class SimulatorCatalog;

class RuleEditorStandIn : public FlippedView {
    Q_OBJECT
public:
    explicit RuleEditorStandIn(PresetStore& presets, QWidget* parent = nullptr);

    std::function<void(const AppRule&)> onChange;
    std::function<void()> onRelaunch;
    std::function<void(bool)> onAutoRelaunchChange;
    std::function<void()> onClearActivity;
    std::function<void()> onLaunchMonitoring;
    std::function<void(const std::optional<std::string>&)> onOpenInspector;
    std::function<void(const std::optional<RequestEvent>&)> onSelectRequest;
    std::function<void(const std::optional<ConnectionInfo>&)> onSelectConnection;
    std::function<void()> onExportRequests;

    void setCatalog(std::shared_ptr<SimulatorCatalog> catalog) { catalog_ = std::move(catalog); }
    const std::optional<AppRule>& rule() const { return rule_; }
    bool isMonitoringRequests = false;

    void show(const AppRule& rule);
    using FlippedView::show;
    void showRelaunchState(const RelaunchState& state, bool autoRelaunch);
    void updateStats(const std::optional<RuleStats>& stats, double downloadRate, double uploadRate);
    void updateActivity(const ConnectionActivity& activity);

    ConnectionListView* connectionList() const { return connectionList_; }
    // What the last calls handed in, for the window's tests.
    const RelaunchState& relaunchState() const { return relaunchState_; }
    const std::optional<RuleStats>& stats() const { return stats_; }
    double downloadRate() const { return downloadRate_; }

protected:
    void layoutSubviews() override;

private:
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::optional<AppRule> rule_;
    RelaunchState relaunchState_;
    std::optional<RuleStats> stats_;
    double downloadRate_ = 0;
    QLabel* titleLabel_;
    QLabel* statsLabel_;
    ConnectionListView* connectionList_;
};

} // namespace tardigon
