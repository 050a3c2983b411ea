#include "ui/common/Spinner.h"

#include "ui/common/Theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

#include <algorithm>
#include <mutex>

namespace tardigon {

namespace {

// Qt does not know the role of a custom-painted widget: tell it this one animates.
QAccessibleInterface* spinnerAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("tardigon::Spinner") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Animation);
    return nullptr;
}

} // namespace

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(spinnerAccessible); });
    setAccessibleName(QStringLiteral("Working"));
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
}

void Spinner::setRunning(bool running) {
    if (running)
        timer_.start();
    else
        timer_.stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPointF centre = QRectF(rect()).center();
    double radius = std::min(width(), height()) / 2.0;
    for (int i = 0; i < 12; ++i) {
        QColor tick = Theme::shared().color(SemanticColor::secondaryLabel);
        tick.setAlphaF(static_cast<float>(0.15 + 0.85 * ((i - step_ + 12) % 12) / 11.0));
        painter.save();
        painter.translate(centre);
        painter.rotate(30.0 * i);
        painter.setPen(QPen(tick, std::max(1.5, radius / 5), Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
        painter.restore();
    }
}

} // namespace tardigon
