#include "ui/requests/BodyTextView.h"
#include "ui/common/Accessibility.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/Theme.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tardigon {

namespace {

// Colours runs given in positions of the whole text, block by block as Qt lays them out.
class RunHighlighter : public QSyntaxHighlighter {
public:
    RunHighlighter(QTextDocument* document, const BodyTextView* view)
        : QSyntaxHighlighter(document), view_(view) {}
    void setRuns(std::vector<TextColorRun> runs) { runs_ = std::move(runs); }

protected:
    void highlightBlock(const QString& text) override {
        const int blockStart = view_->textPosition(currentBlock().position());
        const int blockEnd = blockStart + static_cast<int>(text.size());
        auto it = std::lower_bound(
            runs_.begin(), runs_.end(), blockStart,
            [](const TextColorRun& run, int pos) { return run.start + run.length <= pos; });
        for (; it != runs_.end() && it->start < blockEnd; ++it) {
            const int from = std::max(it->start, blockStart);
            const int to = std::min(it->start + it->length, blockEnd);
            if (to > from)
                setFormat(from - blockStart, to - from, Theme::shared().color(it->color));
        }
    }

private:
    const BodyTextView* view_;
    std::vector<TextColorRun> runs_;
};

// Copies what is selected of the text as given: a selection across the pieces of a long line
// gets no line breaks of theirs.
class BodyEditor : public QPlainTextEdit {
public:
    explicit BodyEditor(BodyTextView* view) : QPlainTextEdit(view), view_(view) {}

protected:
    QMimeData* createMimeDataFromSelection() const override {
        const QTextCursor cursor = textCursor();
        const int start = view_->textPosition(cursor.selectionStart());
        // A selection to the end while the rest is still coming takes the rest too.
        const int end =
            !view_->isLoaded() && cursor.selectionEnd() == document()->characterCount() - 1
                ? static_cast<int>(view_->text().size())
                : view_->textPosition(cursor.selectionEnd());
        auto* data = new QMimeData;
        data->setText(view_->text().mid(start, end - start));
        return data;
    }

private:
    const BodyTextView* view_;
};

// Line ends as the editor's own plain text has them: a line feed for CR LF, CR and the
// paragraph separator, each of which ends a block.
QString withLineFeeds(const QString& text) {
    if (!text.contains(u'\r') && !text.contains(QChar::ParagraphSeparator))
        return text;
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(u'\r', u'\n');
    out.replace(QChar::ParagraphSeparator, u'\n');
    return out;
}

} // namespace

BodyTextView::BodyTextView(QWidget* parent)
    : QWidget(parent), editor_(new BodyEditor(this)), findBar_(new QWidget(this)),
      findField_(new QLineEdit(findBar_)), findStatus_(new ElidedLabel(findBar_)),
      showFindBar_(new QAction(QStringLiteral("Find in Body…"), this)),
      findNext_(new QAction(QStringLiteral("Find Next"), this)),
      highlighter_(new RunHighlighter(editor_->document(), this)) {
    editor_->setReadOnly(true);
    // Slices appended to a text nobody edits need no undo.
    editor_->document()->setUndoRedoEnabled(false);
    editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(Theme::monospacedFont(12));
    editor_->document()->setDocumentMargin(10);
    editor_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    editor_->setAccessibleName(QStringLiteral("Body"));

    auto* barLayout = new QHBoxLayout(findBar_);
    barLayout->setContentsMargins(8, 4, 8, 4);
    setFieldHint(findField_, QStringLiteral("Find"));
    findField_->setAccessibleName(QStringLiteral("Find"));
    findField_->setClearButtonEnabled(true);
    findStatus_->setTextColor(SemanticColor::secondaryLabel);
    findStatus_->setFont(Theme::systemFont(11));
    auto* done = new QToolButton(findBar_);
    done->setText(QStringLiteral("Done"));
    barLayout->addWidget(findField_, 1);
    barLayout->addWidget(findStatus_);
    barLayout->addWidget(done);
    findBar_->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(findBar_);
    layout->addWidget(editor_, 1);

    // The main menu's items of these names carry the keys and send them here: a key of their own
    // would make both shortcuts ambiguous, and Qt then drops the key.
    showFindBar_->setObjectName(QStringLiteral("showFindBar"));
    findNext_->setObjectName(QStringLiteral("findNext"));
    addAction(showFindBar_);
    addAction(findNext_);
    connect(showFindBar_, &QAction::triggered, this, [this] { setFindBarVisible(true); });
    connect(findNext_, &QAction::triggered, this, [this] { findNext(); });
    connect(findField_, &QLineEdit::textEdited, this, &BodyTextView::findIncrementally);
    connect(findField_, &QLineEdit::returnPressed, this, [this] { findNext(); });
    connect(done, &QToolButton::clicked, this, [this] { setFindBarVisible(false); });
    connect(&Theme::shared(), &Theme::appearanceChanged, this,
            [this] { highlighter_->rehighlight(); });
}

void BodyTextView::setText(const QString& text, std::vector<TextColorRun> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const TextColorRun& a, const TextColorRun& b) { return a.start < b.start; });
    static_cast<RunHighlighter*>(highlighter_)->setRuns(std::move(runs));
    text_ = withLineFeeds(text);
    textBreaks_.clear();
    shownBreaks_.clear();
    QString shown;
    qsizetype copied = 0; // of text_ into shown
    for (qsizetype lineStart = 0; lineStart < text_.size();) {
        qsizetype lineEnd = text_.indexOf(u'\n', lineStart);
        if (lineEnd < 0)
            lineEnd = text_.size();
        while (lineEnd - lineStart > longLineLimit) {
            if (shown.isNull())
                shown.reserve(text_.size() + text_.size() / longLineLimit + 1);
            // Pieces end between characters, never inside a surrogate pair.
            qsizetype cut = lineStart + longLineLimit;
            if (text_.at(cut - 1).isHighSurrogate())
                --cut;
            shown.append(QStringView(text_).mid(copied, cut - copied));
            copied = cut;
            shownBreaks_.push_back(static_cast<int>(shown.size()));
            textBreaks_.push_back(static_cast<int>(cut));
            shown.append(u'\n');
            lineStart = cut;
        }
        lineStart = lineEnd + 1;
    }
    if (!textBreaks_.empty())
        shown.append(QStringView(text_).mid(copied));
    shown_ = textBreaks_.empty() ? text_ : std::move(shown);
    loaded_ = 0;
    loadSlice();
    editor_->moveCursor(QTextCursor::Start);
    editor_->ensureCursorVisible();
}

void BodyTextView::loadSlice() {
    // Up to the line feed that ends the slice's last line; the next slice begins with it.
    qsizetype end = loaded_;
    for (int lines = 0; lines < linesPerSlice && end >= 0; ++lines)
        end = shown_.indexOf(u'\n', end + (lines > 0 || loaded_ > 0 ? 1 : 0));
    if (end < 0)
        end = shown_.size();
    const QStringView slice = QStringView(shown_).mid(loaded_, end - loaded_);
    if (loaded_ == 0) {
        editor_->setPlainText(slice.toString());
    } else {
        QTextCursor cursor(editor_->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(slice.toString());
    }
    loaded_ = end;
    if (isLoaded())
        return;
    // A newer text replaces the one this slice belongs to: it stops there.
    QTimer::singleShot(0, this, [this, text = shown_] {
        if (!isLoaded() && text.isSharedWith(shown_))
            loadSlice();
    });
}

QString BodyTextView::text() const {
    return text_;
}

int BodyTextView::shownPosition(int textPosition) const {
    // Each break at or before the position stands in front of it.
    const auto before = std::upper_bound(textBreaks_.begin(), textBreaks_.end(), textPosition);
    return textPosition + static_cast<int>(before - textBreaks_.begin());
}

int BodyTextView::textPosition(int shownPosition) const {
    const auto before = std::lower_bound(shownBreaks_.begin(), shownBreaks_.end(), shownPosition);
    return shownPosition - static_cast<int>(before - shownBreaks_.begin());
}

bool BodyTextView::isFindBarVisible() const {
    return !findBar_->isHidden();
}

void BodyTextView::setFindBarVisible(bool visible) {
    findBar_->setVisible(visible);
    if (visible) {
        findField_->setFocus();
        findField_->selectAll();
    } else {
        findStatus_->clear();
        editor_->setFocus();
    }
}

void BodyTextView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        isFindBarVisible() && findBar_->isAncestorOf(QApplication::focusWidget())) {
        setFindBarVisible(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

void BodyTextView::findIncrementally() {
    // Each keystroke searches again from where the current match starts.
    QTextCursor cursor = editor_->textCursor();
    cursor.setPosition(cursor.selectionStart());
    editor_->setTextCursor(cursor);
    findNext();
}

bool BodyTextView::findNext() {
    const QString needle = findField_->text();
    if (needle.isEmpty()) {
        findStatus_->clear();
        return false;
    }
    // Found in the text as given, as the editor's own find would without the pieces' breaks:
    // case aside, after the selection, then from the start.
    const qsizetype from = textPosition(editor_->textCursor().selectionEnd());
    qsizetype at = text_.indexOf(needle, from, Qt::CaseInsensitive);
    if (at < 0)
        at = text_.indexOf(needle, 0, Qt::CaseInsensitive);
    const bool found = at >= 0;
    if (found) {
        while (!isLoaded() && loaded_ < shownPosition(static_cast<int>(at + needle.size())))
            loadSlice();
        QTextCursor cursor = editor_->textCursor();
        cursor.setPosition(shownPosition(static_cast<int>(at)));
        cursor.setPosition(shownPosition(static_cast<int>(at + needle.size())),
                           QTextCursor::KeepAnchor);
        editor_->setTextCursor(cursor);
    }
    findStatus_->setText(found ? QString() : QStringLiteral("Not found"));
    return found;
}

} // namespace tardigon
