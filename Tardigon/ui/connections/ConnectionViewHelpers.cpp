#include "ui/connections/ConnectionViewHelpers.h"

#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"

#include <QWidget>

namespace tardigon {

QFont activityCellFont() {
    return Theme::systemFont(12);
}

QString qText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void place(QWidget* widget, const Rect& rect) {
    widget->setGeometry(toQRectF(rect).toRect());
}

} // namespace tardigon
