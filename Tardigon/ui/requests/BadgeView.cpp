#include "ui/requests/BadgeView.h"

#include "ui/common/ElidedLabel.h"
#include "ui/requests/AccessibleRoles.h"
#include "viewmodels/requests/RequestText.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace tardigon {

BadgeView::BadgeView(QWidget* parent) : QWidget(parent), label_(new ElidedLabel(this)) {
    // A badge is drawn, not a label: screen readers get its text as a static text element.
    static const bool registered = [] {
        registerAccessibleRole(
            QStringLiteral("tardigon::BadgeView"), QAccessible::StaticText,
            [](const QWidget* w) { return static_cast<const BadgeView*>(w)->text(); });
        return true;
    }();
    (void)registered;
    label_->setFont(Theme::systemFont(BadgeGeometry::fontSize, QFont::Bold));
    label_->setTextColor(SemanticColor::label);
    label_->setElideMode(Qt::ElideRight);
    label_->setAlignment(Qt::AlignCenter);
    // The badge speaks for its label.
    label_->setAccessibleName(QString());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] { update(); });
    placeLabel();
}

void BadgeView::set(const QString& text, SemanticColor color) {
    role_ = color;
    label_->setTextColor(color);
    applyText(text);
}

void BadgeView::set(const QString& text, const QColor& color) {
    role_.reset();
    colour_ = color;
    label_->setTextColor(color);
    applyText(text);
}

void BadgeView::applyText(const QString& text) {
    const bool changed = text != label_->text();
    label_->setText(text);
    updateGeometry();
    placeLabel();
    update();
    if (changed) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

QString BadgeView::text() const {
    return label_->text();
}

QColor BadgeView::color() const {
    return role_ ? Theme::shared().color(*role_) : colour_;
}

QSize BadgeView::fittingSize() const {
    // Fractional advances: an integer width rounded down would cut the last letter.
    const double textWidth = QFontMetricsF(label_->font()).horizontalAdvance(label_->text());
    return QSize(static_cast<int>(badgeWidth(textWidth)), static_cast<int>(BadgeGeometry::height));
}

QSize BadgeView::sizeHint() const {
    return fittingSize();
}

QSize BadgeView::minimumSizeHint() const {
    return QSize(static_cast<int>(badgeWidth(0)), static_cast<int>(BadgeGeometry::height));
}

void BadgeView::resizeEvent(QResizeEvent*) {
    placeLabel();
}

void BadgeView::placeLabel() {
    const int padding = static_cast<int>(BadgeGeometry::horizontalPadding);
    label_->setGeometry(padding, static_cast<int>(BadgeGeometry::labelTop),
                        std::max(0, width() - 2 * padding),
                        static_cast<int>(BadgeGeometry::labelHeight));
}

void BadgeView::paintEvent(QPaintEvent*) {
    QColor fill = color();
    fill.setAlphaF(static_cast<float>(fill.alphaF() * BadgeGeometry::fillAlpha));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), BadgeGeometry::cornerRadius, BadgeGeometry::cornerRadius);
    painter.fillPath(shape, fill);
}

} // namespace tardigon
