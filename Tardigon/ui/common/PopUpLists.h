#pragma once

// The list of a pop-up button opens over a window that closes on Escape too (a popover, an
// alert): one Escape closes only the list. Qt closes the list on the Escape offered to it as a
// shortcut, and the key itself then goes to the window under it, which has the keys again and
// closes as well; always so when a screen reader's bridge holds the key back and delivers it late,
// to the window that has the keys by then. A completion's list closes on the key itself and
// keeps it.

class QComboBox;
class QWidget;

namespace tardigon {

// The open list of `box` takes the Escape pressed in it as a key and closes on it, so the key
// goes no further. Idempotent.
void closeOnlyTheListOnEscape(QComboBox* box);

// The same for every pop-up button inside `pane`, as it holds them now.
void closeOnlyTheListsOnEscape(QWidget* pane);

} // namespace tardigon
