#include "ui/common/Theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPalette>

#include <cmath>

namespace tardigon {

namespace {

QColor grey(int level, double alpha) {
    QColor c(level, level, level);
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// The system colours, one row each: the light and the dark appearance.
struct SystemColor {
    SemanticColor role;
    QRgb light;
    QRgb dark;
};
constexpr SystemColor systemColors[] = {
    {SemanticColor::systemRed, qRgb(255, 59, 48), qRgb(255, 69, 58)},
    {SemanticColor::systemOrange, qRgb(255, 149, 0), qRgb(255, 159, 10)},
    {SemanticColor::systemYellow, qRgb(255, 204, 0), qRgb(255, 214, 10)},
    {SemanticColor::systemGreen, qRgb(40, 205, 65), qRgb(50, 215, 75)},
    {SemanticColor::systemBlue, qRgb(0, 122, 255), qRgb(10, 132, 255)},
    {SemanticColor::systemPurple, qRgb(175, 82, 222), qRgb(191, 90, 242)},
    {SemanticColor::systemGray, qRgb(142, 142, 147), qRgb(152, 152, 157)},
    {SemanticColor::systemCyan, qRgb(50, 173, 230), qRgb(100, 210, 255)},
    {SemanticColor::systemTeal, qRgb(48, 176, 199), qRgb(64, 200, 224)},
};

QColor systemColor(SemanticColor role, bool dark) {
    for (const auto& entry : systemColors)
        if (entry.role == role)
            return QColor(dark ? entry.dark : entry.light);
    return {};
}

// `font` at a whole pixel size of at least 1 and the given weight.
QFont sized(QFont font, double pixels, QFont::Weight weight) {
    long rounded = std::lround(pixels);
    font.setPixelSize(rounded < 1 ? 1 : static_cast<int>(rounded));
    font.setWeight(weight);
    return font;
}

} // namespace

bool isDarkPalette(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::Window).lightness() < 128;
}

QColor semanticColor(SemanticColor role, bool dark, const QPalette& palette) {
    const int ink = dark ? 255 : 0;
    switch (role) {
    case SemanticColor::label:
        return grey(ink, 0.85);
    case SemanticColor::secondaryLabel:
        return grey(ink, dark ? 0.55 : 0.5);
    case SemanticColor::tertiaryLabel:
        return grey(ink, dark ? 0.25 : 0.26);
    case SemanticColor::quaternaryLabel:
        return grey(ink, dark ? 0.1 : 0.1);
    case SemanticColor::separator:
        return grey(ink, dark ? 0.1 : 0.1);
    case SemanticColor::accent:
        return palette.color(QPalette::Active, QPalette::Highlight);
    case SemanticColor::alternateSelectedControlText:
        return QColor(Qt::white);
    case SemanticColor::windowBackground:
        return palette.color(QPalette::Active, QPalette::Window);
    case SemanticColor::controlBackground:
        return palette.color(QPalette::Active, QPalette::Base);
    case SemanticColor::systemRed:
    case SemanticColor::systemOrange:
    case SemanticColor::systemYellow:
    case SemanticColor::systemGreen:
    case SemanticColor::systemBlue:
    case SemanticColor::systemPurple:
    case SemanticColor::systemGray:
    case SemanticColor::systemCyan:
    case SemanticColor::systemTeal:
        return systemColor(role, dark);
    case SemanticColor::sectionFill:
        return dark ? grey(255, 0.05) : grey(255, 1.0);
    case SemanticColor::tileFill:
        return dark ? grey(255, 0.06) : grey(0, 0.035);
    }
    return {};
}

Theme& Theme::shared() {
    static Theme* theme = new Theme;
    return *theme;
}

Theme::Theme() {
    dark_ = isDarkPalette(QGuiApplication::palette());
    qApp->installEventFilter(this);
}

bool Theme::isDark() const {
    return isDarkPalette(QGuiApplication::palette());
}

QColor Theme::color(SemanticColor role) const {
    return semanticColor(role, isDark(), QGuiApplication::palette());
}

QColor Theme::color(SemanticColor role, double alpha) const {
    QColor c = color(role);
    c.setAlphaF(static_cast<float>(c.alphaF() * alpha));
    return c;
}

QFont Theme::systemFont(double pixels, QFont::Weight weight) {
    return sized(QApplication::font(), pixels, weight);
}

namespace {

bool hasEqualAdvances(const QFont& font) {
    QFontMetricsF metrics(font);
    return std::abs(metrics.horizontalAdvance(QLatin1Char('i')) -
                    metrics.horizontalAdvance(QLatin1Char('W'))) < 0.01;
}

} // namespace

QFont Theme::fixedWidthFont(const QFont& font) {
    if (hasEqualAdvances(font))
        return font;
    QFont fallback = font;
    fallback.setFamilies({QStringLiteral("monospace")});
    fallback.setStyleHint(QFont::TypeWriter);
    fallback.setFixedPitch(true);
    if (hasEqualAdvances(fallback))
        return fallback;
    for (const QString& family : QFontDatabase::families()) {
        fallback.setFamilies({family});
        if (QFontDatabase::isFixedPitch(family) && hasEqualAdvances(fallback))
            return fallback;
    }
    return font; // no monospace family on the system: the best there is
}

QFont Theme::monospacedFont(double pixels, QFont::Weight weight) {
    // Chosen once per system fixed font: the font is asked for on every cell's paint.
    static QString systemKey;
    static QFont chosen;
    QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (system.key() != systemKey) {
        systemKey = system.key();
        chosen = fixedWidthFont(system);
    }
    return sized(chosen, pixels, weight);
}

bool Theme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        bool dark = isDarkPalette(QGuiApplication::palette());
        if (dark != dark_) {
            dark_ = dark;
            emit appearanceChanged(dark);
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tardigon
