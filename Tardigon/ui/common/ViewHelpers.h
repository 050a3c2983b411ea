#pragma once

// Small helpers every window shares: rectangle conversions, the inset that never turns
// negative, the fills of section boxes and preset tiles, and the height of wrapping labels.

#include "viewmodels/common/ViewGeometry.h"

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>

class QLabel;

namespace tardigon {

inline Rect toRect(const QRectF& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}
inline QRectF toQRectF(const Rect& r) {
    return QRectF(r.x, r.y, r.width, r.height);
}

// `r` inset by dx and dy; the origin moves by at most half the size and the size never turns
// negative.
inline QRectF clampedInset(const QRectF& r, double dx, double dy) {
    return toQRectF(clampedInset(toRect(r), dx, dy));
}

// The body of every section box: white in light mode, a faint white veil in dark mode.
QColor sectionFill();
// The body of a preset tile at rest: a faint black veil in light mode, a faint white one in dark.
QColor tileFill();

// The height a wrapping label needs at `width`, rounded up to a whole pixel; one line's 16 when
// there is no text or no width to wrap in.
double wrappedHeight(const QLabel* label, double width);

// The icon of the installed application `identifier` (its desktop entry's icon), else the generic
// application icon; never a null icon.
QIcon appIcon(const QString& identifier);

} // namespace tardigon
