#include "ui/mainwindow/SidebarList.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include "ui/common/SafeText.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"

namespace tardigon {

// ---- model ---------------------------------------------------------------------------------

void SidebarModel::setItems(std::vector<SidebarItem> items) {
    beginResetModel();
    items_ = std::move(items);
    endResetModel();
}

const SidebarItem* SidebarModel::item(int row) const {
    if (row < 0 || static_cast<std::size_t>(row) >= items_.size())
        return nullptr;
    return &items_[static_cast<std::size_t>(row)];
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
    const SidebarItem* item = this->item(index.row());
    if (!item)
        return {};
    const bool header = item->row.isHeader();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return item->title;
    case Qt::AccessibleDescriptionRole:
        return header ? QString() : item->subtitle;
    case Qt::DecorationRole:
        return header ? QVariant() : QVariant(item->icon);
    case HeaderRole:
        return header;
    case SubtitleRole:
        return item->subtitle;
    case RuleEnabledRole:
        return !header && item->row.rule()->isEnabled;
    case ButtonTitleRole:
        return header ? QString() : QString::fromUtf8(item->style.buttonTitle);
    default:
        return {};
    }
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
    const SidebarItem* item = this->item(index.row());
    if (!item || item->row.isHeader())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// ---- delegate ------------------------------------------------------------------------------

namespace {

bool isHeader(const QModelIndex& index) {
    return index.data(SidebarModel::HeaderRole).toBool();
}

const SidebarItem* itemAt(const QModelIndex& index) {
    const auto* model = qobject_cast<const SidebarModel*>(index.model());
    return model ? model->item(index.row()) : nullptr;
}

QRect toQRect(const Rect& r) {
    return QRectF(r.x, r.y, r.width, r.height).toAlignedRect();
}

} // namespace

QRect RuleCellDelegate::buttonRect(const QRect& cell) {
    return toQRect(ruleCellGeometry({double(cell.x()), double(cell.y()), double(cell.width()),
                                     double(cell.height())})
                       .button);
}

bool RuleCellDelegate::hitsButton(const QAbstractItemView* view, const QModelIndex& index,
                                  const QPoint& pos) {
    if (!index.isValid() || isHeader(index))
        return false;
    return buttonRect(view->visualRect(index)).contains(pos);
}

QSize RuleCellDelegate::sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const int width = option.rect.width() > 0 ? option.rect.width()
                                              : static_cast<int>(SidebarMetrics::defaultWidth);
    return {width, static_cast<int>(isHeader(index) ? SidebarMetrics::headerHeight
                                                    : SidebarMetrics::ruleHeight)};
}

void RuleCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const SidebarItem* item = itemAt(index);
    if (!item)
        return;
    Theme& theme = Theme::shared();
    const QRect cell = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    if (item->row.isHeader()) {
        painter->setFont(Theme::systemFont(11, QFont::DemiBold));
        painter->setPen(theme.color(SemanticColor::secondaryLabel));
        const QRect text = cell.adjusted(6, 0, -6, 0);
        painter->drawText(
            text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
            painter->fontMetrics().elidedText(item->title, Qt::ElideRight, text.width()));
        painter->restore();
        return;
    }

    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool emphasized = selected && view && view->hasFocus();
    if (selected) {
        QPainterPath path;
        path.addRoundedRect(QRectF(cell).adjusted(4, 1, -4, -1), 6, 6);
        painter->fillPath(path, emphasized ? theme.color(SemanticColor::accent)
                                           : theme.color(SemanticColor::systemGray, 0.28));
    }

    const RuleCellGeometry g = ruleCellGeometry(
        {double(cell.x()), double(cell.y()), double(cell.width()), double(cell.height())});
    painter->setOpacity(item->style.contentAlpha);
    item->icon.paint(painter, toQRect(g.icon));

    const QColor onAccent = theme.color(SemanticColor::alternateSelectedControlText);
    const QRect name = toQRect(g.name);
    painter->setFont(Theme::systemFont(13, QFont::Medium));
    painter->setPen(emphasized ? onAccent : theme.color(SemanticColor::label));
    painter->drawText(name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      painter->fontMetrics().elidedText(item->title, Qt::ElideRight, name.width()));
    const QRect detail = toQRect(g.detail);
    painter->setFont(Theme::systemFont(11));
    QColor detailColour = theme.color(SemanticColor::secondaryLabel);
    if (emphasized) {
        detailColour = onAccent;
        detailColour.setAlphaF(0.85f);
    }
    painter->setPen(detailColour);
    painter->drawText(
        detail, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        painter->fontMetrics().elidedText(item->subtitle, Qt::ElideRight, detail.width()));
    painter->setOpacity(1);

    QColor tint;
    switch (ruleButtonTint(item->row.rule()->isEnabled, emphasized)) {
    case RuleButtonTint::onSelection:
        tint = onAccent;
        break;
    case RuleButtonTint::stop:
        tint = theme.color(SemanticColor::systemRed);
        break;
    case RuleButtonTint::start:
        tint = theme.color(SemanticColor::accent);
        break;
    }
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QImage symbol =
        symbolImage(QString::fromUtf8(item->style.buttonSymbol), 18, QFont::Normal, tint, scale);
    const QRectF button = toQRect(g.button);
    const QSizeF side = QSizeF(symbol.size()) / symbol.devicePixelRatio();
    painter->drawImage(QRectF(button.center() - QPointF(side.width(), side.height()) / 2, side),
                       symbol);
    painter->restore();
}

bool RuleCellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (!event || !view || !index.isValid() || isHeader(index))
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString text = hitsButton(view, index, event->pos())
                             ? index.data(SidebarModel::ButtonTitleRole).toString()
                             : index.data(SidebarModel::SubtitleRole).toString();
    QToolTip::showText(event->globalPos(), safeToolTip(text), view->viewport());
    return true;
}

// ---- list ----------------------------------------------------------------------------------

SidebarListView::SidebarListView(QWidget* parent) : FocusReportingView<QListView>(parent) {
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setUniformItemSizes(false);
    setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
}

void SidebarListView::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    // Neither the button nor a secondary click moves the selection: both act on their own row.
    if (event->button() == Qt::LeftButton && RuleCellDelegate::hitsButton(this, index, pos)) {
        pressedButtonRow_ = index.row();
        event->accept();
        return;
    }
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    pressedButtonRow_ = -1;
    QListView::mousePressEvent(event);
}

void SidebarListView::mouseReleaseEvent(QMouseEvent* event) {
    if (pressedButtonRow_ >= 0) {
        const QPoint pos = event->position().toPoint();
        const QModelIndex index = indexAt(pos);
        const int row = pressedButtonRow_;
        pressedButtonRow_ = -1;
        event->accept();
        if (index.row() == row && RuleCellDelegate::hitsButton(this, index, pos) && onToggle)
            onToggle(row);
        return;
    }
    QListView::mouseReleaseEvent(event);
}

void SidebarListView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    // A quick second click on the button is a second toggle, not a double click on the row.
    if (RuleCellDelegate::hitsButton(this, indexAt(pos), pos)) {
        mousePressEvent(event);
        return;
    }
    QListView::mouseDoubleClickEvent(event);
}

void SidebarListView::contextMenuEvent(QContextMenuEvent* event) {
    int row = -1;
    QPoint global = event->globalPos();
    if (event->reason() == QContextMenuEvent::Mouse) {
        row = indexAt(event->pos()).row();
    } else if (currentIndex().isValid()) {
        row = currentIndex().row();
        global = viewport()->mapToGlobal(visualRect(currentIndex()).center());
    }
    event->accept();
    if (row >= 0 && onContextMenu)
        onContextMenu(row, global);
}

void SidebarListView::keyPressEvent(QKeyEvent* event) {
    // With no rule selected (one added while the list was aside), the first arrow selects the
    // row the keys are on, else the first rule (Down) or the last (Up). Moving on from the
    // current row would skip it, and between headers, or on a single rule, select nothing.
    const bool down = event->key() == Qt::Key_Down;
    const bool arrow = (down || event->key() == Qt::Key_Up) &&
                       (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (arrow && hasFocus() && model() && !selectionModel()->hasSelection()) {
        auto selectable = [](const QModelIndex& index) {
            return index.isValid() && (index.flags() & Qt::ItemIsSelectable) &&
                   (index.flags() & Qt::ItemIsEnabled);
        };
        QModelIndex target = currentIndex();
        const int rows = model()->rowCount(rootIndex());
        for (int i = 0; i < rows && !selectable(target); ++i)
            target = model()->index(down ? i : rows - 1 - i, modelColumn(), rootIndex());
        if (selectable(target)) {
            const bool wasCurrent = target == currentIndex();
            selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect |
                                                          QItemSelectionModel::Rows);
            // Qt reports the current row only as it changes: the row Tab made current, now
            // chosen, is told again, or a reader hears only that something was selected.
            if (wasCurrent)
                currentChanged(target, target);
            event->accept();
            return;
        }
    }
    FocusReportingView::keyPressEvent(event);
}

void SidebarListView::focusInEvent(QFocusEvent* event) {
    FocusReportingView::focusInEvent(event);
    viewport()->update(); // the selected row turns emphasized
}

void SidebarListView::focusOutEvent(QFocusEvent* event) {
    FocusReportingView::focusOutEvent(event);
    viewport()->update();
}

} // namespace tardigon
