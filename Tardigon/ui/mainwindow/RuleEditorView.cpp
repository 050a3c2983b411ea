#include "ui/mainwindow/RuleEditorView.h"

#include "core/simulator/SimulatorCatalog.h"
#include "core/store/PresetStore.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/MenuRebuild.h"
#include "ui/common/SafeText.h"
#include "ui/common/SimulatorAppIcons.h"
#include "ui/common/ViewHelpers.h"
#include "ui/editor/ConditionsPickerView.h"
#include "ui/editor/EditorControls.h"
#include "ui/editor/EndpointFailuresView.h"
#include "ui/editor/FailurePickerView.h"
#include "ui/editor/HostFilterView.h"
#include "ui/editor/MockEditorController.h"
#include "ui/editor/PresetTileView.h"
#include "ui/mainwindow/RelaunchBannerView.h"
#include "ui/mainwindow/StripButton.h"
#include "ui/mainwindow/StripPopover.h"
#include "viewmodels/mainwindow/RuleEditorTexts.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tardigon {

namespace {

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

std::string upper(const std::optional<std::string>& udid) {
    std::string out = udid.value_or(std::string());
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool sameDevice(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b)
        return !a && !b;
    return upper(a) == upper(b);
}

constexpr const char* everyAppDeviceTip =
    "Every simulator, including web views and background downloads, which run in processes "
    "shared by all simulators.";
constexpr const char* oneAppDeviceTip =
    "Web views and background downloads run in processes shared by all simulators, so only an "
    "All Apps rule on Any Simulator covers them.";

} // namespace

RuleEditorView::RuleEditorView(PresetStore& presets, QWidget* parent)
    : FlippedView(parent), presets_(presets) {
    iconView_ = new QLabel(this);
    iconView_->setAlignment(Qt::AlignCenter);
    nameLabel_ = lineLabel({}, 20, QFont::Bold, SemanticColor::label, this);
    identifierLabel_ = lineLabel({}, 12, QFont::Normal, SemanticColor::secondaryLabel, this);
    enabledLabel_ = lineLabel(QStringLiteral("Watching"), 13, QFont::Normal,
                              SemanticColor::secondaryLabel, this);
    enabledSwitch_ = new QCheckBox(this);
    enabledSwitch_->setAccessibleName(QStringLiteral("Watching"));
    enabledSwitch_->setToolTip(QStringLiteral("Watch this app's traffic and apply its speed and "
                                              "failures. When it's off, the app isn't touched."));
    relaunchBanner_ = new RelaunchBannerView(this);

    deviceButton_ = new StripButton(this);
    deviceButton_->setSymbol(QStringLiteral("iphone"));
    deviceMenu_ = new QMenu(this);
    networkButton_ = new StripButton(this);
    networkButton_->setSymbol(QStringLiteral("speedometer"));
    networkButton_->setToolTip(
        QStringLiteral("Network speed: choose a preset, or your own values"));
    failuresButton_ = new StripButton(this);
    failuresButton_->setSymbol(QStringLiteral("bolt.horizontal"));
    failuresButton_->setToolTip(QStringLiteral("Make connections or particular endpoints fail"));
    hostsButton_ = new StripButton(this);
    hostsButton_->setSymbol(QStringLiteral("globe"));
    hostsButton_->setToolTip(QStringLiteral("Limit this rule to some hosts, or leave some out"));
    statsLabel_ = lineLabel({}, 12, QFont::Normal, SemanticColor::secondaryLabel, this);
    connectionList_ = new ConnectionListView(this);

    // The popovers' panes; their views live as long as the editor.
    networkPopover_ = std::make_unique<StripPopover>(
        620,
        [this](double w) {
            double h = conditionsPicker_->heightForWidth(w);
            if (!profileNoteLabel_->isHidden())
                h += wrappedHeight(profileNoteLabel_, w) + 8;
            return h;
        },
        [this](const QRectF& r) {
            const double picker = conditionsPicker_->heightForWidth(r.width());
            conditionsPicker_->setGeometry(QRectF(r.x(), r.y(), r.width(), picker).toRect());
            profileNoteLabel_->setGeometry(QRectF(r.x(), r.y() + picker + 8, r.width(),
                                                  wrappedHeight(profileNoteLabel_, r.width()))
                                               .toRect());
        });
    conditionsPicker_ = new ConditionsPickerView(presets_, networkPopover_->content());
    profileNoteLabel_ =
        wrappingLabel({}, 11, SemanticColor::secondaryLabel, networkPopover_->content());
    profileNoteLabel_->hide();

    failuresPopover_ = std::make_unique<StripPopover>(
        480,
        [this](double w) {
            double h = failurePicker_->contentHeight(w);
            if (!endpointFailuresView_->isHidden())
                h += 20 + endpointFailuresView_->contentHeight(w);
            return h;
        },
        [this](const QRectF& r) {
            const double picker = failurePicker_->contentHeight(r.width());
            failurePicker_->setGeometry(QRectF(r.x(), r.y(), r.width(), picker).toRect());
            endpointFailuresView_->setGeometry(
                QRectF(r.x(), r.y() + picker + 20, r.width(),
                       endpointFailuresView_->contentHeight(r.width()))
                    .toRect());
        });
    failurePicker_ = new FailurePickerView(failuresPopover_->content());
    endpointFailuresView_ = new EndpointFailuresView(failuresPopover_->content());

    hostsPopover_ = std::make_unique<StripPopover>(
        420, [this](double w) { return std::max(25.0, hostFilterView_->heightForWidth(w)); },
        [this](const QRectF& r) { hostFilterView_->setGeometry(r.toRect()); });
    hostFilterView_ = new HostFilterView(hostsPopover_->content());
    networkPopover_->title = QStringLiteral("Network");
    failuresPopover_->title = QStringLiteral("Failures");
    hostsPopover_->title = QStringLiteral("Hosts");

    // Children hold the editor weakly: a late call after it is gone does nothing.
    QPointer<RuleEditorView> self(this);
    auto weak = [self](auto handler) {
        return [self, handler](auto&&... args) {
            if (self)
                handler(self.data(), std::forward<decltype(args)>(args)...);
        };
    };
    connect(enabledSwitch_, &QCheckBox::clicked, this, [this] { enabledChanged(); });
    deviceButton_->onClick = weak([](RuleEditorView* e) { e->popUpDeviceMenu(); });
    networkButton_->onClick =
        weak([](RuleEditorView* e) { e->networkPopover_->show(e->networkButton_); });
    failuresButton_->onClick =
        weak([](RuleEditorView* e) { e->failuresPopover_->show(e->failuresButton_); });
    hostsButton_->onClick =
        weak([](RuleEditorView* e) { e->hostsPopover_->show(e->hostsButton_); });
    relaunchBanner_->onRelaunch = weak([](RuleEditorView* e) {
        if (e->onRelaunch)
            e->onRelaunch();
    });
    relaunchBanner_->onAutoRelaunchChange = weak([](RuleEditorView* e, bool on) {
        if (e->onAutoRelaunchChange)
            e->onAutoRelaunchChange(on);
    });
    conditionsPicker_->onChange =
        weak([](RuleEditorView* e, const NetworkConditions& c) { e->conditionsChanged(c); });
    conditionsPicker_->onAirplaneMode = weak([](RuleEditorView* e) { e->airplaneModeChosen(); });
    networkPopover_->initialFocus = [self]() -> QWidget* {
        return self ? self->conditionsPicker_->focusTile() : nullptr;
    };
    conditionsPicker_->onSheetClosed = weak([](RuleEditorView* e) {
        if (e->networkButton_->isVisible())
            e->networkButton_->setFocus(Qt::OtherFocusReason);
    });
    failurePicker_->onChange =
        weak([](RuleEditorView* e, const std::optional<FailureMode>& f) { e->failureChosen(f); });
    endpointFailuresView_->onChange =
        weak([](RuleEditorView* e, const std::vector<EndpointFailure>& list) {
            e->endpointFailuresChanged(list);
        });
    hostFilterView_->onChange = weak(
        [](RuleEditorView* e, const std::optional<HostFilter>& h) { e->hostFilterChanged(h); });
    hostFilterView_->suggestions = [self] {
        return self ? self->connectionList_->seenHosts() : std::vector<std::string>{};
    };
    connectionList_->onHostAction =
        weak([](RuleEditorView* e, const std::string& host, HostFilter::Mode mode) {
            e->hostActionChosen(host, mode);
        });
    connectionList_->onFailEndpoint =
        weak([](RuleEditorView* e, const EndpointFailure& f) { e->failEndpoint(f); });
    connectionList_->onMockRequest =
        weak([](RuleEditorView* e, const RequestEvent& r) { e->mockRequest(r); });
    connectionList_->onClear = weak([](RuleEditorView* e) { e->clearActivity(); });
    connectionList_->onLaunchMonitoring = weak([](RuleEditorView* e) {
        if (e->onLaunchMonitoring)
            e->onLaunchMonitoring();
    });
    connectionList_->onOpenInspector =
        weak([](RuleEditorView* e, const std::optional<std::string>& text) {
            if (e->onOpenInspector)
                e->onOpenInspector(text);
        });
    connectionList_->onSelectRequest =
        weak([](RuleEditorView* e, const std::optional<RequestEvent>& request) {
            if (e->onSelectRequest)
                e->onSelectRequest(request);
        });
    connectionList_->onSelectConnection =
        weak([](RuleEditorView* e, const std::optional<ConnectionInfo>& connection) {
            if (e->onSelectConnection)
                e->onSelectConnection(connection);
        });
    connectionList_->onExportRequests = weak([](RuleEditorView* e) {
        if (e->onExportRequests)
            e->onExportRequests();
    });
    deviceButton_->hide();
}

RuleEditorView::~RuleEditorView() = default;

void RuleEditorView::setCatalog(std::shared_ptr<SimulatorCatalog> catalog) {
    catalog_ = std::move(catalog);
    icons_ = catalog_ ? std::make_unique<SimulatorAppIcons>(catalog_) : nullptr;
    // The monitoring prompt's link copies the same library that relaunched apps are given.
    std::weak_ptr<SimulatorCatalog> weakCatalog = catalog_;
    connectionList_->probeLibraryPath = [weakCatalog]() -> std::optional<std::string> {
        auto catalog = weakCatalog.lock();
        return catalog ? catalog->probeLibraryPath() : std::nullopt;
    };
}

void RuleEditorView::updateIcon() {
    if (!catalog_ || !rule_)
        return;
    const QIcon icon =
        rule_->simulator ? icons_->iconForRule(*rule_) : appIcon(qstr(rule_->appIdentifier));
    iconView_->setPixmap(icon.pixmap(QSize(40, 40), devicePixelRatioF()));
}

void RuleEditorView::changeEvent(QEvent* event) {
    FlippedView::changeEvent(event);
    // The label holds a pixmap: symbols drawn in the old mode's text colour are drawn again.
    if (event->type() == QEvent::PaletteChange)
        updateIcon();
}

void RuleEditorView::show(const AppRule& rule) {
    const bool same = rule_ && rule_->id == rule.id;
    const std::optional<AppRule> previous = rule_;
    rule_ = rule;
    if (!same) {
        isShowingCleared_ = false;
        isMonitoringRequests = false;
        connectionList_->clearSearch();
        statsLabel_->setText({});
        connectionList_->update(std::optional<ConnectionActivity>(), std::string());
    }
    // Only what changed is pushed, so a picker being edited is not overwritten by the echo.
    if (!same || previous->failure != rule.failure)
        failurePicker_->show(rule.failure);
    if (!same || previous->hosts != rule.hosts)
        hostFilterView_->show(rule.hosts);
    if (!same || previous->endpointFailures != rule.endpointFailures)
        endpointFailuresView_->show(rule.endpointFailures.value_or(std::vector<EndpointFailure>{}));
    endpointFailuresView_->setHidden(!rule.simulator);
    connectionList_->setShowsRequests(rule.simulator.has_value());

    nameLabel_->setText(qstr(rule.displayName));
    iconView_->setAccessibleName(qstr(rule.displayName));
    if (!rule.simulator)
        identifierLabel_->setText(qstr(rule.appIdentifier));
    else if (rule.matchesAnyApp())
        identifierLabel_->setText(QStringLiteral("iOS Simulator \u00B7 every app"));
    else
        identifierLabel_->setText(QStringLiteral("iOS Simulator \u00B7 ") +
                                  qstr(rule.appIdentifier));
    updateIcon();
    enabledSwitch_->setChecked(rule.isEnabled);
    for (StripButton* button : {networkButton_, failuresButton_, hostsButton_})
        button->setDimmed(!rule.isEnabled);
    updateDeviceMenu();
    updateProfileNote();
    updateStrip();
    setNeedsLayout();
}

void RuleEditorView::setButton(StripButton* button, const std::string& title,
                               const std::string& symbol, bool highlighted) {
    button->setTitle(qstr(title));
    button->setSymbol(qstr(symbol));
    button->setHighlightedState(highlighted);
}

void RuleEditorView::updateStrip() {
    if (!rule_)
        return;
    const StripTitle network = networkStripTitle(*rule_, presets_.saved);
    setButton(networkButton_, network.title, network.symbol, network.highlighted);
    const StripTitle failures = failuresStripTitle(*rule_);
    setButton(failuresButton_, failures.title, failures.symbol, failures.highlighted);
    hostsButton_->setTitle(qstr(hostsStripTitle(*rule_).title));
    setNeedsLayout();
}

void RuleEditorView::showNoRule() {
    rule_.reset();
    updateDeviceMenu();
}

void RuleEditorView::updateDeviceMenu() {
    if (!rule_ || !rule_->simulator) {
        // A menu still open belongs to a rule that is gone or to a device the rule no longer has.
        deviceMenu_->hide();
        deviceButton_->hide();
        return;
    }
    deviceButton_->show();
    const SimulatorScope scope = *rule_->simulator;
    // Rebuilt from inside a device's own trigger too: the old items go later. An open menu keeps
    // the keys on the same device.
    // The devices are exclusive choices: one group makes them radio items, drawn and read as
    // such. Each action joins it before the menu holds it, as the menu reads it from then on.
    for (QActionGroup* old : deviceMenu_->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly))
        old->deleteLater();
    auto* group = new QActionGroup(deviceMenu_);
    QPointer<RuleEditorView> self(this);
    auto add = [&](const QString& title, const SimulatorScope& itemScope) {
        auto* action = new QAction(safeTitle(title), deviceMenu_);
        action->setCheckable(true);
        group->addAction(action);
        action->setChecked(sameDevice(itemScope.deviceUDID, scope.deviceUDID));
        setMenuItemIdentity(action, qstr(upper(itemScope.deviceUDID)));
        deviceMenu_->addAction(action);
        connect(action, &QAction::triggered, this, [self, itemScope] {
            if (self)
                self->deviceChanged(itemScope);
        });
    };
    const SimulatorDevice* chosen = nullptr;
    const QString unavailable =
        qstr(scope.deviceName.value_or(scope.deviceUDID.value_or(std::string()))) +
        QStringLiteral(" (unavailable)");
    rebuildMenu(deviceMenu_, [&] {
        add(QStringLiteral("Any Simulator"), SimulatorScope{});
        deviceMenu_->addSeparator();
        if (catalog_) {
            for (const SimulatorDevice& device : catalog_->devices()) {
                QString title =
                    qstr(device.name) + QStringLiteral(" \u00B7 ") + qstr(device.runtime);
                if (!device.isBooted)
                    title += QStringLiteral(" (not running)");
                add(title, SimulatorScope(upper(device.udid), device.name));
                if (scope.deviceUDID && sameDevice(device.udid, scope.deviceUDID) && !chosen)
                    chosen = &device;
            }
        }
        if (scope.deviceUDID && !chosen)
            add(unavailable, scope);
    });

    if (!scope.deviceUDID) {
        setButton(deviceButton_, "Any Simulator", "iphone", false);
        setSafeToolTip(deviceButton_, QString::fromUtf8(rule_->matchesAnyApp() ? everyAppDeviceTip
                                                                               : oneAppDeviceTip));
    } else {
        deviceButton_->setTitle(chosen ? qstr(chosen->name) : unavailable);
        deviceButton_->setHighlightedState(chosen == nullptr);
        setSafeToolTip(deviceButton_, QString::fromUtf8(oneAppDeviceTip));
    }
}

void RuleEditorView::popUpDeviceMenu() {
    QPointer<RuleEditorView> self(this);
    // Opened by the keys (the button takes them only from Tab), the menu opens on its first item,
    // which a reader hears, as a menu of the menu bar does.
    const bool byKeys = deviceButton_->hasFocus();
    // Only from the shown button: a hidden one (its rule gone meanwhile) opens nothing.
    auto pop = [self, byKeys] {
        if (!self || !self->deviceButton_->isVisible())
            return;
        self->updateDeviceMenu();
        if (!self->deviceButton_->isVisible())
            return;
        QMenu* menu = self->deviceMenu_;
        menu->popup(self->deviceButton_->mapToGlobal(QPoint(0, self->deviceButton_->height() + 4)));
        if (!byKeys || !menu->isVisible() || menu->activeAction())
            return;
        for (QAction* item : menu->actions())
            if (!item->isSeparator() && item->isVisible() && item->isEnabled()) {
                menu->setActiveAction(item);
                return;
            }
    };
    if (catalog_)
        catalog_->refresh(pop);
    else
        pop();
}

void RuleEditorView::deviceChanged(const SimulatorScope& scope) {
    if (!rule_)
        return;
    // Always reported, also when the checked device is chosen again.
    rule_->simulator = scope;
    updateDeviceMenu();
    setNeedsLayout();
    if (onChange)
        onChange(*rule_);
}

void RuleEditorView::updateProfileNote() {
    if (!rule_)
        return;
    conditionsPicker_->conditions = shownConditions(rule_->profile);
    conditionsPicker_->isAirplaneMode = isUnderAirplaneMode(*rule_);
    conditionsPicker_->rebuildTiles();
    const std::string note = profileNote(rule_->profile, presets_.saved);
    profileNoteLabel_->setText(qstr(note));
    profileNoteLabel_->setHidden(note.empty());
    networkPopover_->updateSize();
    updateStrip();
}

bool RuleEditorView::updateRule(const std::function<void(AppRule&)>& change) {
    if (!rule_)
        return false;
    AppRule copy = *rule_;
    change(copy);
    if (copy == *rule_)
        return false;
    rule_ = copy;
    updateStrip();
    if (onChange)
        onChange(copy);
    return true;
}

void RuleEditorView::enabledChanged() {
    const bool on = enabledSwitch_->isChecked();
    updateRule([on](AppRule& r) { r.isEnabled = on; });
}

void RuleEditorView::conditionsChanged(const NetworkConditions& conditions) {
    if (!rule_)
        return;
    // Always stored and reported: choosing the selected tile again is a deliberate choice.
    AppRule copy = *rule_;
    copy.profile = ThrottleProfile{ConstantShape{conditions}};
    if (isUnderAirplaneMode(copy)) {
        copy.failure.reset();
        failurePicker_->show(std::nullopt);
    }
    rule_ = copy;
    profileNoteLabel_->hide();
    updateStrip();
    if (onChange)
        onChange(copy);
}

void RuleEditorView::airplaneModeChosen() {
    updateRule([](AppRule& r) { r.failure = FailureMode::airplane(); });
    failurePicker_->show(FailureMode::airplane());
    updateProfileNote();
}

void RuleEditorView::failureChosen(const std::optional<FailureMode>& failure) {
    updateRule([&](AppRule& r) { r.failure = failure; });
    updateProfileNote();
    failuresPopover_->updateSize();
}

void RuleEditorView::endpointFailuresChanged(const std::vector<EndpointFailure>& failures) {
    updateRule([&](AppRule& r) {
        r.endpointFailures =
            failures.empty() ? std::nullopt : std::optional<std::vector<EndpointFailure>>(failures);
    });
    failuresPopover_->updateSize();
}

void RuleEditorView::hostFilterChanged(const std::optional<HostFilter>& filter) {
    updateRule([&](AppRule& r) { r.hosts = filter; });
    hostsPopover_->updateSize();
}

void RuleEditorView::hostActionChosen(const std::string& host, HostFilter::Mode mode) {
    hostFilterView_->addHost(host, mode);
}

void RuleEditorView::failEndpoint(const EndpointFailure& failure) {
    if (!rule_)
        return;
    updateRule([&](AppRule& r) {
        std::vector<EndpointFailure> list =
            r.endpointFailures.value_or(std::vector<EndpointFailure>{});
        list.push_back(failure);
        r.endpointFailures = std::move(list);
    });
    endpointFailuresView_->show(rule_->endpointFailures.value_or(std::vector<EndpointFailure>{}));
}

void RuleEditorView::mockRequest(const RequestEvent& request) {
    if (!window()->isVisible())
        return;
    EndpointFailure initial;
    initial.id = UUID::random();
    initial.pattern = EndpointFailure::patternFor(request.url);
    initial.kind = EndpointFailure::Kind::mock;
    initial.value = 0;
    initial.mock = MockResponse::copying(request);
    QPointer<RuleEditorView> self(this);
    MockEditorController::present(
        initial, window(),
        [self](const EndpointFailure& edited) {
            if (self)
                self->failEndpoint(edited);
        },
        [self](const EndpointFailure& edited) {
            std::vector<EndpointFailure> failures;
            if (self && self->rule_)
                failures = self->rule_->endpointFailures.value_or(std::vector<EndpointFailure>{});
            failures.push_back(edited);
            return endpointListProblem(failures);
        });
}

void RuleEditorView::updateStats(const std::optional<RuleStats>& stats, double downloadRate,
                                 double uploadRate) {
    const StatsLine line = statsLine(rule_, stats, downloadRate, uploadRate, isMonitoringRequests);
    statsLabel_->setText(qstr(line.text));
    statsLabel_->setTextColor(line.isOffline ? SemanticColor::systemOrange
                                             : SemanticColor::secondaryLabel);
    if (!(stats && rule_ && rule_->isEnabled))
        connectionList_->update(std::optional<ConnectionActivity>(), idleListText(rule_));
}

void RuleEditorView::updateActivity(const ConnectionActivity& activity) {
    if (!rule_ || !rule_->isEnabled)
        return;
    if (!activity.connections.empty() || !activity.hosts.empty())
        isShowingCleared_ = false;
    connectionList_->update(std::optional<ConnectionActivity>(activity),
                            isShowingCleared_ ? clearedListText : nothingYetListText);
}

void RuleEditorView::clearActivity() {
    connectionList_->update(std::optional<ConnectionActivity>(ConnectionActivity{}),
                            clearedListText);
    isShowingCleared_ = true;
    if (onClearActivity)
        onClearActivity();
}

void RuleEditorView::showRelaunchState(const RelaunchState& state, bool autoRelaunch) {
    const bool wasHidden = relaunchBanner_->isHidden();
    relaunchBanner_->update(state, autoRelaunch);
    // Also between two shown states: "failed" with its message is taller than "relaunching".
    if (!wasHidden || !relaunchBanner_->isHidden())
        setNeedsLayout();
    if (wasHidden && !relaunchBanner_->isHidden())
        fadeInBanner();
}

void RuleEditorView::fadeInBanner() {
    auto* effect = new QGraphicsOpacityEffect(relaunchBanner_);
    effect->setOpacity(0);
    relaunchBanner_->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", effect);
    fade->setDuration(200);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // Without the effect afterwards, so that nothing is drawn through an offscreen buffer.
    QPointer<RelaunchBannerView> banner(relaunchBanner_);
    connect(fade, &QPropertyAnimation::finished, relaunchBanner_, [banner] {
        if (banner)
            banner->setGraphicsEffect(nullptr);
    });
    fade->start();
}

void RuleEditorView::layoutSubviews() {
    FlippedView::layoutSubviews();
    const double w = width();
    const double c = std::max(0.0, w - 48);
    iconView_->setGeometry(24, 20, 40, 40);
    const QSize sw = enabledSwitch_->sizeHint();
    enabledSwitch_->setGeometry(static_cast<int>(w - 24 - sw.width()), 20 + (40 - sw.height()) / 2,
                                sw.width(), sw.height());
    const QSize lw = enabledLabel_->sizeHint();
    enabledLabel_->setGeometry(enabledSwitch_->x() - 8 - lw.width(), 31, lw.width(), lw.height());
    const double n = std::max(0.0, enabledLabel_->x() - 12.0 - 76);
    nameLabel_->setGeometry(QRectF(76, 19, n, 26).toRect());
    identifierLabel_->setGeometry(QRectF(76, 44, n, 16).toRect());

    double stripTop = 76;
    if (!relaunchBanner_->isHidden()) {
        const double h = relaunchBanner_->heightForWidth(c);
        relaunchBanner_->setGeometry(QRectF(24, 76, c, h).toRect());
        stripTop = 76 + h + 14;
    }
    double x = 24;
    double y0 = stripTop;
    for (StripButton* button : {deviceButton_, networkButton_, failuresButton_, hostsButton_}) {
        if (button->isHidden())
            continue;
        const QSize fit = button->sizeHint();
        const double b = std::min(c, static_cast<double>(fit.width()));
        if (x > 24 && x + b > w - 24) {
            x = 24;
            y0 += 32;
        }
        button->setGeometry(QRectF(x, y0 + (28 - fit.height()) / 2.0, b, fit.height()).toRect());
        x += b + 8;
    }
    statsLabel_->setGeometry(QRectF(26, y0 + 36, c, 16).toRect());

    const double y1 = y0 + 36 + 28;
    const double v = visibleHeight();
    connectionList_->setGeometry(QRectF(24, y1, c, std::max(240.0, v - y1 - 16)).toRect());
    connectionList_->layoutIfNeeded();

    // The height is written from the event loop, never inside a resize of this view.
    if (std::abs(height() - neededHeight()) > 0.5 && !heightPending_) {
        heightPending_ = true;
        QPointer<RuleEditorView> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self)
                return;
            self->heightPending_ = false;
            // Measured now: the viewport may have changed since the layout asked for this.
            const double needed = self->neededHeight();
            self->setMinimumHeight(static_cast<int>(std::ceil(needed)));
            if (std::abs(self->height() - needed) > 0.5)
                self->resize(self->width(), static_cast<int>(std::ceil(needed)));
        });
    }
}

double RuleEditorView::visibleHeight() const {
    auto* scroll =
        parentWidget() ? qobject_cast<QScrollArea*>(parentWidget()->parentWidget()) : nullptr;
    return scroll ? scroll->viewport()->height() : height();
}

// The list fills what the scroll area shows below the strip, and keeps at least 240 of its own.
double RuleEditorView::neededHeight() const {
    const double v = visibleHeight();
    const double y1 = connectionList_->geometry().top();
    return std::max(y1 + std::max(240.0, v - y1 - 16) + 16, v);
}

} // namespace tardigon
