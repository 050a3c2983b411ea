#pragma once

// The application's widget style: the platform's, with one mend for dark mode, and the keys that
// press a focused button.

namespace tardigon {

// Wraps the application's Fusion style so that unchecked check boxes and radio buttons keep a
// visible outline on a dark window (Fusion derives the outline from the window colour, which
// leaves it nearly invisible there). Other styles are left as they are. Under any style, Return
// and Enter press the focused button as Space does (check boxes and radio buttons aside). Needs
// the QApplication.
void installApplicationStyle();

} // namespace tardigon
