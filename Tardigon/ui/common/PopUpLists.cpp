#include "ui/common/PopUpLists.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QWidget>

namespace tardigon {

namespace {

const QString filterName = QStringLiteral("tardigon-list-escape");

class ListEscape : public QObject {
public:
    explicit ListEscape(QComboBox* box) : QObject(box), box_(box) { setObjectName(filterName); }

protected:
    // Both the shortcut offer and the key itself are kept: the offer accepted, the key comes to
    // the list, which closes on it while it still has the keys.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (!key->matches(QKeySequence::Cancel))
            return false;
        key->accept();
        if (event->type() == QEvent::KeyPress && box_->view()->isVisible())
            box_->hidePopup();
        return true;
    }

private:
    QComboBox* box_;
};

} // namespace

void closeOnlyTheListOnEscape(QComboBox* box) {
    if (!box || box->findChild<QObject*>(filterName, Qt::FindDirectChildrenOnly))
        return;
    // view() makes the list's frame, which filters the list's keys itself; a filter installed
    // later sees them first.
    box->view()->installEventFilter(new ListEscape(box));
}

void closeOnlyTheListsOnEscape(QWidget* pane) {
    if (!pane)
        return;
    for (QComboBox* box : pane->findChildren<QComboBox*>())
        closeOnlyTheListOnEscape(box);
}

} // namespace tardigon
