#pragma once

// The application's widget style: the platform's, with one mend for dark mode.

namespace tardigon {

// Wraps the application's Fusion style so that unchecked check boxes and radio buttons keep a
// visible outline on a dark window (Fusion derives the outline from the window colour, which
// leaves it nearly invisible there). Other styles are left as they are. Needs the QApplication.
void installApplicationStyle();

} // namespace tardigon
