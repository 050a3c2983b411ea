#pragma once

// The pieces of the sidebar's rule list: the model over the rows, the delegate that paints a
// header or a rule cell (icon, name, grey subtitle, round start/stop button), and the list view
// that keeps clicks on that button and secondary clicks from moving the selection.

#include <QAbstractListModel>
#include <QIcon>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>
#include <vector>

#include "ui/common/FocusReportingView.h"
#include "viewmodels/mainwindow/SidebarRows.h"

namespace tardigon {

// One row as the list shows it.
struct SidebarItem {
    SidebarRow row;
    QString title;    // section title or the rule's name
    QString subtitle; // rule rows only
    QIcon icon;
    RuleCellStyle style;
};

class SidebarModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { HeaderRole = Qt::UserRole + 1, SubtitleRole, RuleEnabledRole, ButtonTitleRole };

    using QAbstractListModel::QAbstractListModel;

    // Replaces every row (a reset: views drop their selection).
    void setItems(std::vector<SidebarItem> items);
    const SidebarItem* item(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Headers are neither selectable nor reachable with the keyboard.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<SidebarItem> items_;
};

class RuleCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The start/stop button's 24 × 24 area in a rule row.
    static QRect buttonRect(const QRect& cell);
    // Whether `pos` (viewport coordinates) hits the button of the rule row `index`.
    static bool hitsButton(const QAbstractItemView* view, const QModelIndex& index,
                           const QPoint& pos);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Over the button the tooltip names what it does; elsewhere it is the full subtitle.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

class SidebarListView : public FocusReportingView<QListView> {
    Q_OBJECT
public:
    explicit SidebarListView(QWidget* parent = nullptr);

    // A click on a rule row's button (pressed and released on it).
    std::function<void(int row)> onToggle;
    // A secondary click or the menu key on a row; `globalPos` is where the menu opens.
    std::function<void(int row, const QPoint& globalPos)> onContextMenu;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    int pressedButtonRow_ = -1;
};

} // namespace tardigon
