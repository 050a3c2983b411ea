#pragma once

#include <QString>

class QLineEdit;
class QWidget;

namespace tardigon {

// What assistive technology needs of every window, installed once for the application:
// - the plain windows (the request inspector, the guide, the welcome window) have the window
//   role: Qt exposes a bare QWidget window as a filler, which screen readers skip. Dialogs and
//   main windows keep Qt's own roles.
// - a widget's tooltip reaches screen readers as its description in plain text: tooltips are
//   markup (so that outside text shows literally), and Qt would pass the markup on. A tooltip
//   that only repeats the name is no description (it still shows on hover).
// - a scroll area that takes the keys is a document, not a filler that readers pass over.
// - a combo box is named by its accessible name (or buddy label), its current text being its
//   value: Qt on Linux names it by its text alone.
// - a checkable menu item of an exclusive action group is a radio item, not a plain menu item.
// - the clear button of a text field is named "Clear Search".
// - a tab of a tab bar is focused in its state only while the tab bar has the focus, and a
//   scroll area's viewport never is (the scroll area is).
// - descriptions are plain text, the menu items' among them.
// - a dialog's button box never says it has the focus (its default button, which it hands the
//   keys to, does).
// - letters typed on a closed pop-up pick a choice without reporting its hidden list's items,
//   and its open list is named as the pop-up is.
// - a minimized window keeps its title as its name, and lets go of the keys it had (its control
//   gets them back when it is restored).
// - Shift+F10 opens the focused control's context menu, as the Menu key does.
// - Alt with a letter never types into a text field: it runs the window's mnemonic or shortcut
//   for the key, or nothing.
// Idempotent; needs the QApplication.
void installAccessibility();

// Shows `hint` in the empty `field` as Qt shows a placeholder, without it becoming what a screen
// reader hears: Qt gives a field's placeholder as its description where it has none, so a reader
// announces an example ("curl") as if it said what the field is, or the name twice ("Find").
// An empty hint shows nothing.
void setFieldHint(QLineEdit* field, const QString& hint);
QString fieldHint(const QLineEdit* field);

// The tooltip `widget` shows on hover: its own, or one that only repeats its name, which is kept
// aside so that a reader does not hear it as the description.
QString toolTipShown(const QWidget* widget);

// A menu item's title as read aloud: without the mnemonic markers ("&Open", "R&&D").
QString withoutMnemonics(const QString& title);

// What a status symbol stands for, as a screen reader says it: "Warning" for the exclamation
// marks, "Done" for the check marks, "Error" for the crosses, else empty.
QString statusSymbolName(const QString& symbol);

} // namespace tardigon
