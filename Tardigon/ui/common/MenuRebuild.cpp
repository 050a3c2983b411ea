#include "ui/common/MenuRebuild.h"

#include <QAction>
#include <QMenu>

namespace tardigon {

void removeMenuActionsLater(QMenu* menu, const QList<QAction*>& actions) {
    for (QAction* action : actions) {
        menu->removeAction(action);
        QMenu* sub = action->menu();
        if (sub && sub->menuAction() == action) {
            if (sub->parent() == menu)
                sub->deleteLater();
        } else if (action->parent() == menu) {
            action->deleteLater();
        }
    }
}

void clearMenuLater(QMenu* menu) {
    removeMenuActionsLater(menu, menu->actions());
}

} // namespace tardigon
