#pragma once

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>

class QAction;
class QMenu;

namespace tardigon {

// Takes `actions` out of `menu` at once and deletes them (a submenu's action with its submenu)
// once control is back in the event loop, where QMenu::clear() deletes them on the spot. A menu
// is rebuilt on changes that one of its own items may have made, from inside that item's trigger,
// and a screen reader's questions about the items of a menu that has just closed reach the
// accessibility bridge later, through posted events. A submenu's action dies only with its
// submenu: a menu keeps a plain pointer to its own action, which Qt's accessibility follows.
// Actions owned elsewhere than `menu` (or a submenu not its child) are only taken out.
void removeMenuActionsLater(QMenu* menu, const QList<QAction*>& actions);

// removeMenuActionsLater() for every action of `menu`.
void clearMenuLater(QMenu* menu);

// Rebuilds `menu`: `fill` adds the new items at its end, then the old ones are taken out
// (removeMenuActionsLater) and the keys of an open menu put back on the same items (MenuPlace).
// New before old: an open menu emptied on the way shrinks to nothing, and once the window system
// has answered that, it drops its highlight (the next arrow starts over at the top).
void rebuildMenu(QMenu* menu, const std::function<void()>& fill);

// What an item stands for across rebuilds of its menu: `identity` where set, else its title as
// read (without mnemonic markers). Set one where the title can change while the item stays.
void setMenuItemIdentity(QAction* action, const QString& identity);
QString menuItemIdentity(const QAction* action);

// Where the keys are in an open menu: its highlighted item and, down the submenus open from it,
// theirs. Taken before a rebuild and put back on the new items with the same identity after it,
// so the next arrow goes on from there and a reader is told where the keys are (the menu reports
// the highlighted item); a submenu open before is opened again where its item still exists.
// Where an item is gone, the keys stay on the menu above it, with nothing highlighted.
class MenuPlace {
public:
    static MenuPlace of(QMenu* menu);
    void restore(QMenu* menu) const;

private:
    struct Level {
        QString identity;
        bool open = false;
        QPointer<QMenu> menu;    // the menu the item was in
        QPointer<QMenu> submenu; // the item's submenu, when it was open
    };
    QList<Level> levels_;
};

} // namespace tardigon
