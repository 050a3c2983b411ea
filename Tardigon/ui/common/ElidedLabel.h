#pragma once

#include "ui/common/Theme.h"

#include <QLabel>

#include <optional>

namespace tardigon {

// A one-line plain-text label that cuts its text at the end with "…" when it is too narrow.
// Its colour may be a semantic colour, which follows light and dark mode.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    void setElideMode(Qt::TextElideMode mode);
    Qt::TextElideMode elideMode() const { return mode_; }

    // The text colour: a semantic colour (label colour at first) or a fixed one.
    void setTextColor(SemanticColor role);
    void setTextColor(const QColor& colour);
    QColor textColor() const;

    // The text as drawn at the current width.
    QString shownText() const;
    bool isElided() const { return shownText() != text(); }

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_ = Qt::ElideRight;
    std::optional<SemanticColor> role_ = SemanticColor::label;
    QColor colour_;
};

} // namespace tardigon
