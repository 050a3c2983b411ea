#pragma once

// The system symbols the windows use, drawn by the project as SVG (resources/symbols/<name>.svg,
// compiled in under ":/symbols/"). A drawing is black where the symbol has ink and white where
// ink is cut out of a filled shape (the tick in a filled circle); both are tinted when drawn.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QString>

namespace tardigon {

// Whether a drawing of `name` exists.
bool hasSymbol(const QString& name);

// The symbol `name` at `pointSize` (its square side in logical pixels is the point size × 1.2,
// rounded up) and `weight` (heavier weights draw thicker lines), in `tint`, for a device pixel
// ratio `scale`. An unknown name gives a null (empty) image.
QImage symbolImage(const QString& name, double pointSize, QFont::Weight weight, const QColor& tint,
                   qreal scale = 1.0);

// `image` with every pixel's colour replaced by `tint`: ink keeps its coverage, white cut-outs
// become transparent, and the tint's own alpha applies on top.
QImage tintedImage(const QImage& image, const QColor& tint);

// An icon of the symbol for buttons and menu items, in `tint` when enabled and at lowered
// opacity when disabled. Null for an unknown name.
QIcon symbolIcon(const QString& name, double pointSize, QFont::Weight weight, const QColor& tint);

} // namespace tardigon
