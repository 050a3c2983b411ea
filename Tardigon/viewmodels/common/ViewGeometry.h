#pragma once

// Rectangles of the flipped view coordinates every window uses (origin top left, y downwards),
// and the fixed metrics of the shared views, so that layouts can be computed and tested without
// widgets.

#include <string_view>
#include <vector>

namespace tardigon {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
    bool operator==(const Rect&) const = default;
};

// `r` inset by dx and dy. The origin moves by at most half the size, and the size never turns
// negative; the size shrinks by the full inset even where the origin's move was capped.
Rect clampedInset(const Rect& r, double dx, double dy);

// The section box: a rounded body drawn half a pixel inside the bounds, and one full-width line
// per divider position.
struct SectionBoxGeometry {
    static constexpr double cornerRadius = 10;
    static constexpr double dividerInset = 14;
    Rect body;
    std::vector<Rect> dividerLines;
};
SectionBoxGeometry sectionBoxGeometry(const Rect& bounds, const std::vector<double>& dividers);

// The status pill: a capsule over the bounds, a dot at the left and the label after it.
struct StatusPillGeometry {
    static constexpr double height = 24;
    static constexpr double labelHeight = 16;
    static constexpr double fontSize = 12;
    static constexpr double fillAlpha = 0.14;
    double cornerRadius = 0;
    Rect dot;
    Rect label;
};
StatusPillGeometry statusPillGeometry(const Rect& bounds);
// The pill's natural width for a text measured `textWidth` wide.
double statusPillWidth(double textWidth);

} // namespace tardigon
