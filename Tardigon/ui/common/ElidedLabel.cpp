#include "ui/common/ElidedLabel.h"

#include <QPainter>

namespace tardigon {

ElidedLabel::ElidedLabel(QWidget* parent) : ElidedLabel(QString(), parent) {}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setText(text);
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    mode_ = mode;
    update();
}

void ElidedLabel::setTextColor(SemanticColor role) {
    role_ = role;
    update();
}

void ElidedLabel::setTextColor(const QColor& colour) {
    role_.reset();
    colour_ = colour;
    update();
}

QColor ElidedLabel::textColor() const {
    return role_ ? Theme::shared().color(*role_) : colour_;
}

QString ElidedLabel::shownText() const {
    // One line: line breaks in data show as spaces.
    QString line = text();
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QRect area = contentsRect();
    return fontMetrics().elidedText(line, mode_, area.width());
}

QSize ElidedLabel::minimumSizeHint() const {
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(isEnabled() ? textColor() : Theme::shared().color(SemanticColor::tertiaryLabel));
    painter.setFont(font());
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine,
                     shownText());
}

} // namespace tardigon
