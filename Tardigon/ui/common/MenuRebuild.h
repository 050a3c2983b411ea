#pragma once

#include <QList>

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

} // namespace tardigon
