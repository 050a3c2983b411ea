#pragma once

namespace tardigon {

// Tells assistive technology what the main window's hand-drawn controls are: the strip buttons
// are menu buttons that can be pressed, the relaunch spinner is a busy indicator. Idempotent.
void installMainWindowAccessibility();

} // namespace tardigon
