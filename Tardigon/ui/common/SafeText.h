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

// Text for QWidget::setToolTip, QAction::setToolTip or a model's tooltip role that shows `text`
// literally (escaped, spaces and line breaks kept) and is capped at `toolTipLimit` characters.
// Qt guesses a tooltip's format from its text, so a tooltip that holds data is always made here.
QString safeToolTip(const QString& text);
void setSafeToolTip(QWidget* widget, const QString& text);

// An action or button title that shows `text` literally: every "&" doubled, so none makes a
// mnemonic.
QString safeTitle(const QString& text);
void setSafeText(QAction* action, const QString& text);
void setSafeText(QAbstractButton* button, const QString& text);

// Every alert's text goes through one of these two. Sets the box's text and informative text as
// plain text; the informative label is plain before it holds any text, so markup in it is never
// laid out (nor an image it names loaded).
void setPlainMessage(QMessageBox* box, const QString& text, const QString& informativeText = {});
// A message box built with plain text throughout that deletes itself when closed; the caller
// shows it (open() or show(); a box whose answer is read after exec() is made on the stack and
// filled with setPlainMessage).
QMessageBox* plainMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             const QString& informativeText = {},
                             QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                             QWidget* parent = nullptr);
// Puts `command` under the box's informative text in a read-only field of one line, which scrolls
// rather than wrapping and holds the focus with the whole command selected when the box opens, and
// a Copy button beside it that puts exactly the command on the clipboard. Called once the box's
// texts and buttons are set.
void addCommandField(QMessageBox* box, const QString& command);

} // namespace tardigon
