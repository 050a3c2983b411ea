#include "ui/requests/RequestInspectorWindowController.h"
#include "ui/common/Accessibility.h"

#include "core/analytics/Analytics.h"
#include "core/http/RequestLog.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/RuleStore.h"
#include "model/ThrottleConfiguration.h"
#include "model/Unicode.h"
#include "platform/Defaults.h"
#include "requests/SearchQuery.h"
#include "requests/SearchText.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/FlippedView.h"
#include "ui/common/FocusOrder.h"
#include "ui/common/FocusReportingView.h"
#include "ui/common/SafeText.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/WindowActivation.h"
#include "ui/connections/ConnectionViewHelpers.h"
#include "ui/editor/MockEditorController.h"
#include "ui/requests/HARExportFlow.h"
#include "ui/requests/HeadersTableView.h"
#include "ui/requests/RequestInspectorView.h"
#include "viewmodels/common/TextBounds.h"
#include "viewmodels/requests/RequestList.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <cmath>

namespace tardigon {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr std::pair<std::string_view, std::string_view> searchTokens[] = {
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

void copyToClipboard(const QString& text) {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(text);
}

// The window's frame is kept in the defaults under its autosave name, as "x y width height".
constexpr std::string_view frameKey = "NSWindow Frame RequestInspector";

class FrameKeeper : public QObject {
public:
    FrameKeeper(QWidget* window, std::shared_ptr<Defaults> defaults)
        : QObject(window), defaults_(std::move(defaults)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (defaults_ && (event->type() == QEvent::Resize || event->type() == QEvent::Hide)) {
            const QRect r = static_cast<QWidget*>(watched)->geometry();
            defaults_->change({{std::string(frameKey), DefaultsValue(QStringLiteral("%1 %2 %3 %4")
                                                                         .arg(r.x())
                                                                         .arg(r.y())
                                                                         .arg(r.width())
                                                                         .arg(r.height())
                                                                         .toStdString())}});
        }
        return false;
    }

private:
    std::shared_ptr<Defaults> defaults_;
};

} // namespace

void RequestListModel::setRequests(std::vector<Row> requests) {
    beginResetModel();
    requests_ = std::move(requests);
    endResetModel();
}

void RequestListModel::applyChanges(const std::vector<std::size_t>& removed,
                                    const std::vector<std::size_t>& inserted,
                                    std::vector<Row> rows) {
    // Contiguous runs, each one signal; many scattered runs are cheaper as one reset.
    auto runs = [](const std::vector<std::size_t>& indexes) {
        std::vector<std::pair<std::size_t, std::size_t>> out; // first, last
        for (std::size_t index : indexes)
            if (!out.empty() && out.back().second + 1 == index)
                out.back().second = index;
            else
                out.emplace_back(index, index);
        return out;
    };
    const auto removedRuns = runs(removed);
    const auto insertedRuns = runs(inserted);
    if (removedRuns.size() + insertedRuns.size() > maximumRunsInPlace) {
        beginResetModel();
        applyRowEdits(requests_, removed, inserted,
                      [&](std::size_t j) { return std::move(rows[j]); });
        endResetModel();
        return;
    }
    // The last run first, so that each run's indexes still name the rows it removes.
    for (auto run = removedRuns.rbegin(); run != removedRuns.rend(); ++run) {
        beginRemoveRows({}, static_cast<int>(run->first), static_cast<int>(run->second));
        requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(run->first),
                        requests_.begin() + static_cast<std::ptrdiff_t>(run->second + 1));
        endRemoveRows();
    }
    auto next = rows.begin();
    for (const auto& [first, last] : insertedRuns) {
        const auto count = static_cast<std::ptrdiff_t>(last - first + 1);
        beginInsertRows({}, static_cast<int>(first), static_cast<int>(last));
        requests_.insert(requests_.begin() + static_cast<std::ptrdiff_t>(first),
                         std::make_move_iterator(next), std::make_move_iterator(next + count));
        next += count;
        endInsertRows();
    }
}

int RequestListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(requests_.size());
}

int RequestListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : requestColumnCount;
}

QVariant RequestListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= requestColumnCount)
        return {};
    const RequestEvent& e = *requests_[static_cast<std::size_t>(index.row())];
    const auto column = static_cast<RequestColumn>(index.column());
    const SemanticColor base =
        e.isFinished() ? SemanticColor::label : SemanticColor::secondaryLabel;
    switch (column) {
    case RequestColumn::status: {
        const BadgeText cell = inspectorStatusCell(e);
        if (role == Qt::DisplayRole)
            return qs(cell.text);
        if (role == Qt::ForegroundRole)
            return Theme::shared().color(cell.color);
        if (role == Qt::FontRole)
            return Theme::systemFont(12, QFont::DemiBold);
        if (role == Qt::ToolTipRole && (e.error || e.injected))
            return safeToolTip(qs(e.error ? *e.error : *e.injected));
        break;
    }
    case RequestColumn::method:
        if (role == Qt::DisplayRole)
            return qs(uppercased(e.method));
        if (role == Qt::FontRole)
            return Theme::systemFont(11, QFont::DemiBold);
        break;
    case RequestColumn::url:
        if (role == Qt::DisplayRole)
            return qs(boundedLine(requestPathText(e.url)));
        if (role == Qt::ToolTipRole)
            return safeToolTip(qs(boundedLine(e.url)));
        break;
    case RequestColumn::host:
        if (role == Qt::DisplayRole)
            return qs(boundedLine(requestHostText(e.url)));
        if (role == Qt::ToolTipRole)
            return safeToolTip(qs(boundedLine(requestHostText(e.url))));
        if (role == Qt::ForegroundRole)
            return Theme::shared().color(SemanticColor::secondaryLabel);
        break;
    case RequestColumn::app: {
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::ForegroundRole)
            break;
        if (role == Qt::ForegroundRole)
            return Theme::shared().color(SemanticColor::secondaryLabel);
        const std::string label = appLabel ? appLabel(e) : e.bundleID;
        if (role == Qt::ToolTipRole)
            return safeToolTip(qs(label));
        return qs(label.substr(0, label.find(itemSeparator)));
    }
    case RequestColumn::time:
        if (role == Qt::DisplayRole)
            return qs(requestTimeText(e));
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        break;
    }
    if (role == Qt::ForegroundRole)
        return Theme::shared().color(base);
    if (role == Qt::FontRole)
        return Theme::systemFont(12);
    return {};
}

QVariant RequestListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= requestColumnCount)
        return {};
    return qs(requestListColumn(static_cast<RequestColumn>(section)).title);
}

RequestInspectorWindowController::RequestInspectorWindowController(
    RequestLog& log, RuleStore& store, std::shared_ptr<SimulatorCatalog> catalog)
    : log_(log), store_(store), catalog_(std::move(catalog)),
      self_(std::make_shared<RequestInspectorWindowController*>(this)) {
    buildContent();
    logChangeTimer_ = new QTimer(window_);
    logChangeTimer_->setSingleShot(true);
    logChangeTimer_->setInterval(logChangeCoalescingMilliseconds);
    QObject::connect(logChangeTimer_, &QTimer::timeout, window_, [this] { applyLog(true); });
    std::weak_ptr<RequestInspectorWindowController*> weak = self_;
    observer_ = NotificationCenter::defaultCenter().addObserver(
        std::string(RequestLog::didChangeNotification), &log_, [weak](const Notification&) {
            if (auto self = weak.lock())
                (*self)->logChanged();
        });
    reload();
}

RequestInspectorWindowController::~RequestInspectorWindowController() {
    NotificationCenter::defaultCenter().removeObserver(observer_);
    self_.reset();
    delete window_;
}

void RequestInspectorWindowController::buildContent() {
    auto* window = new QWidget(nullptr, Qt::Window);
    window_ = window;
    window->setWindowTitle(QStringLiteral("Request Inspector"));
    window->setObjectName(QStringLiteral("RequestInspector"));
    window->resize(1100, 680);
    window->setMinimumSize(780, 420);
    // The saved size comes back; the position does not, as the window opens centred.
    if (const auto& defaults = store_.defaults()) {
        if (const auto frame = defaults->string(frameKey)) {
            const QStringList parts = QString::fromStdString(*frame).split(QLatin1Char(' '));
            const int w = parts.value(2).toInt();
            const int h = parts.value(3).toInt();
            if (parts.size() == 4 && w >= 780 && h >= 420 && w <= 20000 && h <= 20000)
                window->resize(w, h);
        }
        new FrameKeeper(window, defaults);
    }

    splitter_ = new QSplitter(Qt::Horizontal, window);
    splitter_->setHandleWidth(1);
    splitter_->setChildrenCollapsible(false);
    leftPane_ = new FlippedView;
    inspector_ = new RequestInspectorView;
    splitter_->addWidget(leftPane_);
    splitter_->addWidget(inspector_);
    splitter_->setSizes({660, 439});
    // The whole window is the split view.
    auto* layout = new QHBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter_);

    searchField_ = new QLineEdit(leftPane_);
    setFieldHint(searchField_, QStringLiteral("Search URLs, headers and bodies"));
    searchField_->setClearButtonEnabled(true);
    searchField_->setAccessibleName(QStringLiteral("Search"));
    auto* tokens = new QMenu(searchField_);
    tokens->addAction(QStringLiteral("Add a Filter"))->setEnabled(false);
    for (const auto& [label, token] : searchTokens) {
        const QString tokenText = qs(token);
        tokens->addAction(qs(label) + QStringLiteral("    ") + tokenText, searchField_,
                          [this, tokenText] { insertSearchToken(tokenText); });
    }
    tokens->addSeparator();
    tokens
        ->addAction(QStringLiteral(
            "Also: host:, path:, app:, header:, body:, status:>=400, and - to exclude"))
        ->setEnabled(false);
    auto* filterAction =
        new QAction(symbolIcon(QStringLiteral("magnifyingglass"), 12, QFont::Normal,
                               Theme::shared().color(SemanticColor::secondaryLabel)),
                    QStringLiteral("Add a Filter"), searchField_);
    filterAction->setMenu(tokens);
    searchField_->addAction(filterAction, QLineEdit::LeadingPosition);
    makeFieldActionTabStop(searchField_, filterAction);
    QObject::connect(filterAction, &QAction::triggered, searchField_, [this, tokens] {
        tokens->popup(searchField_->mapToGlobal(QPoint(0, searchField_->height())));
    });
    QObject::connect(searchField_, &QLineEdit::textChanged, searchField_, [this] {
        if (!reloading_)
            reload();
    });

    countLabel_ = new ElidedLabel(leftPane_);
    countLabel_->setFont(Theme::systemFont(11));
    countLabel_->setTextColor(SemanticColor::secondaryLabel);

    model_ = new RequestListModel(leftPane_);
    model_->appLabel = [this](const RequestEvent& e) { return appLabel(e); };
    tableView_ = new FocusReportingView<QTableView>(leftPane_);
    tableView_->setModel(model_);
    tableView_->setItemDelegate(makeCellDelegate(3, -3, tableView_));
    tableView_->setAlternatingRowColors(true);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setShowGrid(false);
    tableView_->setWordWrap(false);
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->setAccessibleName(QStringLiteral("Requests"));
    // Tab leaves the table for the details; the arrow keys move within it.
    tableView_->setTabKeyNavigation(false);
    attachFocusRing(tableView_);
    tableView_->verticalHeader()->hide();
    tableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableView_->verticalHeader()->setDefaultSectionSize(22);
    tableView_->horizontalHeader()->setMinimumSectionSize(40);
    tableView_->horizontalHeader()->setHighlightSections(false);
    // At the window's smallest the fixed columns outgrow the list: what they push out stays
    // reachable by scrolling sideways.
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    for (int c = 0; c < requestColumnCount; ++c)
        tableView_->horizontalHeader()->resizeSection(
            c, requestListColumn(static_cast<RequestColumn>(c)).width);
    tableView_->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(tableView_, &QWidget::customContextMenuRequested, tableView_,
                     [this](const QPoint& pos) {
                         QMenu menu(tableView_);
                         fillContextMenu(&menu, tableView_->indexAt(pos).row());
                         if (!menu.isEmpty())
                             menu.exec(tableView_->viewport()->mapToGlobal(pos));
                     });
    QObject::connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged,
                     tableView_, [this] { selectionChanged(); });
    // The detail side stays open here; Escape in it gives the keys back to the list, with the
    // chosen row kept, as closing the main window's pane does.
    inspector_->onEscape = [this] { tableView_->setFocus(Qt::OtherFocusReason); };

    emptyLabel_ = new QLabel(leftPane_);
    emptyLabel_->setTextFormat(Qt::PlainText);
    emptyLabel_->setWordWrap(true);
    emptyLabel_->setAlignment(Qt::AlignCenter);
    emptyLabel_->setFont(Theme::systemFont(12));
    emptyLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto tintEmptyLabel = [this] {
        QPalette palette = emptyLabel_->palette();
        palette.setColor(QPalette::WindowText,
                         Theme::shared().color(SemanticColor::secondaryLabel));
        emptyLabel_->setPalette(palette);
    };
    tintEmptyLabel();
    QObject::connect(&Theme::shared(), &Theme::appearanceChanged, emptyLabel_, tintEmptyLabel);
    probeLink_ = makeProgramProbeLink(leftPane_);
    probeLink_->hide();
    QObject::connect(probeLink_, &QToolButton::clicked, probeLink_, [this] {
        copyProbeSetting(catalog_ ? catalog_->probeLibraryPath() : std::nullopt, probeLink_);
    });
    leftPane_->onLayout = [this](const QRectF&) { layoutLeftPane(); };

    // The main menu reaches these by object name while this window has the focus.
    auto* focusSearch = new QAction(QStringLiteral("Search Requests…"), window);
    focusSearch->setObjectName(QStringLiteral("focusSearch"));
    QObject::connect(focusSearch, &QAction::triggered, window, [this] {
        searchField_->setFocus(Qt::ShortcutFocusReason);
        searchField_->selectAll();
    });
    auto* exportHAR = new QAction(QStringLiteral("Export Requests as HAR…"), window);
    exportHAR->setObjectName(QStringLiteral("exportRequestsAsHAR"));
    QObject::connect(exportHAR, &QAction::triggered, window, [this] { exportListed(); });
    window->addAction(focusSearch);
    window->addAction(exportHAR);
}

void RequestInspectorWindowController::layoutLeftPane() {
    const int W = leftPane_->width();
    const int H = leftPane_->height();
    searchField_->setGeometry(12, 10, std::max(0, W - 24), 24);
    countLabel_->setGeometry(14, H - 22, std::max(0, W - 28), 16);
    tableView_->setGeometry(0, 42, W, std::max(0, H - 70));
    // The Path column takes what the others leave, never under 120.
    // The viewport follows the new geometry only in the table's own layout pass, later.
    const QScrollBar* bar = tableView_->verticalScrollBar();
    const int content =
        W - 2 * tableView_->frameWidth() -
        (model_->rowCount() * 22 > tableView_->height() - 24 ? bar->sizeHint().width() : 0);
    int others = 0;
    for (int c = 0; c < requestColumnCount; ++c)
        if (c != static_cast<int>(RequestColumn::url))
            others += tableView_->horizontalHeader()->sectionSize(c);
    tableView_->horizontalHeader()->resizeSection(static_cast<int>(RequestColumn::url),
                                                  std::max(120, content - others - 4));
    const int labelWidth = std::max(0, W - 60);
    const int labelHeight = std::max(16, emptyLabel_->heightForWidth(labelWidth));
    emptyLabel_->setGeometry(30, (H - labelHeight) / 2, labelWidth, labelHeight);
    const QSize link = probeLink_->sizeHint();
    probeLink_->setGeometry((W - link.width()) / 2, emptyLabel_->geometry().bottom() + 9,
                            std::min(W, link.width()), link.height());
}

std::string RequestInspectorWindowController::appLabel(const RequestEvent& request) const {
    std::optional<SimulatorDevice> device;
    if (catalog_ && request.device)
        device = catalog_->device(*request.device);
    std::string name = request.bundleID;
    bool found = false;
    if (device)
        for (const auto& app : device->apps)
            if (app.bundleIdentifier == request.bundleID) {
                name = app.name;
                found = true;
                break;
            }
    if (!found && catalog_)
        for (const auto& d : catalog_->devices()) {
            for (const auto& app : d.apps)
                if (app.bundleIdentifier == request.bundleID) {
                    name = app.name;
                    found = true;
                    break;
                }
            if (found)
                break;
        }
    if (device)
        return name + std::string(itemSeparator) + device->name;
    return name;
}

namespace {

// One label per app and device during a pass, not one catalog walk per request, with its search
// line as each kind of text lowercases it. The keys view the requests' own texts, which outlive
// the pass.
class AppLabels {
public:
    struct Label {
        std::optional<std::string> name;
        std::optional<std::optional<std::string>> lines[3]; // by script, made when first needed

        const std::optional<std::string>& line(search_text::WithoutAppName::Script script) {
            auto& line = lines[static_cast<std::size_t>(script)];
            if (!line)
                line = search_text::appLine(script, name);
            return *line;
        }
    };

    explicit AppLabels(const RequestInspectorWindowController& controller)
        : controller_(controller) {}
    Label& operator()(const RequestEvent& e) {
        const Key key{e.bundleID, e.device ? std::string_view(*e.device) : std::string_view()};
        auto label = labels_.find(key);
        if (label == labels_.end())
            label = labels_.emplace(key, Label{controller_.appLabel(e), {}}).first;
        return label->second;
    }

private:
    using Key = std::pair<std::string_view, std::string_view>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            const std::size_t h = std::hash<std::string_view>()(key.first);
            return h ^ (std::hash<std::string_view>()(key.second) + 0x9e3779b97f4a7c15ULL +
                        (h << 6) + (h >> 2));
        }
    };
    const RequestInspectorWindowController& controller_;
    std::unordered_map<Key, Label, KeyHash> labels_;
};

} // namespace

void RequestInspectorWindowController::reload() {
    applyLog(false);
}

void RequestInspectorWindowController::applyLog(bool incremental) {
    const std::string searchText = searchField_->text().toStdString();
    const SearchQuery query(searchText);
    // Following the log's changes costs only what changed; a full read of the log (a new
    // listing, every row matched) is for a new search or a list that fell too far behind.
    std::optional<std::vector<RequestLog::Change>> changes;
    if (incremental && listedRevision_ && listedSearch_ == searchText) {
        if (log_.revision() == *listedRevision_)
            return; // nothing changed
        changes = log_.changesSince(*listedRevision_);
        if (changes && changes->size() > log_.count() / 4 + 64)
            changes.reset();
    }
    // The log made each request's search text when it arrived; only the app's name, which
    // the catalog may have changed since, is added here.
    AppLabels labels(*this);
    auto matches = [&](const RequestEvent& e, const search_text::WithoutAppName* text) {
        if (query.isEmpty())
            return true;
        AppLabels::Label& label = labels(e);
        auto make = [&] { return search_text::ofRequest(e, label.name); };
        const std::optional<std::string>* line = text ? &label.line(text->script) : nullptr;
        return line && *line ? query.matches(e, label.name, DeferredText(text->text, **line, make))
                             : query.matches(e, label.name, make);
    };
    reloading_ = true;
    std::optional<std::size_t> selectedRow;
    bool selectionKnown = false;
    if (changes) {
        // Rows come and go in place, so the selection and the scroll position stay.
        const auto& rows = model_->requests();
        const RowPatch patch = patchRows(rowPositions_, rows, *changes, [&](std::size_t i) {
            return matches(*(*changes)[i].request, (*changes)[i].searchText.get());
        });
        std::vector<RequestListModel::Row> inserted;
        inserted.reserve(patch.changes.size());
        for (std::size_t index : patch.removed)
            failedRows_ -= isFailedRequest(*rows[index]) ? 1 : 0;
        for (std::size_t i : patch.changes) {
            inserted.push_back((*changes)[i].request);
            failedRows_ += isFailedRequest(*inserted.back()) ? 1 : 0;
        }
        // The selected request is where its row went, or, replaced, among the new rows.
        if (selectedRow_)
            selectedRow = rowAfterEdits(*selectedRow_, patch.removed, patch.inserted);
        if (!selectedRow && selectedID_)
            for (std::size_t j = 0; j < inserted.size(); ++j)
                if (inserted[j]->id == *selectedID_) {
                    selectedRow = patch.inserted[j];
                    break;
                }
        applyRowEdits(rowPositions_, patch.removed, patch.inserted,
                      [&](std::size_t j) { return (*changes)[patch.changes[j]].position; });
        model_->applyChanges(patch.removed, patch.inserted, std::move(inserted));
        listedRevision_ = log_.revision();
        selectionKnown =
            selectedID_ && (!selectedRow || model_->requests()[*selectedRow]->id == *selectedID_);
    } else {
        // The log's own list: shared, already newest first.
        const auto listing = log_.listing();
        const auto& all = listing->events;
        std::vector<RequestListModel::Row> rows;
        rowPositions_.clear();
        if (query.isEmpty()) {
            rows = all;
            rowPositions_ = listing->positions;
        } else {
            for (std::size_t i = 0; i < all.size(); ++i)
                if (matches(*all[i], i < listing->searchTexts.size() ? listing->searchTexts[i].get()
                                                                     : nullptr)) {
                    rows.push_back(all[i]);
                    rowPositions_.push_back(listing->positions[i]);
                }
        }
        failedRows_ = static_cast<std::size_t>(
            std::count_if(rows.begin(), rows.end(),
                          [](const RequestListModel::Row& e) { return isFailedRequest(*e); }));
        model_->setRequests(std::move(rows));
        listedRevision_ = listing->revision;
    }
    listedSearch_ = searchText;
    const auto& listed = model_->requests();
    if (!selectedID_ && !listed.empty())
        selectedID_ = listed.front()->id;
    if (selectedID_ && !selectionKnown) {
        const auto found =
            std::find_if(listed.begin(), listed.end(),
                         [&](const RequestListModel::Row& e) { return e->id == *selectedID_; });
        selectedRow =
            found != listed.end()
                ? std::optional<std::size_t>(static_cast<std::size_t>(found - listed.begin()))
                : std::nullopt;
    }
    selectedRow_ = selectedRow;
    if (selectedID_) {
        if (selectedRow) {
            const int row = static_cast<int>(*selectedRow);
            const QModelIndexList selected = tableView_->selectionModel()->selectedRows();
            if (selected.size() != 1 || selected.front().row() != row)
                tableView_->selectRow(row);
            showInDetails(listed[*selectedRow]);
        } else {
            showInDetails(nullptr);
        }
    }
    reloading_ = false;
    emptyLabel_->setVisible(listed.empty());
    // Only while the log is empty: a search that matches nothing is not the place to start one.
    probeLink_->setVisible(listed.empty() && query.isEmpty());
    emptyLabel_->setText(qs(emptyListText(!query.isEmpty(), searchText)));
    countLabel_->setText(
        qs(requestCountText(listed.size(), log_.count(), !query.isEmpty(), failedRows_)));
    leftPane_->setNeedsLayout();
}

void RequestInspectorWindowController::showInDetails(const RequestListModel::Row& request) {
    // The same request again (a reload for other rows) leaves the pane as it is: laying out a
    // large body anew on every report would stall the window.
    if (hasShown_ && shown_ == request)
        return;
    hasShown_ = true;
    shown_ = request;
    if (request)
        inspector_->show(*request);
    else
        inspector_->show(std::nullopt);
}

void RequestInspectorWindowController::selectionChanged() {
    if (reloading_)
        return;
    const QModelIndexList rows = tableView_->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return;
    const int row = rows.front().row();
    const auto& listed = model_->requests();
    if (row < 0 || row >= static_cast<int>(listed.size()))
        return;
    selectedID_ = listed[static_cast<std::size_t>(row)]->id;
    selectedRow_ = static_cast<std::size_t>(row);
    showInDetails(listed[static_cast<std::size_t>(row)]);
}

bool RequestInspectorWindowController::hasLogChangePending() const {
    return logChangeTimer_->isActive();
}

void RequestInspectorWindowController::logChanged() {
    if (window_ && window_->isVisible() && !logChangeTimer_->isActive())
        logChangeTimer_->start();
}

void RequestInspectorWindowController::show(std::optional<std::string> requestID) {
    if (!window_->isVisible()) {
        if (QScreen* screen = QGuiApplication::primaryScreen())
            window_->move(screen->availableGeometry().center() - window_->rect().center());
        Analytics::capture("RequestInspector.opened");
    }
    if (requestID) {
        reloading_ = true;
        searchField_->clear();
        reloading_ = false;
        selectedID_ = std::move(requestID);
    }
    // Changes made while the window was hidden were not applied.
    reload();
    bringToFront(window_);
}

void RequestInspectorWindowController::insertSearchToken(const QString& token) {
    const std::string text =
        insertingSearchToken(searchField_->text().toStdString(), token.toStdString());
    reloading_ = true;
    searchField_->setText(qs(text));
    reloading_ = false;
    searchField_->setFocus();
    searchField_->end(false);
    reload();
}

void RequestInspectorWindowController::exportListed() {
    exportRequestsAsHAR(model_->requests(), qs(exportTitle(searchField_->text().toStdString())),
                        window_);
}

std::optional<AppRule>
RequestInspectorWindowController::coveringRule(const RequestEvent& request) const {
    FlowSource source;
    source.signingIdentifier = request.bundleID;
    SimulatorProcess simulator;
    if (request.device)
        simulator.deviceUDID = uppercased(*request.device);
    source.simulator = simulator;
    ThrottleConfiguration configuration = store_.configuration();
    std::vector<AppRule> watching;
    for (const AppRule& rule : configuration.rules)
        if (rule.isEnabled && rule.simulator) {
            AppRule copy = rule;
            copy.hosts.reset();
            watching.push_back(std::move(copy));
        }
    configuration.rules = std::move(watching);
    if (const AppRule* rule = configuration.rule(source))
        return *rule;
    return std::nullopt;
}

void RequestInspectorWindowController::fillContextMenu(QMenu* menu, int row) {
    menu->clear();
    const auto& listed = model_->requests();
    if (row < 0 || row >= static_cast<int>(listed.size()))
        return;
    const RequestEvent request = *listed[static_cast<std::size_t>(row)];
    const QString curl = qs(request.curlCommand());
    const QString url = qs(request.url);
    menu->addAction(QStringLiteral("Copy as cURL"), menu, [curl] { copyToClipboard(curl); });
    menu->addAction(QStringLiteral("Copy URL"), menu, [url] { copyToClipboard(url); });
    menu->addSeparator();
    const std::string pattern = EndpointFailure::patternFor(request.url);
    auto* fail = new QAction(
        safeTitle(qs("Fail “" + boundedLine(pattern, menuTextLimit, ElidePosition::middle) + "”")),
        menu);
    menu->addAction(fail);
    const auto rule = coveringRule(request);
    if (!rule) {
        fail->setEnabled(false);
        fail->setToolTip(QStringLiteral("Add and start a simulator rule for this app first."));
        menu->setToolTipsVisible(true);
        return;
    }
    auto* failures = new QMenu(menu);
    const UUID ruleID = rule->id;
    for (const EndpointFailure& failure : EndpointFailure::suggestions(pattern))
        failures->addAction(safeTitle(qs(failure.title())), failures,
                            [this, ruleID, failure] { addFailure(ruleID, failure); });
    fail->setMenu(failures);
    std::weak_ptr<RequestInspectorWindowController*> weak = self_;
    menu->addAction(QStringLiteral("Mock This Response…"), menu, [weak, ruleID, request] {
        auto self = weak.lock();
        if (!self || !(*self)->window_)
            return;
        EndpointFailure initial;
        initial.id = UUID::random();
        initial.pattern = EndpointFailure::patternFor(request.url);
        initial.kind = EndpointFailure::Kind::mock;
        initial.value = 0;
        initial.mock = MockResponse::copying(request);
        MockEditorController::present(
            initial, (*self)->window_,
            [weak, ruleID](const EndpointFailure& edited) {
                if (auto owner = weak.lock())
                    (*owner)->addFailure(ruleID, edited);
            },
            [weak, ruleID](const EndpointFailure& edited) {
                std::vector<EndpointFailure> failures;
                if (auto owner = weak.lock())
                    if (const AppRule* stored = (*owner)->store_.rule(ruleID))
                        failures = stored->endpointFailures.value_or(failures);
                failures.push_back(edited);
                return endpointListProblem(failures);
            });
    });
}

void RequestInspectorWindowController::addFailure(const UUID& ruleID,
                                                  const EndpointFailure& failure) {
    const AppRule* stored = store_.rule(ruleID);
    if (!stored)
        return;
    AppRule rule = *stored;
    if (!rule.endpointFailures)
        rule.endpointFailures.emplace();
    rule.endpointFailures->push_back(failure);
    store_.update(rule);
}

} // namespace tardigon
