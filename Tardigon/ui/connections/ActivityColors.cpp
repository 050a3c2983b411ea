#include "ui/connections/ActivityColors.h"

namespace tardigon {

SemanticColor semanticRole(TextColor color) {
    switch (color) {
    case TextColor::label:
        return SemanticColor::label;
    case TextColor::secondaryLabel:
        return SemanticColor::secondaryLabel;
    case TextColor::green:
        return SemanticColor::systemGreen;
    case TextColor::orange:
        return SemanticColor::systemOrange;
    case TextColor::red:
        return SemanticColor::systemRed;
    case TextColor::purple:
        return SemanticColor::systemPurple;
    case TextColor::teal:
        return SemanticColor::systemTeal;
    case TextColor::gray:
        return SemanticColor::systemGray;
    }
    return SemanticColor::label;
}

QColor activityColor(TextColor color) {
    return Theme::shared().color(semanticRole(color));
}

QFont activityCellFont() {
    return Theme::systemFont(12);
}

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace tardigon
