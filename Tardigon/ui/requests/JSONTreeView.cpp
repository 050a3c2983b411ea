#include "ui/requests/JSONTreeView.h"

#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"
#include "ui/requests/HeadersTableView.h"
#include "ui/requests/ImagePreviewPopover.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>

namespace tardigon {

void JSONTreeModel::setValue(std::optional<JSONValue> value) {
    beginResetModel();
    tree_ = value ? std::make_unique<JSONTree>(std::move(*value)) : nullptr;
    endResetModel();
}

const JSONNode* JSONTreeModel::node(const QModelIndex& index) const {
    if (!index.isValid())
        return tree_ ? &tree_->root() : nullptr;
    return static_cast<const JSONNode*>(index.internalPointer());
}

QModelIndex JSONTreeModel::index(int row, int column, const QModelIndex& parent) const {
    const JSONNode* owner = node(parent);
    if (!owner || row < 0 || column < 0 || column > 1)
        return {};
    JSONNode* child = owner->child(static_cast<std::size_t>(row));
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex JSONTreeModel::parent(const QModelIndex& child) const {
    const JSONNode* n = node(child);
    if (!child.isValid() || !n)
        return {};
    const JSONNode* up = n->parent();
    if (!up || !up->parent())
        return {};
    return createIndex(static_cast<int>(up->row()), 0, const_cast<JSONNode*>(up));
}

int JSONTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return 0;
    const JSONNode* n = node(parent);
    return n ? static_cast<int>(n->childCount()) : 0;
}

int JSONTreeModel::columnCount(const QModelIndex&) const {
    return 2;
}

bool JSONTreeModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid())
        return tree_ && tree_->root().childCount() > 0;
    const JSONNode* n = node(parent);
    // Empty containers keep their disclosure triangle.
    return parent.column() == 0 && n && n->isExpandable();
}

QVariant JSONTreeModel::data(const QModelIndex& index, int role) const {
    const JSONNode* n = index.isValid() ? node(index) : nullptr;
    if (!n)
        return {};
    if (role == Qt::FontRole)
        return Theme::monospacedFont(12);
    if (role != Qt::DisplayRole && role != Qt::ForegroundRole && role != Qt::ToolTipRole)
        return {};
    const JSONCell cell = index.column() == 0 ? keyCell(*n) : valueCell(n->value());
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(cell.text);
    case Qt::ForegroundRole:
        return Theme::shared().color(cell.color);
    case Qt::ToolTipRole:
        if (cell.toolTip)
            return safeToolTip(QString::fromStdString(*cell.toolTip));
        return {};
    default:
        return {};
    }
}

QVariant JSONTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QStringLiteral("Key") : QStringLiteral("Value");
}

JSONTreeView::JSONTreeView(QWidget* parent)
    : FocusReportingView<QTreeView>(parent), model_(new JSONTreeModel(this)) {
    setModel(model_);
    setItemDelegate(makeCellDelegate(2, -2, this));
    setAlternatingRowColors(true);
    setUniformRowHeights(true);
    setIndentation(14);
    setFrameShape(QFrame::NoFrame);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    header()->setStretchLastSection(true);
    header()->resizeSection(0, 220);
    header()->setSectionsMovable(false);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu menu(this);
        menu.addActions(contextActions(indexAt(pos), &menu));
        if (!menu.isEmpty())
            menu.exec(viewport()->mapToGlobal(pos));
    });
    previewTimer_.setSingleShot(true);
    previewTimer_.setInterval(previewDelayMs);
    connect(&previewTimer_, &QTimer::timeout, this, &JSONTreeView::showPreview);
    // Any reload of the rows ends a preview.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, &JSONTreeView::cancelPreview);
}

JSONTreeView::~JSONTreeView() {
    cancelPreview();
}

void JSONTreeView::show(JSONValue value) {
    cancelPreview();
    model_->setValue(std::move(value));
    const JSONTree* tree = model_->tree();
    if (tree && tree->expandsTopLevelRows()) {
        const int rows = model_->rowCount();
        for (int row = 0; row < rows; ++row) {
            const QModelIndex top = model_->index(row, 0);
            // An empty one stays closed: opened, it would lose its disclosure triangle.
            if (const JSONNode* n = model_->node(top); n->isExpandable() && n->childCount() > 0)
                expand(top);
        }
    }
    if (model_->rowCount() > 0)
        scrollTo(model_->index(0, 0));
}

QList<QAction*> JSONTreeView::contextActions(const QModelIndex& index, QObject* parent) {
    QList<QAction*> actions;
    const JSONNode* n = index.isValid() ? model_->node(index) : nullptr;
    if (!n)
        return actions;
    auto add = [&](const QString& title, const std::string& text) {
        auto* action = new QAction(title, parent);
        const QString copied = QString::fromStdString(text);
        connect(action, &QAction::triggered, action, [copied] {
            QApplication::clipboard()->clear();
            QApplication::clipboard()->setText(copied);
        });
        actions.append(action);
    };
    add(QStringLiteral("Copy Value"), copyValueText(n->value()));
    add(QStringLiteral("Copy Key"), n->label());
    add(QStringLiteral("Copy Path"), n->path());
    return actions;
}

void JSONTreeView::mouseMoveEvent(QMouseEvent* event) {
    QTreeView::mouseMoveEvent(event);
    pointerAt(event->position().toPoint());
}

void JSONTreeView::pointerAt(const QPoint& viewportPos) {
    const QModelIndex index = indexAt(viewportPos);
    const QModelIndex rowIndex = index.isValid() ? index.siblingAtColumn(0) : QModelIndex();
    // Moves within one row keep the running delay.
    if (rowIndex == QModelIndex(hoveredIndex_))
        return;
    hoveredIndex_ = rowIndex;
    cancelPreview();
    if (!rowIndex.isValid())
        return;
    const JSONNode* n = model_->node(rowIndex);
    const auto url = n ? imageURL(n->value()) : std::nullopt;
    if (!url)
        return;
    pendingIndex_ = rowIndex;
    pendingURL_ = QString::fromStdString(*url);
    previewTimer_.start();
}

void JSONTreeView::showPreview() {
    const QModelIndex index = pendingIndex_;
    if (!index.isValid() || !window() || pendingURL_.isEmpty())
        return;
    QRect anchor = visualRect(index.siblingAtColumn(1));
    if (!anchor.isValid())
        anchor = visualRect(index);
    // Point at the start of the value text, not at the middle of a wide column.
    const QString text = model_->data(index.siblingAtColumn(1), Qt::DisplayRole).toString();
    const int textWidth = QFontMetrics(Theme::monospacedFont(12)).horizontalAdvance(text) + 4;
    anchor.setWidth(std::min(anchor.width(), textWidth));
    auto* popover = new ImagePreviewPopover(pendingURL_, this);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<JSONTreeView> self(this);
    QPointer<ImagePreviewPopover> weakPopover(popover);
    popover->onNotImage = [self, weakPopover] {
        if (self && weakPopover && self->popover_ == weakPopover)
            self->cancelPreview();
    };
    popover_ = popover;
    popover->start();
    const QPoint below = viewport()->mapToGlobal(QPoint(anchor.left(), anchor.bottom() + 2));
    popover->placeBelow(QPoint(below.x() + anchor.width() / 2, below.y()));
    if (popover_ == popover)
        popover->QWidget::show();
}

void JSONTreeView::cancelPreview() {
    previewTimer_.stop();
    pendingURL_.clear();
    pendingIndex_ = QPersistentModelIndex();
    if (popover_) {
        ImagePreviewPopover* open = popover_;
        popover_ = nullptr;
        open->cancel();
        open->close();
    }
}

void JSONTreeView::leaveEvent(QEvent* event) {
    QTreeView::leaveEvent(event);
    hoveredIndex_ = QPersistentModelIndex();
    cancelPreview();
}

void JSONTreeView::wheelEvent(QWheelEvent* event) {
    hoveredIndex_ = QPersistentModelIndex();
    cancelPreview();
    QTreeView::wheelEvent(event);
}

void JSONTreeView::scrollContentsBy(int dx, int dy) {
    // Scrolling by any means moves the rows away from the preview's anchor.
    if (dy != 0 || dx != 0) {
        hoveredIndex_ = QPersistentModelIndex();
        cancelPreview();
    }
    QTreeView::scrollContentsBy(dx, dy);
}

void JSONTreeView::hideEvent(QHideEvent* event) {
    cancelPreview();
    QTreeView::hideEvent(event);
}

} // namespace tardigon
