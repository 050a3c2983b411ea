#pragma once

// The automation guide's document: a column of typed items (titles, paragraphs, notes, code
// blocks with a Copy button, term rows, buttons and embedded controls) laid out top to bottom
// at the width of the scroll area that holds it, and a toast line for confirmations.

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ui/common/FlippedView.h"
#include "viewmodels/guide/GuideContent.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QTextEdit;

namespace tardigon {

class ElidedLabel;

// One snippet: read-only text that wraps anywhere, on a faint rounded background, with a Copy
// button in its top right corner.
class CodeBlockView : public FlippedView {
    Q_OBJECT
public:
    explicit CodeBlockView(const QString& text, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    QPushButton* copyButton() const { return copyButton_; }
    QTextEdit* label() const { return label_; }
    // The text's height when it wraps at `width`.
    double textHeight(double width) const;
    void copyText();

protected:
    void layoutSubviews() override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QTextEdit* label_;
    QPushButton* copyButton_;
};

class GuideView : public FlippedView {
    Q_OBJECT
public:
    // An item with what its view needs beyond the model: a control's view, a button's action.
    struct Entry {
        guide::Item item;
        QPointer<QWidget> control;
        std::function<void()> action;
    };

    explicit GuideView(QWidget* parent = nullptr);

    std::vector<Entry> items;
    // Makes one view per item, in order, and asks for a layout.
    void rebuild();
    const std::vector<std::pair<guide::ItemKind, QWidget*>>& views() const { return views_; }

    void showToast(const QString& text);
    ElidedLabel* toast() const { return toast_; }

protected:
    void layoutSubviews() override;

private:
    QWidget* makeView(const Entry& entry);
    QScrollArea* scrollArea() const;

    std::vector<std::pair<guide::ItemKind, QWidget*>> views_;
    double termWidth_ = guide::rowTermWidth; // wide enough for every term of the items
    ElidedLabel* toast_;
    int toastGeneration_ = 0;
};

} // namespace tardigon
