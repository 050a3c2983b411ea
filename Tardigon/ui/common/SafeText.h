#pragma once

// Data (rule names, hosts, paths, app names, preset names, bodies) is shown as the characters it
// holds: never as markup, never with a mnemonic. Every window puts such text on screen through
// these helpers.

#include <QMessageBox>
#include <QString>

class QAbstractButton;
class QAction;
class QLabel;
class QWidget;

namespace tardigon {

// Longest tooltip text in characters; longer text is cut and ends with "…".
inline constexpr qsizetype toolTipLimit = 500;

// A label that shows `text` as plain text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
// Switches `label` to plain text and shows `text`.
void setPlainText(QLabel* label, const QString& text);

// Text for QWidget::setToolTip that shows `text` literally (escaped, white space kept) and is
// capped at `toolTipLimit` characters.
QString safeToolTip(const QString& text);
void setSafeToolTip(QWidget* widget, const QString& text);

// An action or button title that shows `text` literally: every "&" doubled, so none makes a
// mnemonic.
QString safeTitle(const QString& text);
void setSafeText(QAction* action, const QString& text);
void setSafeText(QAbstractButton* button, const QString& text);

// A message box whose text and informative text are plain text.
void makePlain(QMessageBox* box);
// A message box built with plain text throughout; the caller shows it (open() or exec()).
QMessageBox* plainMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             const QString& informativeText = {},
                             QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                             QWidget* parent = nullptr);

} // namespace tardigon
