#pragma once

// Where the main window's content goes: the rule sidebar, the 52-point top bar with the status
// pill and the extension buttons, the notice box, the rule editor, the details pane on the right
// and the empty state. Rectangles in the content's coordinates (origin top left).

#include <functional>
#include <optional>

#include "viewmodels/common/ViewGeometry.h"

namespace tardigon {

struct MainWindowLayoutInput {
    double width = 0;
    double height = 0;
    bool hasRules = false;
    double pillWidth = 0;
    double pillHeight = 0;
    // Fitted sizes of the top-bar buttons; absent while a button is hidden.
    std::optional<Rect> turnOnButton;
    std::optional<Rect> installButton;
    // Whether the notice box is laid out (shown, and no empty state), and the height its label
    // needs for a given width.
    bool layoutNotice = false;
    std::function<double(double width)> noticeLabelHeight;
    bool showsDetailsPane = false;
};

struct MainWindowLayout {
    static constexpr double sidebarWidth = 270;
    static constexpr double topBarHeight = 52;

    bool sidebarHidden = true;
    Rect sidebarBackground;
    Rect tableScrollView;
    Rect bottomBarSeparator;
    Rect addButton;
    Rect removeButton;
    Rect sidebarSeparator;
    Rect statusPill;
    std::optional<Rect> turnOnButton;
    std::optional<Rect> installButton;
    Rect topSeparator;
    // Absent when the notice box is not laid out (its frame stays as it was).
    std::optional<Rect> noticeBox;
    Rect noticeIcon;
    Rect noticeLabel;
    double detailsWidth = 0;
    Rect detailsPane;
    Rect detailsSeparator;
    Rect editorScrollView;
    Rect emptyState;
};

// The details pane's width for a content width: what an editor of max(0.48 C, 620) leaves, but
// at least min(0.45 C, 440); 0 when the pane is not shown.
double detailsPaneWidth(double contentWidth, bool showsDetailsPane);

MainWindowLayout layoutMainWindow(const MainWindowLayoutInput& input);

} // namespace tardigon
