#pragma once

// The empty state's getting-started steps without widgets: how a step is styled by its state,
// where a step row puts its parts, and where the whole block sits in the view.

#include <vector>

#include "viewmodels/common/ViewGeometry.h"

namespace tardigon {

enum class StepState { done, current, upcoming, blocked };

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct StepStyle {
    bool semiboldTitle = false;
    bool secondaryTitle = false; // title in the secondary label colour, else the label colour
    bool tertiaryDetail = false; // detail in the tertiary label colour, else the secondary
    bool returnKey = false;      // the first button answers Return
    bool operator==(const StepStyle&) const = default;
};
StepStyle stepStyle(StepState state);

// What a badge shows inside its circle.
struct BadgeLook {
    enum class Circle { filledGreen, filledAccent, outlinedTertiary, filledOrange };
    enum class Mark { check, number, exclamation };
    Circle circle;
    Mark mark;
    bool whiteMark; // else the secondary label colour
    bool operator==(const BadgeLook&) const = default;
};
BadgeLook badgeLook(StepState state);
// The check mark's three points for a badge `side` wide, scaled from the 22-point drawing.
std::vector<Point> badgeCheckMark(double side);

struct StepRowMetrics {
    static constexpr double textX = 34;
    static constexpr double titleHeight = 18;
    static constexpr double detailY = 21;
    static constexpr double badgeSide = 22;
    static constexpr double firstButtonX = 28;
    static constexpr double buttonSpacing = 2;
    static constexpr double buttonGap = 10;
};

// A row's height for a detail `detailHeight` high (measured at the row's width − 34) and its
// tallest button (0 without buttons).
double stepRowHeight(double detailHeight, double tallestButton);

struct StepRowGeometry {
    Rect badge;
    Rect title;
    Rect detail;
    std::vector<Rect> buttons;
};
// `buttonSizes` are the buttons' fitted sizes (width, height), main button first.
StepRowGeometry stepRowGeometry(double width, double detailHeight,
                                const std::vector<Rect>& buttonSizes);

struct EmptyStateGeometry {
    Rect icon;
    Rect title;
    Rect message;
    Rect stepsBox;
    std::vector<Rect> rows;       // in the box's coordinates
    std::vector<double> dividers; // in the box's coordinates
};
// The view's bounds, the message's height at the content width, and each row's height at the
// content width − 28.
EmptyStateGeometry emptyStateGeometry(const Rect& bounds, double messageHeight,
                                      const std::vector<double>& rowHeights);
// The content width of a view `width` wide: 64 narrower than the view, at most 520.
double emptyStateContentWidth(double width);

} // namespace tardigon
