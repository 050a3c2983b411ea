#include "ui/requests/HeadersTableView.h"

#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "viewmodels/common/TextBounds.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>

namespace tardigon {

InsetCellDelegate::InsetCellDelegate(double leading, double trailing, QObject* parent)
    : QStyledItemDelegate(parent), leading_(leading), trailing_(trailing) {}

void InsetCellDelegate::initStyleOption(QStyleOptionViewItem* option,
                                        const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideRight;
    option->features &= ~QStyleOptionViewItem::WrapText;
}

void InsetCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = QString(opt.text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Background, alternation and selection span the whole cell; only the text is inset.
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    const QRect area =
        opt.rect.adjusted(static_cast<int>(leading_), 0, static_cast<int>(trailing_), 0);
    QColor pen = index.data(Qt::ForegroundRole).value<QColor>();
    if ((opt.state & QStyle::State_Selected) && (opt.state & QStyle::State_Active))
        pen = opt.palette.color(QPalette::HighlightedText);
    else if (!pen.isValid())
        pen = opt.palette.color(QPalette::Text);
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(pen);
    painter->drawText(area, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      QFontMetrics(opt.font).elidedText(text, Qt::ElideRight, area.width()));
    painter->restore();
}

InsetCellDelegate* makeCellDelegate(double leading, double trailing, QObject* parent) {
    return new InsetCellDelegate(leading, trailing, parent);
}

void HeadersModel::setHeaders(std::vector<NamePair> headers) {
    beginResetModel();
    headers_ = std::move(headers);
    endResetModel();
}

int HeadersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

int HeadersModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant HeadersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const NamePair& pair = headers_[static_cast<std::size_t>(index.row())];
    const bool isName = index.column() == 0;
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(boundedLine(isName ? pair.first : pair.second));
    case Qt::ToolTipRole:
        // The whole value from either cell of the row.
        return safeToolTip(QString::fromStdString(boundedLine(pair.second)));
    case Qt::FontRole:
        return isName ? Theme::systemFont(12, QFont::Medium) : Theme::monospacedFont(12);
    case Qt::ForegroundRole:
        return Theme::shared().color(isName ? SemanticColor::secondaryLabel : SemanticColor::label);
    default:
        return {};
    }
}

QVariant HeadersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == 0 ? QStringLiteral("Name") : QStringLiteral("Value");
}

HeadersTableView::HeadersTableView(QWidget* parent)
    : FocusReportingView<QTableView>(parent), model_(new HeadersModel(this)) {
    setModel(model_);
    setItemDelegate(makeCellDelegate(3, -3, this));
    setAlternatingRowColors(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(false);
    setWordWrap(false);
    setFrameShape(QFrame::NoFrame);
    setAccessibleName(QStringLiteral("Headers"));
    setTabKeyNavigation(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(20);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->resizeSection(0, 200);
    horizontalHeader()->setMinimumSectionSize(60);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

void HeadersTableView::setHeaders(std::vector<NamePair> headers) {
    model_->setHeaders(std::move(headers));
    scrollToTop();
}

} // namespace tardigon
