#pragma once

// The small rounded label of an HTTP method, a request's status or a connection's kind: the
// text in a colour over a fill of the same colour at low opacity.

#include "ui/common/Theme.h"

#include <QWidget>

#include <optional>

namespace tardigon {

class ElidedLabel;

class BadgeView : public QWidget {
    Q_OBJECT
public:
    explicit BadgeView(QWidget* parent = nullptr);

    // Shows `text` in `color` (a semantic colour follows light and dark mode) and asks for a new
    // size and a repaint. Hosts call it whenever the shown item changes.
    void set(const QString& text, SemanticColor color);
    void set(const QString& text, const QColor& color);

    QString text() const;
    // The text and fill colour; the system grey at first.
    QColor color() const;
    ElidedLabel* label() const { return label_; }

    // The label's width rounded up plus 12, by 18. Hosts that place a badge by hand use this.
    QSize fittingSize() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeLabel();
    void applyText(const QString& text);
    ElidedLabel* label_;
    std::optional<SemanticColor> role_ = SemanticColor::systemGray;
    QColor colour_;
};

} // namespace tardigon
