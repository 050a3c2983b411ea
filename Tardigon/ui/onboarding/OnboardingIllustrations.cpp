#include "ui/onboarding/OnboardingIllustrations.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QTimer>

#include <cmath>
#include <mutex>

namespace tardigon {

namespace {

// The drawn pictures tell assistive technology what they show.
QAccessibleInterface* pictureAccessible(const QString& key, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (key == QLatin1String("tardigon::OnSwitch"))
        return new QAccessibleWidget(widget, QAccessible::Graphic);
    if (key == QLatin1String("tardigon::PageDots") || key == QLatin1String("tardigon::SymbolView"))
        return new QAccessibleWidget(widget, QAccessible::Graphic);
    return nullptr;
}

void installAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(pictureAccessible); });
}

void drawSymbol(QPainter& painter, const QRectF& rect, const QString& name, double points,
                QFont::Weight weight, const QColor& tint) {
    QImage image = symbolImage(name, points, weight, tint, painter.device()->devicePixelRatioF());
    if (image.isNull())
        return; // a missing symbol leaves the place empty
    QSizeF size = QSizeF(image.size()) / image.devicePixelRatio();
    QPointF origin(rect.center().x() - size.width() / 2, rect.center().y() - size.height() / 2);
    painter.drawImage(QRectF(origin, size), image);
}

void drawMenuBarGlyph(QPainter& painter, const QRectF& rect, const QColor& tint) {
    QSvgRenderer renderer(QStringLiteral(":/icons/menubar-glyph.svg"));
    if (!renderer.isValid())
        return;
    qreal scale = painter.device()->devicePixelRatioF();
    QImage image((rect.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter inner(&image);
        inner.setRenderHint(QPainter::Antialiasing);
        renderer.render(&inner, QRectF(QPointF(), QSizeF(image.size())));
    }
    image = tintedImage(image, tint);
    image.setDevicePixelRatio(scale);
    painter.drawImage(rect, image);
}

QColor color(SemanticColor role, double alpha = 1) {
    return Theme::shared().color(role, alpha);
}

} // namespace

// ---- SymbolView --------------------------------------------------------------------------------

SymbolView::SymbolView(QWidget* parent) : QWidget(parent) {
    installAccessibility();
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] { update(); });
}

void SymbolView::setSymbol(const QString& name, double points, QFont::Weight weight,
                           SemanticColor tint) {
    name_ = name;
    points_ = points;
    weight_ = weight;
    tint_ = tint;
    update();
}

void SymbolView::setApplicationIcon() {
    name_.clear();
    appIcon_ = true;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (appIcon_)
        drawApplicationIcon(painter, QRectF(rect()));
    else if (!name_.isEmpty())
        drawSymbol(painter, QRectF(rect()), name_, points_, weight_, color(tint_));
}

void drawApplicationIcon(QPainter& painter, const QRectF& rect) {
    QSvgRenderer renderer(QStringLiteral(":/icons/com.orvendal.Tardigon.svg"));
    if (renderer.isValid())
        renderer.render(&painter, rect);
}

// ---- FeatureRow --------------------------------------------------------------------------------

FeatureRow::FeatureRow(const QString& symbol, const QString& title, const QString& detail,
                       QWidget* parent)
    : FlippedView(parent), symbol_(symbol), title_(new ElidedLabel(title, this)),
      detail_(new QLabel(detail, this)) {
    title_->setFont(Theme::systemFont(13, QFont::DemiBold));
    title_->setTextColor(SemanticColor::label);
    detail_->setTextFormat(Qt::PlainText);
    detail_->setWordWrap(true);
    detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    detail_->setFont(Theme::systemFont(12));
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] { setNeedsLayout(); });
}

double FeatureRow::detailHeight(double rowWidth) const {
    return std::ceil(detail_->heightForWidth(static_cast<int>(std::max(0.0, rowWidth - 44))));
}

void FeatureRow::layoutSubviews() {
    FlippedView::layoutSubviews();
    QPalette palette = detail_->palette();
    palette.setColor(QPalette::WindowText, color(SemanticColor::secondaryLabel));
    detail_->setPalette(palette);
    double w = width();
    title_->setGeometry(44, 0, static_cast<int>(std::max(0.0, w - 44)), 17);
    detail_->setGeometry(44, 19, static_cast<int>(std::max(0.0, w - 44)),
                         static_cast<int>(detailHeight(w)));
    update();
}

void FeatureRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF tile(0, 0, 32, 32);
    QPainterPath path;
    path.addRoundedRect(tile, 8, 8);
    painter.fillPath(path, color(SemanticColor::systemCyan, 0.14));
    drawSymbol(painter, tile, symbol_, 14, QFont::DemiBold, color(SemanticColor::systemCyan));
}

// ---- OnSwitch ----------------------------------------------------------------------------------

OnSwitch::OnSwitch(QWidget* parent) : QWidget(parent) {
    installAccessibility();
    setAccessibleName(QStringLiteral("Tardigon Proxy switch, on"));
}

QRectF OnSwitch::knobRect() const {
    double h = height();
    return QRectF(width() - h + 2, 2, h - 4, h - 4);
}

void OnSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    double h = height();
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), h / 2, h / 2);
    painter.fillPath(capsule, color(SemanticColor::accent));
    QRectF knob = knobRect();
    // A soft shadow under the knob, one pixel down.
    for (int i = 2; i >= 1; --i) {
        QPainterPath shadow;
        shadow.addEllipse(knob.adjusted(-i * 0.5, 1 - i * 0.5, i * 0.5, 1 + i * 0.5));
        painter.fillPath(shadow, QColor(0, 0, 0, 32));
    }
    QPainterPath circle;
    circle.addEllipse(knob);
    painter.fillPath(circle, Qt::white);
}

// ---- SettingsTogglePreview ---------------------------------------------------------------------

SettingsTogglePreview::SettingsTogglePreview(QWidget* parent)
    : FlippedView(parent),
      caption_(new ElidedLabel(QStringLiteral("systemd › System services"), this)),
      name_(new ElidedLabel(QStringLiteral("Tardigon Proxy"), this)), toggle_(new OnSwitch(this)) {
    caption_->setFont(Theme::systemFont(10));
    caption_->setTextColor(SemanticColor::tertiaryLabel);
    caption_->setAlignment(Qt::AlignCenter);
    name_->setFont(Theme::systemFont(13, QFont::Medium));
    name_->setTextColor(SemanticColor::label);
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] { update(); });
}

QRectF SettingsTogglePreview::cardRect() const {
    return QRectF(0, 22, std::max(0, width() - 30), 52);
}

void SettingsTogglePreview::layoutSubviews() {
    FlippedView::layoutSubviews();
    QRectF card = cardRect();
    caption_->setGeometry(0, 0, width(), 14);
    name_->setGeometry(static_cast<int>(card.x() + 52), static_cast<int>(card.y() + 17), 200, 18);
    toggle_->setGeometry(static_cast<int>(card.right() - 52), static_cast<int>(card.y() + 15), 38,
                         22);
    update();
}

void SettingsTogglePreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF card = cardRect();
    QPainterPath path;
    path.addRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, color(SemanticColor::controlBackground));
    painter.setPen(QPen(color(SemanticColor::separator), 1));
    painter.drawPath(path);
    drawApplicationIcon(painter, QRectF(card.x() + 14, card.y() + 12, 28, 28));
    drawSymbol(painter, QRectF(card.right() + 6, card.center().y() - 9, 18, 18),
               QStringLiteral("arrow.left"), 14, QFont::Bold, color(SemanticColor::systemCyan));
}

// ---- MenuBarPreview ----------------------------------------------------------------------------

MenuBarPreview::MenuBarPreview(QWidget* parent)
    : FlippedView(parent), clock_(new ElidedLabel(QStringLiteral("09:41"), this)) {
    clock_->setFont(Theme::systemFont(12, QFont::Medium));
    clock_->setTextColor(SemanticColor::label);
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] { update(); });
}

void MenuBarPreview::layoutSubviews() {
    FlippedView::layoutSubviews();
    QSize size = clock_->sizeHint();
    clock_->setGeometry(width() - size.width() - 12, (height() - size.height()) / 2, size.width(),
                        size.height());
    update();
}

void MenuBarPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath bar;
    bar.addRoundedRect(QRectF(rect()), 7, 7);
    QColor strip = color(SemanticColor::quaternaryLabel);
    strip.setAlphaF(0.12f);
    painter.fillPath(bar, strip);
    // The panel's application launcher at its left end: a grid of nine dots.
    const QColor dim = color(SemanticColor::secondaryLabel);
    const double top = (height() - 14) / 2.0;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) {
            QPainterPath dot;
            dot.addEllipse(QRectF(14 + 5.5 * column, top + 5.5 * row, 3, 3));
            painter.fillPath(dot, dim);
        }
    // The tray beside the clock: a network icon and Tardigon's, highlighted.
    const double trayRight = clock_->geometry().left() - 10;
    drawSymbol(painter, QRectF(trayRight - 58, 7, 18, 16), QStringLiteral("wifi"), 12,
               QFont::Normal, dim);
    QPainterPath highlight;
    highlight.addRoundedRect(QRectF(trayRight - 32, 4, 28, std::max(0, height() - 8)), 5, 5);
    painter.fillPath(highlight, color(SemanticColor::systemCyan, 0.28));
    drawMenuBarGlyph(painter, QRectF(trayRight - 27, 6, 18, 18), color(SemanticColor::label));
}

// ---- PageDots ----------------------------------------------------------------------------------

PageDots::PageDots(QWidget* parent) : QWidget(parent) {
    installAccessibility();
    setCurrent(0);
}

void PageDots::setCurrent(int current) {
    current_ = current;
    setAccessibleName(QStringLiteral("Page %1 of %2").arg(current + 1).arg(count));
    update();
}

QRectF PageDots::dotRect(int index) const {
    return QRectF((width() - 39) / 2.0 + 16 * index, (height() - 7) / 2.0, 7, 7);
}

void PageDots::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < count; ++i) {
        QPainterPath dot;
        dot.addEllipse(dotRect(i));
        painter.fillPath(
            dot, color(i == current_ ? SemanticColor::label : SemanticColor::quaternaryLabel));
    }
}

} // namespace tardigon
