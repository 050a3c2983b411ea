#include "viewmodels/mainwindow/EmptyStateLayout.h"

#include <algorithm>

namespace tardigon {

StepStyle stepStyle(StepState state) {
    switch (state) {
    case StepState::done:
        return {false, false, false, true};
    case StepState::current:
        return {true, false, false, true};
    case StepState::upcoming:
        return {false, true, true, false};
    case StepState::blocked:
        return {true, false, false, true};
    }
    return {};
}

BadgeLook badgeLook(StepState state) {
    using C = BadgeLook::Circle;
    using M = BadgeLook::Mark;
    switch (state) {
    case StepState::done:
        return {C::filledGreen, M::check, true};
    case StepState::current:
        return {C::filledAccent, M::number, true};
    case StepState::upcoming:
        return {C::outlinedTertiary, M::number, false};
    case StepState::blocked:
        return {C::filledOrange, M::exclamation, true};
    }
    return {C::outlinedTertiary, M::number, false};
}

std::vector<Point> badgeCheckMark(double side) {
    const double s = side / 22;
    return {{6.5 * s, 11.5 * s}, {9.5 * s, 14.5 * s}, {15.5 * s, 8 * s}};
}

double stepRowHeight(double detailHeight, double tallestButton) {
    double h = detailHeight + 21;
    if (tallestButton > 0)
        h += tallestButton + 10;
    return std::max(22.0, h);
}

StepRowGeometry stepRowGeometry(double width, double detailHeight,
                                const std::vector<Rect>& buttonSizes) {
    using M = StepRowMetrics;
    const double t = width - M::textX;
    StepRowGeometry g;
    g.badge = {0, -2, M::badgeSide, M::badgeSide};
    g.title = {M::textX, 0, t, M::titleHeight};
    g.detail = {M::textX, M::detailY, t, detailHeight};
    double x = M::firstButtonX;
    for (const Rect& size : buttonSizes) {
        g.buttons.push_back({x, g.detail.maxY() + M::buttonGap, size.width, size.height});
        x += size.width + M::buttonSpacing;
    }
    return g;
}

double emptyStateContentWidth(double width) {
    return std::min(width - 64, 520.0);
}

EmptyStateGeometry emptyStateGeometry(const Rect& bounds, double messageHeight,
                                      const std::vector<double>& rowHeights) {
    EmptyStateGeometry g;
    const double c = emptyStateContentWidth(bounds.width);
    const double x = (bounds.width - c) / 2;
    double b = 14;
    if (!rowHeights.empty()) {
        double y = 14;
        for (std::size_t i = 0; i < rowHeights.size(); ++i) {
            if (i > 0) {
                g.dividers.push_back(y);
                y += 15;
            }
            g.rows.push_back({14, y, c - 28, rowHeights[i]});
            y += rowHeights[i] + 14;
        }
        b = y;
    }
    const double blockHeight = 96 + messageHeight + 24 + b;
    const double top = std::max(24.0, (bounds.height - blockHeight) / 2 - 20);
    g.icon = {bounds.width / 2 - 30, top, 60, 48};
    g.title = {x, top + 62, c, 26};
    g.message = {x, top + 96, c, messageHeight};
    g.stepsBox = {x, top + 96 + messageHeight + 24, c, b};
    return g;
}

} // namespace tardigon
