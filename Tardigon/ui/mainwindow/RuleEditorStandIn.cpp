#include "ui/mainwindow/RuleEditorStandIn.h"

#include <QLabel>

#include "ui/common/Theme.h"
#include "viewmodels/common/Formatters.h"

namespace tardigon {

RuleEditorStandIn::RuleEditorStandIn(PresetStore&, QWidget* parent)
    : FlippedView(parent), titleLabel_(new QLabel(this)), statsLabel_(new QLabel(this)),
      connectionList_(new ConnectionListView(this)) {
    titleLabel_->setFont(Theme::systemFont(17, QFont::DemiBold));
    titleLabel_->setTextFormat(Qt::PlainText);
    statsLabel_->setTextFormat(Qt::PlainText);
    connectionList_->onClear = [this] {
        if (onClearActivity)
            onClearActivity();
    };
    connectionList_->onLaunchMonitoring = [this] {
        if (onLaunchMonitoring)
            onLaunchMonitoring();
    };
    connectionList_->onOpenInspector = [this](const std::optional<std::string>& id) {
        if (onOpenInspector)
            onOpenInspector(id);
    };
    connectionList_->onSelectRequest = [this](const std::optional<RequestEvent>& request) {
        if (onSelectRequest)
            onSelectRequest(request);
    };
    connectionList_->onSelectConnection = [this](const std::optional<ConnectionInfo>& info) {
        if (onSelectConnection)
            onSelectConnection(info);
    };
    connectionList_->onExportRequests = [this] {
        if (onExportRequests)
            onExportRequests();
    };
}

void RuleEditorStandIn::show(const AppRule& rule) {
    const bool other = !rule_ || rule_->id != rule.id;
    rule_ = rule;
    titleLabel_->setText(QString::fromStdString(rule.displayName));
    connectionList_->setShowsRequests(rule.simulator.has_value());
    if (other)
        connectionList_->update(std::optional<ConnectionActivity>{}, "No connections yet.");
    layoutSubviews();
}

void RuleEditorStandIn::showRelaunchState(const RelaunchState& state, bool) {
    relaunchState_ = state;
}

void RuleEditorStandIn::updateStats(const std::optional<RuleStats>& stats, double downloadRate,
                                    double uploadRate) {
    stats_ = stats;
    downloadRate_ = downloadRate;
    statsLabel_->setText(stats ? QStringLiteral("↓ %1  ↑ %2")
                                     .arg(QString::fromStdString(rateText(downloadRate)),
                                          QString::fromStdString(rateText(uploadRate)))
                               : QString());
}

void RuleEditorStandIn::updateActivity(const ConnectionActivity& activity) {
    connectionList_->update(std::optional<ConnectionActivity>(activity), "No connections yet.");
}

void RuleEditorStandIn::layoutSubviews() {
    FlippedView::layoutSubviews();
    const int w = width();
    titleLabel_->setGeometry(24, 20, std::max(0, w - 48), 24);
    statsLabel_->setGeometry(24, 50, std::max(0, w - 48), 18);
    connectionList_->setGeometry(24, 80, std::max(0, w - 48), std::max(0, height() - 100));
}

} // namespace tardigon
