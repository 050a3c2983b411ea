#include "ui/common/MenuRebuild.h"

#include "ui/common/Accessibility.h"

#include <QAccessible>
#include <QAction>
#include <QMenu>
#include <QVariant>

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

void rebuildMenu(QMenu* menu, const std::function<void()>& fill) {
    const MenuPlace place = MenuPlace::of(menu);
    const QList<QAction*> old = menu->actions();
    fill();
    removeMenuActionsLater(menu, old);
    place.restore(menu);
}

namespace {

constexpr char identityProperty[] = "tardigonMenuItemIdentity";

// The menu whose focus reports go nowhere for a moment, and the handler below this one's.
QObject* quietMenu = nullptr;
QAccessible::UpdateHandler belowQuiet = nullptr;

void dropQuietMenusFocus(QAccessibleEvent* event) {
    if (event->type() == QAccessible::Focus && event->object() == quietMenu)
        return;
    if (belowQuiet) {
        belowQuiet(event);
        return;
    }
    // No handler below this one: the platform's bridge, which Qt reaches when none is installed.
    const QAccessible::UpdateHandler top = QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(top);
}

// Highlights `item` in `menu` without a report: the item of the same identity was highlighted
// before the rebuild, and a reader already heard it; a report now would read it again though
// no key was pressed.
void highlightQuietly(QMenu* menu, QAction* item) {
    quietMenu = menu;
    belowQuiet = QAccessible::installUpdateHandler(&dropQuietMenusFocus);
    menu->setActiveAction(item);
    QAccessible::installUpdateHandler(belowQuiet);
    belowQuiet = nullptr;
    quietMenu = nullptr;
}

QAction* itemWithIdentity(QMenu* menu, const QString& identity) {
    for (QAction* action : menu->actions())
        if (!action->isSeparator() && action->isVisible() && action->isEnabled() &&
            menuItemIdentity(action) == identity)
            return action;
    return nullptr;
}

} // namespace

void setMenuItemIdentity(QAction* action, const QString& identity) {
    action->setProperty(identityProperty, identity);
}

QString menuItemIdentity(const QAction* action) {
    const QVariant set = action->property(identityProperty);
    if (set.isValid())
        return set.toString();
    return withoutMnemonics(action->text());
}

MenuPlace MenuPlace::of(QMenu* menu) {
    MenuPlace place;
    for (QMenu* level = menu; level && level->isVisible();) {
        QAction* active = level->activeAction();
        if (!active)
            break;
        QMenu* sub = active->menu();
        const bool open = sub && sub->isVisible();
        place.levels_.push_back({menuItemIdentity(active), open, level, open ? sub : nullptr});
        level = open ? sub : nullptr;
    }
    return place;
}

void MenuPlace::restore(QMenu* menu) const {
    if (levels_.isEmpty() || !menu || !menu->isVisible())
        return;
    // Submenus whose items went away close first, the deepest first, so that the keys are back in
    // the menu above them before its new item is highlighted.
    for (auto level = levels_.crbegin(); level != levels_.crend(); ++level)
        if (level->submenu && level->submenu->isVisible() && level->menu &&
            !level->menu->actions().contains(level->submenu->menuAction()))
            level->submenu->hide();
    QMenu* current = menu;
    for (const Level& level : levels_) {
        QAction* item = itemWithIdentity(current, level.identity);
        if (!item)
            return;
        // Highlighting an item opens its submenu: one that was closed stays closed.
        const bool wasShown = item->menu() && item->menu()->isVisible();
        if (current->activeAction() != item)
            highlightQuietly(current, item);
        QMenu* sub = item->menu();
        if (!level.open) {
            if (sub && sub->isVisible() && !wasShown)
                sub->hide();
            return;
        }
        if (!sub || !sub->isVisible())
            return;
        current = sub;
    }
}

} // namespace tardigon
