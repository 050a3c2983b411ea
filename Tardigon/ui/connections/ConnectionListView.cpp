#include "ui/connections/ConnectionListView.h"
#include "ui/common/Accessibility.h"

#include "core/analytics/Analytics.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/FocusOrder.h"
#include "ui/common/FocusReportingView.h"
#include "ui/common/SafeText.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "ui/connections/ConnectionListModel.h"
#include "ui/connections/ConnectionViewHelpers.h"
#include "ui/requests/SegmentedControl.h"

#include <QAction>
#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QToolButton>

namespace tardigon {

namespace {

constexpr int searchSignalDelayMs = 2000;

QPushButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFont(Theme::systemFont(11));
    button->setAutoDefault(false);
    return button;
}

ControlSize fitted(const QWidget* widget) {
    QSize size = widget->sizeHint();
    return {static_cast<double>(size.width()), static_cast<double>(size.height())};
}

} // namespace

ConnectionListView::ConnectionListView(QWidget* parent) : FlippedView(parent) {
    setObjectName(QStringLiteral("connectionList"));

    monitorPromptLabel_ = new ElidedLabel(QStringLiteral("See every request this app makes"), this);
    monitorPromptLabel_->setFont(Theme::systemFont(13, QFont::Medium));
    monitorPromptLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_ = new ElidedLabel(this);
    emptyLabel_->setFont(Theme::systemFont(12));
    emptyLabel_->setTextColor(SemanticColor::secondaryLabel);
    emptyLabel_->setAlignment(Qt::AlignCenter);
    matchCountLabel_ = new ElidedLabel(this);
    matchCountLabel_->setFont(Theme::systemFont(11));
    matchCountLabel_->setTextColor(SemanticColor::secondaryLabel);
    matchCountLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    modeControl_ = new QWidget(this);
    modeControl_->setObjectName(QStringLiteral("modeControl"));
    auto* modeLayout = new QHBoxLayout(modeControl_);
    modeLayout->setContentsMargins(0, 0, 0, 0);
    modeLayout->setSpacing(0);
    modeButtons_ = new QButtonGroup(this);
    modeButtons_->setExclusive(true);
    connect(modeButtons_, &QButtonGroup::idClicked, this, [this] { refreshMode(); });

    clearButton_ = smallButton(QStringLiteral("Clear"), this);
    clearButton_->setToolTip(QStringLiteral(
        "Forget this rule's history, then use the app to see exactly which hosts it reaches."));
    connect(clearButton_, &QPushButton::clicked, this, [this] { clear(); });

    monitorPromptButton_ = new QPushButton(QStringLiteral("Turn On Request Monitoring"), this);
    monitorPromptButton_->setFont(Theme::systemFont(13));
    monitorPromptButton_->setAutoDefault(false);
    monitorPromptButton_->setToolTip(
        QStringLiteral("Relaunches the app in the simulator with request monitoring loaded."));
    connect(monitorPromptButton_, &QPushButton::clicked, this, [this] { launchMonitoring(); });

    xcodeLinkButton_ =
        makeLinkButton(qText(probeSettingLinkTitle), qText(probeSettingLinkToolTip), this);
    xcodeLinkButton_->setObjectName(QStringLiteral("schemeLink"));
    connect(xcodeLinkButton_, &QToolButton::clicked, this, [this] { copyXcodeSetting(); });

    programNoteLabel_ = new ElidedLabel(qText(programRequestsNote), this);
    programNoteLabel_->setFont(Theme::systemFont(11));
    programNoteLabel_->setTextColor(SemanticColor::secondaryLabel);
    programNoteLabel_->setToolTip(safeToolTip(qText(programRequestsNote)));
    programLinkButton_ = makeProgramProbeLink(this);
    connect(programLinkButton_, &QToolButton::clicked, this, [this] { copyXcodeSetting(); });

    inspectorButton_ = smallButton(QStringLiteral("Inspector"), this);
    inspectorButton_->setToolTip(
        QStringLiteral("Open every app's requests in the Request Inspector window (Shift+Ctrl+I)"));
    connect(inspectorButton_, &QPushButton::clicked, this, [this] { openInspector(); });

    exportButton_ = smallButton(QStringLiteral("Export"), this);
    exportButton_->setToolTip(QStringLiteral("Save these requests as a HAR file, which Proxyman, "
                                             "Charles and browser developer tools open"));
    connect(exportButton_, &QPushButton::clicked, this, [this] { exportRequests(); });

    searchField_ = new QLineEdit(this);
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setFont(Theme::systemFont(12));
    searchField_->setClearButtonEnabled(true);
    searchMenu_ = new QMenu(this);
    auto* menuAction = searchField_->addAction(QIcon(), QLineEdit::LeadingPosition);
    menuAction->setObjectName(QStringLiteral("searchMenuButton"));
    menuAction->setText(QStringLiteral("Add a Filter"));
    menuAction->setToolTip(QStringLiteral("Add a Filter"));
    makeFieldActionTabStop(searchField_, menuAction);
    searchField_->setAccessibleName(QStringLiteral("Search"));
    connect(menuAction, &QAction::triggered, this, [this] {
        searchMenu_->popup(searchField_->mapToGlobal(QPoint(0, searchField_->height())));
    });
    connect(searchField_, &QLineEdit::textChanged, this, [this] { applySearch(); });

    tableView_ = new FocusReportingView<QTableView>(this);
    tableView_->setObjectName(QStringLiteral("connectionTable"));
    model_ = new ConnectionListModel(state_, this);
    tableView_->setModel(model_);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setAlternatingRowColors(true);
    tableView_->setShowGrid(false);
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->setWordWrap(false);
    // Tab leaves the table for the next control; the arrow keys move within it.
    tableView_->setTabKeyNavigation(false);
    attachFocusRing(tableView_);
    tableView_->setTextElideMode(Qt::ElideRight);
    // Beside the details pane the fixed columns can outgrow the list: what they push out stays
    // reachable by scrolling sideways.
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView_->verticalHeader()->hide();
    tableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableView_->verticalHeader()->setDefaultSectionSize(20);
    tableView_->horizontalHeader()->setMinimumSectionSize(40);
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->horizontalHeader()->setHighlightSections(false);
    tableView_->horizontalHeader()->setFont(Theme::systemFont(11));
    tableView_->setContextMenuPolicy(Qt::CustomContextMenu);
    tableView_->installEventFilter(this);
    connect(tableView_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { showContextMenu(position); });
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionChanged(); });

    searchSignal_.setParent(this);
    searchSignal_.setObjectName(QStringLiteral("searchSignal"));
    searchSignal_.setSingleShot(true);
    searchSignal_.setInterval(searchSignalDelayMs);
    connect(&searchSignal_, &QTimer::timeout, this,
            [this] { reportSearchUsed(searchHasFilters_); });

    // Back to front, as the controls overlap only where the prompt sits over the table.
    tableView_->lower();
    emptyLabel_->raise();
    monitorPromptLabel_->raise();
    monitorPromptButton_->raise();
    xcodeLinkButton_->raise();
    // In a narrow list the search field keeps its least width and reaches under the buttons;
    // they stay whole and clickable above it.
    for (QWidget* button : {inspectorButton_, exportButton_, clearButton_})
        button->raise();

    applyColors();
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] {
        applyColors();
        tableView_->viewport()->update();
    });

    setModes({Mode::connections, Mode::hosts});
    update(std::nullopt, std::string());
}

ConnectionListView::~ConnectionListView() = default;

void ConnectionListView::applyColors() {
    // The checked segment in the accent colour, so the mode on show reads in both appearances.
    auto& theme = Theme::shared();
    modeControl_->setStyleSheet(
        QStringLiteral("QToolButton { border: 1px solid %1; padding: 2px 9px; background: %2; "
                       "color: %3; } QToolButton:checked { background: %4; color: %5; "
                       "border-color: %4; }")
            .arg(theme.color(SemanticColor::secondaryLabel, 0.5).name(QColor::HexArgb),
                 theme.color(SemanticColor::controlBackground).name(),
                 theme.color(SemanticColor::label).name(QColor::HexArgb),
                 theme.color(SemanticColor::accent).name(),
                 theme.color(SemanticColor::alternateSelectedControlText).name()) +
        segmentFocusStyle());
    QColor tint = Theme::shared().color(SemanticColor::secondaryLabel);
    inspectorButton_->setIcon(symbolIcon(QStringLiteral("arrow.up.forward.app"), 11, QFont::Normal,
                                         Theme::shared().color(SemanticColor::label)));
    exportButton_->setIcon(symbolIcon(QStringLiteral("square.and.arrow.up"), 11, QFont::Normal,
                                      Theme::shared().color(SemanticColor::label)));
    if (auto* action = searchField_->findChild<QAction*>(QStringLiteral("searchMenuButton")))
        action->setIcon(symbolIcon(QStringLiteral("magnifyingglass"), 11, QFont::Normal, tint));
}

// ---- modes ------------------------------------------------------------------------------------

void ConnectionListView::setModes(std::vector<Mode> modes) {
    state_.setModes(std::move(modes));
    rebuildModeControl();
    refreshMode();
}

void ConnectionListView::setShowsRequests(bool showsRequests) {
    if (showsRequests == showsRequests_)
        return;
    showsRequests_ = showsRequests;
    setModes(showsRequests ? std::vector<Mode>{Mode::requests}
                           : std::vector<Mode>{Mode::connections, Mode::hosts});
}

void ConnectionListView::rebuildModeControl() {
    for (auto* button : modeButtons_->buttons()) {
        modeButtons_->removeButton(button);
        delete button;
    }
    int index = 0;
    for (auto mode : state_.modes()) {
        auto* button = new SegmentButton(modeControl_);
        button->setText(qText(modeTitle(mode)));
        button->setFont(Theme::systemFont(11));
        button->setChecked(index == state_.selectedModeIndex());
        modeButtons_->addButton(button, index++);
        modeControl_->layout()->addWidget(button);
    }
    modeControl_->setHidden(state_.modes().size() < 2);
    modeControl_->adjustSize();
}

void ConnectionListView::refreshMode() {
    int index = modeButtons_->checkedId();
    state_.selectModeIndex(index);
    tableView_->setAccessibleName(qText(modeTitle(state_.mode())));
    rebuildColumns();
    updateSearchMenu();
    updateSummary();
    setNeedsLayout();
}

void ConnectionListView::rebuildColumns() {
    isReloading_ = true;
    model_->rebuildColumns();
    isReloading_ = false;
    sizeColumns();
}

void ConnectionListView::sizeColumns() {
    const auto& columns = model_->columns();
    auto* header = tableView_->horizontalHeader();
    for (std::size_t i = 1; i < columns.size(); ++i)
        header->resizeSection(static_cast<int>(i), static_cast<int>(columnWidth(columns[i])));
    if (!columns.empty()) {
        double content = tableView_->viewport()->width();
        header->resizeSection(0, static_cast<int>(firstColumnWidth(content, columns, 0)));
    }
}

// ---- data -------------------------------------------------------------------------------------

void ConnectionListView::update(std::optional<ConnectionActivity> activity,
                                const std::string& emptyMessage) {
    auto key = state_.rowKey(selectedRow());
    const bool hasActivity = activity.has_value();
    state_.updateActivity(std::move(activity), emptyMessage);
    isReloading_ = true;
    model_->reload();
    if (key) {
        if (auto row = state_.rowForKey(*key))
            selectRow(*row);
        else
            clearSelectionOfRemovedRow();
    }
    isReloading_ = false;
    applyPendingSelection();
    if (state_.mode() == Mode::connections)
        notifySelectedConnection();
    updateSummary();
    clearButton_->setEnabled(hasActivity);
}

void ConnectionListView::update(std::vector<RequestEvent> requests, const std::string& emptyMessage,
                                bool needsMonitoring) {
    update(sharedRequests(std::move(requests)), emptyMessage, needsMonitoring);
}

void ConnectionListView::update(std::shared_ptr<const SharedRequests> requests,
                                const std::string& emptyMessage, bool needsMonitoring,
                                std::vector<RequestPosition> positions) {
    if (requests && requests.get() == &state_.allRequests()) {
        // The same list again (a status tick): only the texts may have changed.
        state_.updateRequests(std::move(requests), emptyMessage, needsMonitoring);
        if (state_.mode() == Mode::requests)
            updateSummary();
        return;
    }
    int previousRow = selectedRow();
    auto key = state_.rowKey(previousRow);
    state_.updateRequests(std::move(requests), emptyMessage, needsMonitoring, std::move(positions));
    if (state_.mode() != Mode::requests)
        return;
    reloadRequests(previousRow, key);
}

bool ConnectionListView::changeRequests(const std::vector<RequestChange>& changes,
                                        const std::string& emptyMessage, bool needsMonitoring) {
    int previousRow = selectedRow();
    auto key = changes.empty() ? std::nullopt : state_.rowKey(previousRow);
    if (!state_.changeRequests(changes, emptyMessage, needsMonitoring))
        return false;
    if (state_.mode() != Mode::requests)
        return true;
    if (changes.empty())
        updateSummary();
    else
        reloadRequests(previousRow, key);
    return true;
}

void ConnectionListView::reloadRequests(int previousRow, const std::optional<std::string>& key) {
    // The reload may clear the table's selection (a reset) or move it along with inserted rows,
    // without telling anyone: the same row selected again is no change to report, another row
    // is, like a user's selection.
    isReloading_ = true;
    model_->reload();
    std::optional<int> row = key ? state_.requestRowAfterUpdate(previousRow, *key) : std::nullopt;
    if (row)
        selectRow(*row);
    else if (key)
        clearSelectionOfRemovedRow();
    isReloading_ = false;
    if (row && *row != previousRow)
        selectionChanged();
    else if (!row && previousRow >= 0 && selectedRow() < 0 && onSelectRequest)
        onSelectRequest(std::nullopt);
    updateSummary();
}

std::vector<std::string> ConnectionListView::seenHosts() const {
    return tardigon::seenHosts(state_.allActivity(), state_.allRequests());
}

void ConnectionListView::clearSearch() {
    if (searchField_->text().isEmpty())
        return;
    searchField_->clear(); // textChanged applies the search
}

void ConnectionListView::selectConnection(const UUID& id) {
    if (state_.selectConnection(id)) {
        if (auto* button = modeButtons_->button(state_.selectedModeIndex()))
            button->setChecked(true);
        refreshMode();
    }
    applyPendingSelection();
}

void ConnectionListView::applyPendingSelection() {
    if (auto row = state_.takePendingSelection()) {
        selectRow(*row);
        tableView_->scrollTo(model_->index(*row, 0));
    }
}

std::optional<std::string> ConnectionListView::host(int row) const {
    return state_.hostForRow(row);
}

// ---- selection --------------------------------------------------------------------------------

int ConnectionListView::selectedRow() const {
    auto rows = tableView_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void ConnectionListView::selectRow(int row) {
    tableView_->selectionModel()->select(
        model_->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    tableView_->selectionModel()->setCurrentIndex(model_->index(row, 0),
                                                  QItemSelectionModel::NoUpdate);
}

void ConnectionListView::clearSelectionOfRemovedRow() {
    // Removing the selected row makes the table select its neighbour; the selected row went
    // away, so nothing stays selected.
    tableView_->selectionModel()->clear();
}

void ConnectionListView::selectionChanged() {
    if (isReloading_)
        return;
    switch (state_.mode()) {
    case Mode::connections:
        notifySelectedConnection();
        break;
    case Mode::hosts:
        if (onSelectConnection)
            onSelectConnection(std::nullopt);
        break;
    case Mode::requests:
        if (onSelectRequest) {
            const auto* request = state_.requestAt(selectedRow());
            onSelectRequest(request ? std::optional<RequestEvent>(*request) : std::nullopt);
        }
        break;
    }
}

void ConnectionListView::notifySelectedConnection() {
    if (!onSelectConnection)
        return;
    const auto* connection = state_.connectionAt(selectedRow());
    onSelectConnection(connection ? std::optional<ConnectionInfo>(*connection) : std::nullopt);
}

bool ConnectionListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == tableView_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        if (selectedRow() >= 0) {
            tableView_->clearSelection();
            return true;
        }
        event->ignore();
        return false;
    }
    return FlippedView::eventFilter(watched, event);
}

// ---- search -----------------------------------------------------------------------------------

void ConnectionListView::applySearch() {
    state_.setSearchText(searchField_->text().toStdString());
    searchSignal_.stop();
    if (!state_.query().isEmpty()) {
        searchHasFilters_ = state_.query().hasFilters();
        searchSignal_.start();
    }
    isReloading_ = true;
    model_->reload();
    isReloading_ = false;
    switch (state_.mode()) {
    case Mode::connections:
        notifySelectedConnection();
        break;
    case Mode::requests:
        if (onSelectRequest)
            onSelectRequest(std::nullopt);
        break;
    case Mode::hosts:
        break;
    }
    updateSummary();
}

void ConnectionListView::reportSearchUsed(bool filters) {
    Analytics::capture("Search.used", {{"filters", filters ? "yes" : "no"}});
}

void ConnectionListView::updateSearchMenu() {
    Mode mode = state_.mode();
    setFieldHint(searchField_, qText(searchPlaceholder(mode)));
    searchMenu_->clear();
    auto* heading = searchMenu_->addAction(QStringLiteral("Add a Filter"));
    heading->setEnabled(false);
    for (const auto& token : searchTokens(mode)) {
        auto* action = searchMenu_->addAction(safeTitle(qText(searchTokenItemTitle(token))));
        action->setData(qText(token.token));
        connect(action, &QAction::triggered, this, [this, action] { insertSearchToken(action); });
    }
    searchMenu_->addSeparator();
    auto* hint = searchMenu_->addAction(safeTitle(qText(searchHint(mode))));
    hint->setEnabled(false);
}

void ConnectionListView::insertSearchToken(QAction* sender) {
    if (!sender || sender->data().typeId() != QMetaType::QString)
        return;
    auto text = tardigon::insertSearchToken(searchField_->text().toStdString(),
                                            sender->data().toString().toStdString());
    {
        QSignalBlocker block(searchField_);
        searchField_->setText(QString::fromStdString(text));
    }
    searchField_->setFocus(Qt::OtherFocusReason);
    searchField_->end(false);
    applySearch();
}

// ---- summary and layout -----------------------------------------------------------------------

void ConnectionListView::updateSummary() {
    auto summary = state_.summary();
    matchCountLabel_->setText(summary.countLine ? QString::fromStdString(*summary.countLine)
                                                : QString());
    matchCountLabel_->setVisible(summary.countLine.has_value());
    emptyLabel_->setText(QString::fromStdString(summary.emptyText));
    emptyLabel_->setVisible(summary.emptyVisible);
    monitorPromptLabel_->setVisible(summary.promptVisible);
    monitorPromptButton_->setVisible(summary.promptVisible);
    xcodeLinkButton_->setVisible(summary.promptVisible);
    programNoteLabel_->setVisible(summary.programNoteVisible);
    programLinkButton_->setVisible(summary.programNoteVisible);
    inspectorButton_->setVisible(summary.requestButtonsVisible);
    exportButton_->setVisible(summary.requestButtonsVisible);
    exportButton_->setEnabled(summary.exportEnabled);
    setNeedsLayout();
}

void ConnectionListView::layoutSubviews() {
    ConnectionListLayoutInput in;
    in.bounds = {static_cast<double>(width()), static_cast<double>(height())};
    modeControl_->adjustSize();
    in.modeControl = fitted(modeControl_);
    in.modeControlHidden = modeControl_->isHidden();
    in.clearButton = fitted(clearButton_);
    in.exportButton = fitted(exportButton_);
    in.inspectorButton = fitted(inspectorButton_);
    in.requestsMode = state_.mode() == Mode::requests;
    if (!matchCountLabel_->isHidden())
        in.countLine = matchCountLabel_->text().toStdString();
    in.promptLabel = fitted(monitorPromptLabel_);
    in.promptButton = fitted(monitorPromptButton_);
    in.linkButton = fitted(xcodeLinkButton_);
    in.promptVisible = !monitorPromptLabel_->isHidden();
    in.noteLink = fitted(programLinkButton_);
    in.noteLinkInset = (in.noteLink.width - programLinkButton_->fontMetrics().horizontalAdvance(
                                                programLinkButton_->text())) /
                       2;
    in.programNoteVisible = !programNoteLabel_->isHidden();
    auto out = layoutConnectionList(in);
    place(modeControl_, out.modeControl);
    place(clearButton_, out.clearButton);
    place(exportButton_, out.exportButton);
    place(inspectorButton_, out.inspectorButton);
    place(searchField_, out.searchField);
    place(matchCountLabel_, out.countLine);
    place(tableView_, out.scrollView);
    place(emptyLabel_, out.emptyLabel);
    place(monitorPromptLabel_, out.promptLabel);
    place(monitorPromptButton_, out.promptButton);
    place(xcodeLinkButton_, out.linkButton);
    place(programNoteLabel_, out.noteLabel);
    place(programLinkButton_, out.noteLink);
    sizeColumns();
    FlippedView::layoutSubviews();
}

// ---- actions ----------------------------------------------------------------------------------

void ConnectionListView::clear() {
    if (onClear)
        onClear();
}

void ConnectionListView::launchMonitoring() {
    if (onLaunchMonitoring)
        onLaunchMonitoring();
}

void ConnectionListView::openInspector() {
    if (!onOpenInspector)
        return;
    const auto* request = state_.requestAt(selectedRow());
    onOpenInspector(request ? std::optional<std::string>(request->id) : std::nullopt);
}

void ConnectionListView::exportRequests() {
    if (onExportRequests)
        onExportRequests();
}

void ConnectionListView::showClickedRequest(int clickedRow) {
    const auto* request = state_.requestAt(clickedRow);
    if (request && onOpenInspector)
        onOpenInspector(request->id);
}

void ConnectionListView::mockClickedRequest(int clickedRow) {
    const auto* request = state_.requestAt(clickedRow);
    if (request && onMockRequest)
        onMockRequest(*request);
}

void ConnectionListView::copyText(QAction* sender) {
    if (!sender || sender->data().typeId() != QMetaType::QString)
        return;
    QGuiApplication::clipboard()->setText(sender->data().toString());
}

void ConnectionListView::hostAction(QAction* sender) {
    if (!sender || sender->data().metaType() != QMetaType::fromType<HostActionValue>())
        return;
    auto value = sender->data().value<HostActionValue>();
    if (onHostAction)
        onHostAction(value.host, value.mode);
}

void ConnectionListView::failEndpoint(QAction* sender) {
    if (!sender || sender->data().metaType() != QMetaType::fromType<EndpointFailure>())
        return;
    if (onFailEndpoint)
        onFailEndpoint(sender->data().value<EndpointFailure>());
}

void ConnectionListView::copyXcodeSetting() {
    copyProbeSetting(probeLibraryPath ? probeLibraryPath() : std::nullopt, this);
}

// ---- context menu -----------------------------------------------------------------------------

void ConnectionListView::fillContextMenu(QMenu* menu, int row) {
    menu->clear();
    for (auto* old : menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
        delete old;
    auto items = contextMenuItems(state_, row);
    addMenuItems(menu, items, row);
    menu->setToolTipsVisible(true);
}

void ConnectionListView::addMenuItems(QMenu* menu, const std::vector<ConnectionMenuItem>& items,
                                      int row) {
    for (const auto& item : items) {
        if (item.isSeparator) {
            menu->addSeparator();
            continue;
        }
        QString title = safeTitle(QString::fromStdString(item.title));
        if (!item.submenu.empty()) {
            auto* submenu = new QMenu(title, menu);
            addMenuItems(submenu, item.submenu, row);
            menu->addMenu(submenu);
            continue;
        }
        auto* action = menu->addAction(title);
        if (item.toolTip)
            action->setToolTip(safeToolTip(QString::fromStdString(*item.toolTip)));
        switch (item.action) {
        case ConnectionMenuAction::copyText:
        case ConnectionMenuAction::copyHost:
            action->setData(QString::fromStdString(std::get<std::string>(item.value)));
            connect(action, &QAction::triggered, this, [this, action] { copyText(action); });
            break;
        case ConnectionMenuAction::hostAction: {
            const auto& [host, mode] =
                std::get<std::pair<std::string, HostFilter::Mode>>(item.value);
            action->setData(QVariant::fromValue(HostActionValue{host, mode}));
            connect(action, &QAction::triggered, this, [this, action] { hostAction(action); });
            break;
        }
        case ConnectionMenuAction::failEndpoint:
            action->setData(QVariant::fromValue(std::get<EndpointFailure>(item.value)));
            connect(action, &QAction::triggered, this, [this, action] { failEndpoint(action); });
            break;
        case ConnectionMenuAction::showClickedRequest:
            connect(action, &QAction::triggered, this, [this, row] { showClickedRequest(row); });
            break;
        case ConnectionMenuAction::mockClickedRequest:
            connect(action, &QAction::triggered, this, [this, row] { mockClickedRequest(row); });
            break;
        case ConnectionMenuAction::none:
            break;
        }
    }
}

void ConnectionListView::showContextMenu(const QPoint& position) {
    QModelIndex index = tableView_->indexAt(position);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillContextMenu(menu, index.isValid() ? index.row() : -1);
    if (menu->isEmpty()) {
        delete menu;
        return;
    }
    menu->popup(tableView_->viewport()->mapToGlobal(position));
}

} // namespace tardigon
