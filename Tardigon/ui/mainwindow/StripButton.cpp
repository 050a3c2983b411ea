#include "ui/mainwindow/StripButton.h"

#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/mainwindow/MainWindowAccessibility.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tardigon {

StripButton::StripButton(QWidget* parent) : QAbstractButton(parent) {
    installMainWindowAccessibility();
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onClick)
            onClick();
    });
    changed();
}

QFont StripButton::titleFont() {
    return Theme::systemFont(12.5, QFont::Medium);
}

void StripButton::setSymbol(const QString& symbol) {
    symbol_ = symbol;
    changed();
}

void StripButton::setTitle(const QString& title) {
    title_ = title;
    changed();
}

void StripButton::setHighlightedState(bool highlighted) {
    highlighted_ = highlighted;
    changed();
}

void StripButton::setDimmed(bool dimmed) {
    dimmed_ = dimmed;
    update();
}

void StripButton::changed() {
    setAccessibleName(title_);
    updateGeometry();
    update();
}

QSize StripButton::sizeHint() const {
    const double text = QFontMetricsF(titleFont()).horizontalAdvance(title_);
    return QSize(static_cast<int>(std::min(280.0, std::ceil(text + 56))), 26);
}

QString StripButton::shownTitle() const {
    const QFontMetricsF metrics(titleFont());
    return metrics.elidedText(title_, Qt::ElideRight, std::max(0, width() - 56));
}

void StripButton::focusInEvent(QFocusEvent* event) {
    QAbstractButton::focusInEvent(event);
    update();
}

void StripButton::focusOutEvent(QFocusEvent* event) {
    QAbstractButton::focusOutEvent(event);
    update();
}

void StripButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (dimmed_)
        painter.setOpacity(0.45);
    Theme& theme = Theme::shared();
    const QColor text =
        theme.color(highlighted_ ? SemanticColor::systemOrange : SemanticColor::label);
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(body, body.height() / 2, body.height() / 2);
    const bool pressed = isDown();
    painter.fillPath(capsule, highlighted_
                                  ? theme.color(SemanticColor::systemOrange, pressed ? 0.22 : 0.12)
                                  : theme.color(SemanticColor::label, pressed ? 0.12 : 0.06));
    painter.strokePath(capsule, QPen(highlighted_ ? theme.color(SemanticColor::systemOrange, 0.35)
                                                  : theme.color(SemanticColor::separator),
                                     1));
    if (hasFocus()) {
        // The keyboard focus: a ring in the accent colour just inside the capsule's edge.
        const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath focus;
        focus.addRoundedRect(ring, ring.height() / 2, ring.height() / 2);
        painter.save();
        painter.setOpacity(1);
        painter.strokePath(focus, QPen(theme.color(SemanticColor::accent), 2));
        painter.restore();
    }

    const qreal scale = devicePixelRatioF();
    const QImage symbol = symbolImage(
        symbol_, 12, QFont::Medium,
        theme.color(highlighted_ ? SemanticColor::systemOrange : SemanticColor::secondaryLabel),
        scale);
    if (!symbol.isNull()) {
        const QSizeF size = QSizeF(symbol.size()) / scale;
        painter.drawImage(QRectF(10 + (15 - size.width()) / 2, (height() - size.height()) / 2,
                                 size.width(), size.height()),
                          symbol);
    }

    const QFont font = titleFont();
    const QFontMetricsF metrics(font);
    const QString shown = shownTitle();
    const double titleWidth = std::min(metrics.horizontalAdvance(title_), width() - 56.0);
    painter.setFont(font);
    painter.setPen(text);
    painter.drawText(QRectF(31, (height() - metrics.height()) / 2, std::max(0.0, titleWidth) + 1,
                            metrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);

    const QImage chevron = symbolImage(QStringLiteral("chevron.down"), 8, QFont::Bold,
                                       theme.color(SemanticColor::secondaryLabel), scale);
    if (!chevron.isNull()) {
        const QSizeF size = QSizeF(chevron.size()) / scale;
        painter.drawImage(QRectF(31 + std::max(0.0, titleWidth) + 6,
                                 (height() - size.height()) / 2 + 0.5, size.width(), size.height()),
                          chevron);
    }
}

} // namespace tardigon
