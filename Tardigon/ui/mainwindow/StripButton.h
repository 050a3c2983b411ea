#pragma once

// A capsule button of the rule editor's strip: a symbol, a short summary and a chevron. Tinted
// orange while its setting is active and faded while the rule is off; it opens a menu or a
// popover, so assistive technology sees a menu button.

#include <QAbstractButton>
#include <QPointer>

#include <functional>

namespace tardigon {

class StripButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit StripButton(QWidget* parent = nullptr);

    // A click (press and release inside) or an accessibility press.
    std::function<void()> onClick;

    QString symbol() const { return symbol_; }
    void setSymbol(const QString& symbol);
    QString title() const { return title_; }
    void setTitle(const QString& title);
    bool isHighlightedState() const { return highlighted_; }
    void setHighlightedState(bool highlighted);
    bool isDimmed() const { return dimmed_; }
    void setDimmed(bool dimmed);
    bool isPressed() const { return isDown(); }
    // The popup this button opened, while it is shown; assistive technology finds it here.
    QWidget* popup() const { return popup_ && popup_->isVisible() ? popup_.data() : nullptr; }
    void setPopup(QWidget* popup) { popup_ = popup; }

    // The title font: 12.5 px, medium.
    static QFont titleFont();
    // As wide as the title plus 56, at most 280; 26 high.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The title as drawn at the current width (cut with "…" when it does not fit).
    QString shownTitle() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void changed();
    QString symbol_ = QStringLiteral("circle");
    QString title_;
    bool highlighted_ = false;
    bool dimmed_ = false;
    QPointer<QWidget> popup_;
};

} // namespace tardigon
