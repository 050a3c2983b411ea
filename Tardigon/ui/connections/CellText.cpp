#include "ui/connections/CellText.h"

#include "ui/common/Theme.h"

namespace tardigon {

QFont activityCellFont() {
    return Theme::systemFont(12);
}

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace tardigon
