#pragma once

// A body as monospaced text that scrolls sideways instead of wrapping, with a find bar. The
// actions "showFindBar" and "findNext" live here so that the main menu's "Find in Body…" and
// "Find Next" reach it while it has the focus.

#include "viewmodels/common/SemanticColor.h"

#include <QPlainTextEdit>
#include <QWidget>

#include <vector>

class QAction;
class QLineEdit;
class QSyntaxHighlighter;

namespace tardigon {

class ElidedLabel;

struct TextColorRun {
    int start = 0; // UTF-16 units
    int length = 0;
    SemanticColor color = SemanticColor::label;
};

class BodyTextView : public QWidget {
    Q_OBJECT
public:
    explicit BodyTextView(QWidget* parent = nullptr);

    // Replaces the text (label colour, runs coloured on top) and scrolls to the beginning.
    void setText(const QString& text, std::vector<TextColorRun> runs = {});
    QString text() const;
    QPlainTextEdit* editor() const { return editor_; }
    QAction* showFindBarAction() const { return showFindBar_; }
    QAction* findNextAction() const { return findNext_; }
    QLineEdit* findField() const { return findField_; }
    bool isFindBarVisible() const;

    // Selects the next match of the find field's text after the selection, wrapping around.
    bool findNext();

protected:
    // Escape in the find bar closes the bar, not the pane the body is shown in.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void setFindBarVisible(bool visible);
    void findIncrementally();
    QPlainTextEdit* editor_;
    QWidget* findBar_;
    QLineEdit* findField_;
    ElidedLabel* findStatus_;
    QAction* showFindBar_;
    QAction* findNext_;
    QSyntaxHighlighter* highlighter_;
};

} // namespace tardigon
