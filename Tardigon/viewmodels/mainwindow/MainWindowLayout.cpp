#include "viewmodels/mainwindow/MainWindowLayout.h"

#include <algorithm>
#include <cmath>

namespace tardigon {

double detailsPaneWidth(double contentWidth, bool showsDetailsPane) {
    if (!showsDetailsPane)
        return 0;
    double editorShare = std::max(0.48 * contentWidth, 620.0);
    double least = std::min(0.45 * contentWidth, 440.0);
    return std::max(contentWidth - editorShare, least);
}

MainWindowLayout layoutMainWindow(const MainWindowLayoutInput& in) {
    MainWindowLayout out;
    const double W = in.width;
    const double H = in.height;
    const double bar = MainWindowLayout::topBarHeight;
    const double S = in.hasRules ? MainWindowLayout::sidebarWidth : 0;
    const double L = in.hasRules ? S + 1 : 0;
    const double C = std::max(0.0, W - L);
    // Small windows would give negative sizes; they are clamped at 0.
    auto atLeastZero = [](double v) { return std::max(0.0, v); };

    out.sidebarHidden = !in.hasRules;
    out.sidebarBackground = {0, 0, S, H};
    out.tableScrollView = {0, bar, S, atLeastZero(H - 82)};
    out.bottomBarSeparator = {0, H - 30, S, 1};
    out.addButton = {10, H - 27, 24, 24};
    out.removeButton = {36, H - 27, 24, 24};
    out.sidebarSeparator = {S, 0, 1, H};

    out.statusPill = {W - 16 - in.pillWidth, (bar - in.pillHeight) / 2, in.pillWidth,
                      in.pillHeight};
    double x = out.statusPill.x - 8;
    auto placeButton = [&](const std::optional<Rect>& size) -> std::optional<Rect> {
        if (!size)
            return std::nullopt;
        x -= size->width;
        Rect frame{x, (bar - size->height) / 2, size->width, size->height};
        x = frame.x - 8;
        return frame;
    };
    out.turnOnButton = placeButton(in.turnOnButton);
    out.installButton = placeButton(in.installButton);

    out.topSeparator = {L, bar - 1, C, 1};

    const double D = detailsPaneWidth(C, in.showsDetailsPane);
    out.detailsWidth = D;
    if (in.showsDetailsPane) {
        out.detailsPane = {W - D, bar, D, atLeastZero(H - bar)};
        out.detailsSeparator = {W - D - 1, bar, 1, atLeastZero(H - bar)};
    }
    const double R = D > 0 ? D + 1 : 0;

    double editorTop = bar;
    if (in.layoutNotice) {
        // The box stays within the editor's column, so it never covers the details pane.
        double boxWidth = atLeastZero(std::min(720.0, C - R - 56));
        double labelWidth = atLeastZero(boxWidth - 54);
        double labelHeight =
            in.noticeLabelHeight ? std::ceil(in.noticeLabelHeight(labelWidth)) : 16;
        out.noticeBox = Rect{L + 28, 68, boxWidth, labelHeight + 28};
        out.noticeIcon = {14, 14, 16, 16};
        out.noticeLabel = {40, 14, labelWidth, labelHeight};
        editorTop = out.noticeBox->maxY();
    }

    out.editorScrollView = {L, editorTop, atLeastZero(C - R), atLeastZero(H - editorTop)};
    out.emptyState = {L, bar, C, atLeastZero(H - bar)};
    return out;
}

} // namespace tardigon
