#pragma once

// Small helpers the connection list and the connection details pane share.

#include <QFont>
#include <QString>

#include <string_view>

#include "viewmodels/common/ViewGeometry.h"

class QWidget;

namespace tardigon {

// The 12-pixel system font of every cell.
QFont activityCellFont();
QString qText(std::string_view text);
// Gives `widget` the frame `rect`, in its parent's coordinates.
void place(QWidget* widget, const Rect& rect);

} // namespace tardigon
