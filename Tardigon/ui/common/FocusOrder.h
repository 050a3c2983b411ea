#pragma once

// Tab order that follows what the user sees rather than the order in which widgets were made:
// block by block (a bar, a sidebar, a pane), and within a block row by row, left to right.

#include <QWidget>

class QAction;
class QLineEdit;

#include <vector>

namespace tardigon {

// The widgets Tab visits inside `blocks`, in that order: each block's shown, enabled controls
// that take the focus with Tab, sorted into rows by their place on screen.
std::vector<QWidget*> layoutTabOrder(const std::vector<QWidget*>& blocks);

// Moves the focus from the widget that has it to the next (or previous) one of
// `layoutTabOrder(blocks)`, wrapping around. False, and nothing moves, when the focus is not in
// one of the blocks.
bool focusNextInLayout(const std::vector<QWidget*>& blocks, bool next);

// Draws a ring in the accent colour around `target` while it has the keyboard focus: a table
// drawn without a frame shows nothing of it otherwise.
void attachFocusRing(QWidget* target);

// Makes the button that `field` shows for `action` (a search field's filter menu) a Tab stop
// named by the action's text, with the ring: Qt leaves such a button to the mouse.
void makeFieldActionTabStop(QLineEdit* field, QAction* action);

} // namespace tardigon
