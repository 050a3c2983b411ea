#include "ui/requests/BodyTextView.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/Theme.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tardigon {

namespace {

// Colours runs given in whole-document positions, block by block as Qt lays them out.
class RunHighlighter : public QSyntaxHighlighter {
public:
    using QSyntaxHighlighter::QSyntaxHighlighter;
    void setRuns(std::vector<TextColorRun> runs) { runs_ = std::move(runs); }

protected:
    void highlightBlock(const QString& text) override {
        const int blockStart = currentBlock().position();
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
    std::vector<TextColorRun> runs_;
};

} // namespace

BodyTextView::BodyTextView(QWidget* parent)
    : QWidget(parent), editor_(new QPlainTextEdit(this)), findBar_(new QWidget(this)),
      findField_(new QLineEdit(findBar_)), findStatus_(new ElidedLabel(findBar_)),
      showFindBar_(new QAction(QStringLiteral("Find in Body…"), this)),
      findNext_(new QAction(QStringLiteral("Find Next"), this)),
      highlighter_(new RunHighlighter(editor_->document())) {
    editor_->setReadOnly(true);
    editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(Theme::monospacedFont(12));
    editor_->document()->setDocumentMargin(10);
    editor_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    editor_->setAccessibleName(QStringLiteral("Body"));

    auto* barLayout = new QHBoxLayout(findBar_);
    barLayout->setContentsMargins(8, 4, 8, 4);
    findField_->setPlaceholderText(QStringLiteral("Find"));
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
    editor_->setPlainText(text);
    editor_->moveCursor(QTextCursor::Start);
    editor_->ensureCursorVisible();
}

QString BodyTextView::text() const {
    return editor_->toPlainText();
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
    bool found = editor_->find(needle);
    if (!found) {
        QTextCursor start = editor_->textCursor();
        start.movePosition(QTextCursor::Start);
        editor_->setTextCursor(start);
        found = editor_->find(needle);
    }
    findStatus_->setText(found ? QString() : QStringLiteral("Not found"));
    return found;
}

} // namespace tardigon
