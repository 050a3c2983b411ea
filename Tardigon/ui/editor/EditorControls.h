#pragma once

// Small pieces the editor windows share: text colours that follow light and dark mode, labels
// and fields in the editors' fonts.

#include "ui/common/Theme.h"

#include <QString>

class QLabel;
class QLineEdit;
class QWidget;

namespace tardigon {

class ElidedLabel;

// Shows the text of `widget` (a label or a field) in `role`, now and after every switch between
// light and dark mode.
void setTextRole(QWidget* widget, SemanticColor role);
// The role set last with setTextRole, if any.
std::optional<SemanticColor> textRole(const QWidget* widget);

// A plain-text label that wraps, at `pixels` in `role`.
QLabel* wrappingLabel(const QString& text, double pixels, SemanticColor role, QWidget* parent);
// A one-line label cut at the end, at `pixels` and `weight` in `role`.
ElidedLabel* lineLabel(const QString& text, double pixels, QFont::Weight weight, SemanticColor role,
                       QWidget* parent);
// A number field: right-aligned text.
QLineEdit* numberField(QWidget* parent);

// Where sheets of `view` open: the application's main window when one is shown, else the
// window holding `view`; null when neither is there.
QWidget* windowForSheets(QWidget* view);

// Asks `view` and the views above it (two levels) for a new layout, so that a popover holding
// it can follow a change of its height.
void setNeedsLayoutUpwards(QWidget* view);

} // namespace tardigon
