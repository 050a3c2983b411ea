#pragma once

// Data (rule names, hosts, paths, app names, preset names, bodies) is shown as the characters it
// holds: never as markup, never with a mnemonic. Every window puts such text on screen through
// these helpers.

#include <QMessageBox>
#include <QString>
#include <QWidget>

class QAbstractButton;
class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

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
// A command the user is asked to run by hand in a terminal: a read-only field of one line that
// scrolls rather than wrapping, and a Copy button beside it that puts exactly the command on the
// clipboard. The keys that reach the field find the whole command selected, so Ctrl+C copies it.
class CommandField : public QWidget {
public:
    explicit CommandField(const QString& command = {}, QWidget* parent = nullptr);

    QString command() const;
    void setCommand(const QString& command);
    QLineEdit* field() const { return field_; }
    QPushButton* copyButton() const { return copy_; }

    // The field's height and the button's, whichever is taller.
    int rowHeight() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void selectWhole();

    QLineEdit* field_;
    QPushButton* copy_;
};

// Where the keys are when a box with a command opens: on the command, whole, where the command is
// what the box offers (a failure's command to run by hand); on the box's own answer where it asks
// a question and the command is only there to read.
enum class CommandFocus { field, answer };

// Puts `command` under the box's informative text in a CommandField, which holds the focus with
// the whole command selected when the box opens (CommandFocus::field). Called once the box's texts
// and buttons are set.
void addCommandField(QMessageBox* box, const QString& command,
                     CommandFocus focus = CommandFocus::field);

} // namespace tardigon
