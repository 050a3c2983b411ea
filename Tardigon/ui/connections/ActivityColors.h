#pragma once

// The theme colours and the cell font of the connection list and the connection details pane.

#include <QColor>
#include <QFont>
#include <QString>

#include <string_view>

#include "ui/common/Theme.h"
#include "viewmodels/connections/ActivityFormatting.h"

namespace tardigon {

SemanticColor semanticRole(TextColor color);
// The current theme's colour for `color`.
QColor activityColor(TextColor color);
// The 12-pixel system font of every cell.
QFont activityCellFont();
QString qText(std::string_view text);

} // namespace tardigon
