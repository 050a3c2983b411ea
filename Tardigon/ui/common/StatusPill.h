#pragma once

#include "ui/common/Theme.h"

#include <QWidget>

#include <optional>

namespace tardigon {

class ElidedLabel;

// A capsule tinted with a colour at low opacity, with a dot of that colour and a label in the
// label colour (12 px, medium weight) that is cut at the end when the pill is too narrow.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    explicit StatusPill(QWidget* parent = nullptr);

    // The tint; the system grey at first. A semantic colour follows light and dark mode.
    void setColor(SemanticColor role);
    void setColor(const QColor& colour);
    QColor color() const;

    QString text() const;
    void setText(const QString& text);

    ElidedLabel* label() const { return label_; }

    // As wide as the text plus 34, 24 high.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeLabel();
    ElidedLabel* label_;
    std::optional<SemanticColor> role_ = SemanticColor::systemGray;
    QColor colour_;
};

} // namespace tardigon
