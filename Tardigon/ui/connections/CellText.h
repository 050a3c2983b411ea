#pragma once

// The cell font of the connection list and text conversion shared by its views.

#include <QFont>
#include <QString>

#include <string_view>

namespace tardigon {

// The 12-pixel system font of every cell.
QFont activityCellFont();
QString qText(std::string_view text);

} // namespace tardigon
