#pragma once

// The application's colours and fonts in one place. Colours are semantic (what a thing is, not
// which RGB it has) and follow light or dark mode; fonts are set in pixels, one point of the
// designs being one logical pixel.

#include <QColor>
#include <QFont>
#include <QObject>

#include "viewmodels/common/SemanticColor.h"

class QPalette;

namespace tardigon {

// Dark mode: the window colour's lightness is below 128.
bool isDarkPalette(const QPalette& palette);

// The colour for `role` in light or dark mode; `accent`, `windowBackground` and
// `controlBackground` come from `palette`.
QColor semanticColor(SemanticColor role, bool dark, const QPalette& palette);

class Theme : public QObject {
    Q_OBJECT
public:
    // The one instance, watching the application's palette. Needs the QApplication.
    static Theme& shared();

    // Whether the application's palette is dark now.
    bool isDark() const;
    // The colour for `role` in the current mode.
    QColor color(SemanticColor role) const;
    // `color(role)` with its alpha multiplied by `alpha`.
    QColor color(SemanticColor role, double alpha) const;

    // The system (application) font at `pixels` pixels and `weight`.
    static QFont systemFont(double pixels, QFont::Weight weight = QFont::Normal);
    // The system's fixed-width font at `pixels` pixels and `weight`; a monospace family instead
    // when the system's fixed font is in fact proportional.
    static QFont monospacedFont(double pixels, QFont::Weight weight = QFont::Normal);
    // `font` when narrow and wide glyphs take the same advance in it, else a monospace family's
    // font of the same size. Fontconfig records no spacing for some fixed fonts (Noto Sans Mono),
    // so QFontInfo::fixedPitch() is no test either way.
    static QFont fixedWidthFont(const QFont& font);

signals:
    // The application's palette switched between light and dark.
    void appearanceChanged(bool dark);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Theme();
    bool dark_ = false;
};

} // namespace tardigon
