#pragma once

// The right-hand pane of the main window: the selected rule's header with its Watching switch,
// the relaunch banner, the strip of pill buttons with their menu and popovers, the statistics
// line and the connection list. It keeps its own copy of the rule and hands every changed rule
// to its owner; it never stores rules itself.

#include "model/AppRule.h"
#include "model/ConnectionActivity.h"
#include "model/RuleStats.h"
#include "ui/common/FlippedView.h"
#include "ui/connections/ConnectionListView.h"
#include "viewmodels/mainwindow/RelaunchState.h"

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QMenu;

namespace tardigon {

class ConditionsPickerView;
class ElidedLabel;
class EndpointFailuresView;
class FailurePickerView;
class HostFilterView;
class PresetStore;
class RelaunchBannerView;
class SimulatorAppIcons;
class SimulatorCatalog;
class StripButton;
class StripPopover;

class RuleEditorView : public FlippedView {
    Q_OBJECT
public:
    explicit RuleEditorView(PresetStore& presets, QWidget* parent = nullptr);
    ~RuleEditorView() override;

    std::function<void(const AppRule&)> onChange;
    std::function<void()> onRelaunch;
    std::function<void(bool)> onAutoRelaunchChange;
    std::function<void()> onClearActivity;
    std::function<void()> onLaunchMonitoring;
    std::function<void(const std::optional<std::string>&)> onOpenInspector;
    std::function<void(const std::optional<RequestEvent>&)> onSelectRequest;
    std::function<void(const std::optional<ConnectionInfo>&)> onSelectConnection;
    std::function<void()> onExportRequests;

    // Devices and installed apps for the device menu and the header icon.
    void setCatalog(std::shared_ptr<SimulatorCatalog> catalog);
    const std::optional<AppRule>& rule() const { return rule_; }
    bool isMonitoringRequests = false;
    bool isShowingCleared() const { return isShowingCleared_; }

    void show(const AppRule& rule);
    // No rule is shown (the last one went): the device button hides and its menu closes, and the
    // handlers do nothing until the next show().
    void showNoRule();
    void showRelaunchState(const RelaunchState& state, bool autoRelaunch);
    void updateStats(const std::optional<RuleStats>& stats, double downloadRate, double uploadRate);
    void updateActivity(const ConnectionActivity& activity);
    void clearActivity();

    // Edits, as the strip, the popovers and the connection list report them.
    void conditionsChanged(const NetworkConditions& conditions);
    void airplaneModeChosen();
    void failureChosen(const std::optional<FailureMode>& failure);
    void endpointFailuresChanged(const std::vector<EndpointFailure>& failures);
    void hostFilterChanged(const std::optional<HostFilter>& filter);
    void hostActionChosen(const std::string& host, HostFilter::Mode mode);
    void failEndpoint(const EndpointFailure& failure);
    void mockRequest(const RequestEvent& request);
    void deviceChanged(const SimulatorScope& scope);
    void enabledChanged();

    QLabel* iconView() const { return iconView_; }
    ElidedLabel* nameLabel() const { return nameLabel_; }
    ElidedLabel* identifierLabel() const { return identifierLabel_; }
    QCheckBox* enabledSwitch() const { return enabledSwitch_; }
    RelaunchBannerView* relaunchBanner() const { return relaunchBanner_; }
    StripButton* deviceButton() const { return deviceButton_; }
    StripButton* networkButton() const { return networkButton_; }
    StripButton* failuresButton() const { return failuresButton_; }
    StripButton* hostsButton() const { return hostsButton_; }
    QMenu* deviceMenu() const { return deviceMenu_; }
    ElidedLabel* statsLabel() const { return statsLabel_; }
    ConditionsPickerView* conditionsPicker() const { return conditionsPicker_; }
    QLabel* profileNoteLabel() const { return profileNoteLabel_; }
    FailurePickerView* failurePicker() const { return failurePicker_; }
    EndpointFailuresView* endpointFailuresView() const { return endpointFailuresView_; }
    HostFilterView* hostFilterView() const { return hostFilterView_; }
    StripPopover* networkPopover() const { return networkPopover_.get(); }
    StripPopover* failuresPopover() const { return failuresPopover_.get(); }
    StripPopover* hostsPopover() const { return hostsPopover_.get(); }
    ConnectionListView* connectionList() const { return connectionList_; }

    // Rebuilds the device menu and shows it under the device button.
    void popUpDeviceMenu();

protected:
    void layoutSubviews() override;
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();
    void updateStrip();
    void updateDeviceMenu();
    void updateProfileNote();
    // Applies `change` to a copy of the rule; stores and reports the copy when it differs.
    bool updateRule(const std::function<void(AppRule&)>& change);
    void setButton(StripButton* button, const std::string& title, const std::string& symbol,
                   bool highlighted);
    void fadeInBanner();
    // The height of the scroll area's viewport, else this view's own.
    double visibleHeight() const;
    // The height that shows the list down to the viewport's bottom, 240 at least.
    double neededHeight() const;

    PresetStore& presets_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::unique_ptr<SimulatorAppIcons> icons_;
    std::optional<AppRule> rule_;
    bool isShowingCleared_ = false;
    bool heightPending_ = false;

    QLabel* iconView_;
    ElidedLabel* nameLabel_;
    ElidedLabel* identifierLabel_;
    ElidedLabel* enabledLabel_;
    QCheckBox* enabledSwitch_;
    RelaunchBannerView* relaunchBanner_;
    StripButton* deviceButton_;
    QMenu* deviceMenu_;
    StripButton* networkButton_;
    StripButton* failuresButton_;
    StripButton* hostsButton_;
    ElidedLabel* statsLabel_;
    ConditionsPickerView* conditionsPicker_;
    QLabel* profileNoteLabel_;
    FailurePickerView* failurePicker_;
    EndpointFailuresView* endpointFailuresView_;
    HostFilterView* hostFilterView_;
    std::unique_ptr<StripPopover> networkPopover_;
    std::unique_ptr<StripPopover> failuresPopover_;
    std::unique_ptr<StripPopover> hostsPopover_;
    ConnectionListView* connectionList_;
};

} // namespace tardigon
