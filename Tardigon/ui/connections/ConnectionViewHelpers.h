#pragma once

// Small helpers the connection list and the connection details pane share.

#include <QFont>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "viewmodels/common/ViewGeometry.h"

class QToolButton;
class QWidget;

namespace tardigon {

// The 12-pixel system font of every cell.
QFont activityCellFont();
QString qText(std::string_view text);
// Gives `widget` the frame `rect`, in its parent's coordinates.
void place(QWidget* widget, const Rect& rect);

// A borderless button drawn as a link, in the link colour of the current appearance.
QToolButton* makeLinkButton(const QString& title, const QString& toolTip, QWidget* parent);
// The link that copies the preload line where no monitoring button comes before it: under a
// program's rule and in the empty Request Inspector.
QToolButton* makeProgramProbeLink(QWidget* parent);
// Copies the preload line for the probe library at `path` and says in an alert over `from`'s
// window how to use it, or, without a library, that there is nothing to copy.
void copyProbeSetting(const std::optional<std::string>& path, QWidget* from);

} // namespace tardigon
