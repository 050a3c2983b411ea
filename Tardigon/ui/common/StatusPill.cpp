#include "ui/common/StatusPill.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/ViewHelpers.h"
#include "viewmodels/common/ViewGeometry.h"

#include <QPainter>
#include <QPainterPath>

namespace tardigon {

StatusPill::StatusPill(QWidget* parent) : QWidget(parent), label_(new ElidedLabel(this)) {
    label_->setFont(Theme::systemFont(StatusPillGeometry::fontSize, QFont::Medium));
    label_->setTextColor(SemanticColor::label);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    placeLabel();
}

void StatusPill::setColor(SemanticColor role) {
    role_ = role;
    update();
}

void StatusPill::setColor(const QColor& colour) {
    role_.reset();
    colour_ = colour;
    update();
}

QColor StatusPill::color() const {
    return role_ ? Theme::shared().color(*role_) : colour_;
}

QString StatusPill::text() const {
    return label_->text();
}

void StatusPill::setText(const QString& text) {
    label_->setText(text);
    updateGeometry();
    placeLabel();
}

QSize StatusPill::sizeHint() const {
    const double width = label_->fontMetrics().horizontalAdvance(label_->text());
    return QSize(static_cast<int>(statusPillWidth(width)),
                 static_cast<int>(StatusPillGeometry::height));
}

QSize StatusPill::minimumSizeHint() const {
    return QSize(static_cast<int>(statusPillWidth(0)),
                 static_cast<int>(StatusPillGeometry::height));
}

void StatusPill::resizeEvent(QResizeEvent*) {
    placeLabel();
}

void StatusPill::placeLabel() {
    const StatusPillGeometry g = statusPillGeometry(toRect(QRectF(rect())));
    label_->setGeometry(toQRectF(g.label).toAlignedRect());
}

void StatusPill::paintEvent(QPaintEvent*) {
    const StatusPillGeometry g = statusPillGeometry(toRect(QRectF(rect())));
    const QColor tint = color();
    QColor fill = tint;
    fill.setAlphaF(static_cast<float>(tint.alphaF() * StatusPillGeometry::fillAlpha));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), g.cornerRadius, g.cornerRadius);
    painter.fillPath(capsule, fill);
    QPainterPath dot;
    dot.addEllipse(toQRectF(g.dot));
    painter.fillPath(dot, tint);
}

} // namespace tardigon
