#include "viewmodels/common/ViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace tardigon {

Rect clampedInset(const Rect& r, double dx, double dy) {
    Rect out;
    out.x = r.x + std::min(r.width * 0.5, dx);
    out.y = r.y + std::min(r.height * 0.5, dy);
    double width = r.width - 2 * dx;
    double height = r.height - 2 * dy;
    // Written so that NaN also ends up as 0.
    out.width = width > 0 ? width : 0;
    out.height = height > 0 ? height : 0;
    return out;
}

SectionBoxGeometry sectionBoxGeometry(const Rect& bounds, const std::vector<double>& dividers) {
    SectionBoxGeometry g;
    g.body = {bounds.x + 0.5, bounds.y + 0.5, bounds.width - 1, bounds.height - 1};
    for (double y : dividers)
        g.dividerLines.push_back({SectionBoxGeometry::dividerInset, y,
                                  bounds.width - 2 * SectionBoxGeometry::dividerInset, 1});
    return g;
}

StatusPillGeometry statusPillGeometry(const Rect& bounds) {
    StatusPillGeometry g;
    g.cornerRadius = bounds.height / 2;
    g.dot = {10, bounds.midY() - 4, 8, 8};
    g.label = {22, (bounds.height - StatusPillGeometry::labelHeight) / 2, bounds.width - 30,
               StatusPillGeometry::labelHeight};
    return g;
}

double statusPillWidth(double textWidth) {
    return std::ceil(textWidth) + 34;
}

} // namespace tardigon
