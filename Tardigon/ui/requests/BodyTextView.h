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
    // Qt lays out a line whole, and one line of half a megabyte (minified HTML, a token) held the
    // main thread for a tenth of a second when shown and again when scrolled. A line longer than
    // this many UTF-16 units is shown in pieces of this length, one under the other; copying,
    // finding and colouring work on the text as given, so the pieces never show up in what the
    // user takes away.
    static constexpr int longLineLimit = 1024;
    // Qt spends some microseconds on each line it takes in, so a text of many short lines
    // (pretty JSON: one per member) held the window for half a second. The editor takes this
    // many lines at once; the rest follows a slice per turn of the event loop.
    static constexpr int linesPerSlice = 2000;

    explicit BodyTextView(QWidget* parent = nullptr);

    // Replaces the text (label colour, runs coloured on top) and scrolls to the beginning. Line
    // ends are line feeds, as in the editor's own plain text.
    void setText(const QString& text, std::vector<TextColorRun> runs = {});
    // The text as given, line ends as line feeds, without the pieces' breaks.
    QString text() const;
    // Where the editor shows the character at a position of text(), and back.
    int shownPosition(int textPosition) const;
    int textPosition(int shownPosition) const;
    // Whether the editor holds all of the text yet.
    bool isLoaded() const { return loaded_ >= shown_.size(); }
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
    QString text_;
    // The breaks between pieces of long lines: where each piece after a break starts in text_,
    // and where its break stands in the editor; ascending, index for index.
    std::vector<int> textBreaks_;
    std::vector<int> shownBreaks_;
    // What the editor shows in the end, and how much of it it holds.
    QString shown_;
    qsizetype loaded_ = 0;
    void loadSlice();
};

} // namespace tardigon
