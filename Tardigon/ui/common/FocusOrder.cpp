#include "ui/common/FocusOrder.h"

#include "ui/common/Theme.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QToolButton>

#include <algorithm>

namespace tardigon {

namespace {

bool takesTab(const QWidget* widget) {
    return widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) &&
           !widget->focusProxy() && !widget->isWindow();
}

// A transparent child over the whole target that draws only the ring; it follows the target's
// size and focus.
class FocusRing : public QWidget {
public:
    explicit FocusRing(QWidget* target) : QWidget(target), target_(target) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hide();
        target->installEventFilter(this);
        connect(qApp, &QApplication::focusChanged, this, [this] { follow(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target_ && event->type() == QEvent::Resize)
            setGeometry(target_->rect());
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::shared().color(SemanticColor::accent), 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
    }

private:
    void follow() {
        QWidget* focused = QApplication::focusWidget();
        const bool shown = focused && (focused == target_ || target_->isAncestorOf(focused));
        if (shown == isVisible())
            return;
        setGeometry(target_->rect());
        setVisible(shown);
        if (shown)
            raise();
    }
    QWidget* target_;
};

} // namespace

void attachFocusRing(QWidget* target) {
    new FocusRing(target);
}

void makeFieldActionTabStop(QLineEdit* field, QAction* action) {
    for (QObject* object : action->associatedObjects()) {
        auto* button = qobject_cast<QToolButton*>(object);
        if (!button || !field->isAncestorOf(button))
            continue;
        button->setFocusPolicy(Qt::TabFocus);
        button->setAccessibleName(action->text());
        attachFocusRing(button);
    }
}

std::vector<QWidget*> layoutTabOrder(const std::vector<QWidget*>& blocks) {
    std::vector<QWidget*> order;
    for (QWidget* block : blocks) {
        if (!block || !block->isVisible())
            continue;
        std::vector<QWidget*> found;
        if (takesTab(block))
            found.push_back(block);
        for (QWidget* child : block->findChildren<QWidget*>()) {
            if (takesTab(child) && child->window() == block->window())
                found.push_back(child);
        }
        struct Placed {
            QWidget* widget;
            QRect frame;
        };
        std::vector<Placed> placed;
        for (QWidget* widget : found)
            placed.push_back({widget, QRect(widget->mapTo(block, QPoint(0, 0)), widget->size())});
        std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
            return a.frame.top() < b.frame.top();
        });
        // Rows: a control joins the row of its first control when each one's middle lies within
        // the other's height; a tall table does not take in the buttons laid over it.
        auto sameRow = [](const QRect& a, const QRect& b) {
            return b.center().y() <= a.bottom() && a.center().y() >= b.top() &&
                   a.center().y() <= b.bottom();
        };
        std::size_t start = 0;
        while (start < placed.size()) {
            const QRect first = placed[start].frame;
            std::size_t end = start + 1;
            while (end < placed.size() && sameRow(first, placed[end].frame))
                ++end;
            std::stable_sort(
                placed.begin() + static_cast<long>(start), placed.begin() + static_cast<long>(end),
                [](const Placed& a, const Placed& b) { return a.frame.left() < b.frame.left(); });
            for (std::size_t i = start; i < end; ++i)
                order.push_back(placed[i].widget);
            start = end;
        }
    }
    return order;
}

bool focusNextInLayout(const std::vector<QWidget*>& blocks, bool next) {
    QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return false;
    const std::vector<QWidget*> order = layoutTabOrder(blocks);
    if (order.empty())
        return false;
    auto at = std::find(order.begin(), order.end(), focused);
    if (at == order.end()) {
        // A part of a compound control (a table's editor, a field's button): its owner counts.
        at = std::find_if(order.begin(), order.end(),
                          [focused](QWidget* w) { return w->isAncestorOf(focused); });
        if (at == order.end())
            return false;
    }
    const auto index = at - order.begin();
    const auto count = static_cast<long>(order.size());
    QWidget* target = order[static_cast<std::size_t>((index + (next ? 1 : count - 1)) % count)];
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

} // namespace tardigon
