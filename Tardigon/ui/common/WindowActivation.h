#pragma once

class QWidget;

namespace tardigon {

// Shows `window` (nothing when none), un-minimized, raised and active. Every "show" of a window
// goes through this: a window left minimized is lost under a window manager without a task bar.
void bringToFront(QWidget* window);

} // namespace tardigon
