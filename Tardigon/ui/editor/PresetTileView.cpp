#include "ui/editor/PresetTileView.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/SafeText.h"
#include "ui/common/Symbols.h"
#include "ui/common/ViewHelpers.h"
#include "ui/editor/EditorControls.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tardigon {

namespace {

// The tile is drawn by hand; this tells assistive technology it is a button that can be pressed.
class TileAccessible : public QAccessibleWidget {
public:
    explicit TileAccessible(PresetTileView* tile) : QAccessibleWidget(tile, QAccessible::Button) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return widget()->accessibleName();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = static_cast<PresetTileView*>(widget())->isSelected();
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction())
            static_cast<PresetTileView*>(widget())->press();
    }
};

QAccessibleInterface* tileAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tardigon::PresetTileView") && object->isWidgetType())
        return new TileAccessible(static_cast<PresetTileView*>(object));
    return nullptr;
}

QColor toneColor(CapsuleSegment::Tone tone) {
    switch (tone) {
    case CapsuleSegment::Tone::unlimited:
        return Theme::shared().color(SemanticColor::secondaryLabel);
    case CapsuleSegment::Tone::blocked:
        return Theme::shared().color(SemanticColor::systemRed);
    case CapsuleSegment::Tone::normal:
        break;
    }
    return Theme::shared().color(SemanticColor::label);
}

} // namespace

PresetTileView::PresetTileView(const PresetTile& tile, QWidget* parent)
    : QWidget(parent), tile_(tile) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(tileAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;

    titleLabel_ = lineLabel(QString::fromStdString(tile_.title), 13, QFont::DemiBold,
                            SemanticColor::label, this);
    // Only a tile without a speed capsule has room for a second detail line.
    if (tile_.isWide || tile_.speeds) {
        detailLabel_ = lineLabel(QString::fromStdString(tile_.detail), 11, QFont::Normal,
                                 SemanticColor::secondaryLabel, this);
    } else {
        detailLabel_ = wrappingLabel(QString::fromStdString(tile_.detail), 11,
                                     SemanticColor::secondaryLabel, this);
    }
    checkmark_ = new QLabel(this);
    checkmark_->setAccessibleName(QStringLiteral("Selected"));
    // The tile answers for its whole frame; its parts never take the mouse.
    for (QWidget* part : {static_cast<QWidget*>(titleLabel_), static_cast<QWidget*>(detailLabel_),
                          static_cast<QWidget*>(checkmark_)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString::fromStdString(tileAccessibleName(tile_)));
    if (!tile_.toolTip.empty())
        setSafeToolTip(this, QString::fromStdString(tile_.toolTip));
    setAttribute(Qt::WA_Hover);
    // Reached with Tab and the arrow keys; a click chooses without moving the focus.
    setFocusPolicy(Qt::TabFocus);
    updateAppearance();
}

void PresetTileView::press() {
    if (onClick)
        onClick();
}

void PresetTileView::updateAppearance() {
    checkmark_->setVisible(tile_.isSelected);
    if (tile_.isSelected) {
        const qreal scale = devicePixelRatioF();
        QImage image = symbolImage(QStringLiteral("checkmark.circle.fill"), 14 / 1.2, QFont::Normal,
                                   Theme::shared().color(SemanticColor::accent), scale);
        checkmark_->setPixmap(QPixmap::fromImage(image));
        checkmark_->setScaledContents(true);
    }
    titleLabel_->setTextColor(tile_.isPlaceholder ? SemanticColor::secondaryLabel
                                                  : SemanticColor::label);
    update();
}

void PresetTileView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const TileLayout layout =
        tileLayout(width(), height(), tile_.isWide, tile_.speeds.has_value(), tile_.isSelected);
    checkmark_->setGeometry(toQRectF(layout.checkmark).toRect());
    titleLabel_->setGeometry(toQRectF(layout.title).toRect());
    detailLabel_->setGeometry(toQRectF(layout.detail).toRect());
}

void PresetTileView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    hovered_ = true;
    updateAppearance();
}

void PresetTileView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    hovered_ = false;
    updateAppearance();
}

void PresetTileView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    pressed_ = true;
    updateAppearance();
}

void PresetTileView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    pressed_ = false;
    updateAppearance();
    // Releasing outside the tile cancels the click.
    if (rect().contains(event->position().toPoint()))
        press();
}

void PresetTileView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (!event->isAutoRepeat())
            press();
        return;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        if (onArrowKey)
            onArrowKey(event->key());
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void PresetTileView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void PresetTileView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void PresetTileView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        updateAppearance();
}

void PresetTileView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Theme& theme = Theme::shared();
    const double line = tile_.isSelected ? 2 : 1;
    const QRectF body = QRectF(rect()).adjusted(line / 2, line / 2, -line / 2, -line / 2);
    QPainterPath path;
    path.addRoundedRect(body, 8, 8);

    QColor fill = tileFill();
    if (tile_.isSelected)
        fill = theme.color(SemanticColor::accent, 0.12);
    else if (pressed_)
        fill = theme.color(SemanticColor::label, 0.1);
    else if (hovered_)
        fill = theme.color(SemanticColor::label, 0.07);
    else if (tile_.isPlaceholder)
        fill = Qt::transparent;
    painter.fillPath(path, fill);

    if (tile_.isSelected) {
        painter.strokePath(path, QPen(theme.color(SemanticColor::accent), line));
    } else if (tile_.isPlaceholder) {
        QPen dashed(theme.color(SemanticColor::separator), line);
        dashed.setDashPattern({4, 3});
        painter.strokePath(path, dashed);
    }
    if (tile_.speeds)
        paintCapsule(painter);
    if (hasFocus()) {
        // The keyboard focus: a ring inside the edge, apart from the selection's outline.
        const QRectF ring = QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5);
        QPainterPath focus;
        focus.addRoundedRect(ring, 6, 6);
        painter.strokePath(focus, QPen(theme.color(SemanticColor::accent, 0.8), 2));
    }
}

void PresetTileView::paintCapsule(QPainter& painter) {
    const std::vector<CapsuleSegment> segments = capsuleSegments(*tile_.speeds);
    const QString thinSpace = QStringLiteral("\u2009");
    // The capsule's texts are 11 px; where two values do not fit a narrow tile they step down a
    // little before anything is cut.
    QFont arrowFont;
    QFont valueFont;
    std::vector<double> widths;
    double total = 0;
    for (double pixels : {11.0, 10.0, 9.0}) {
        arrowFont = Theme::systemFont(pixels, QFont::Bold);
        valueFont = Theme::systemFont(pixels, QFont::Medium);
        const QFontMetricsF arrows(arrowFont);
        const QFontMetricsF values(valueFont);
        widths.clear();
        total = 0;
        for (const CapsuleSegment& segment : segments) {
            const double w = std::ceil(
                arrows.horizontalAdvance(QString::fromStdString(segment.arrows)) +
                values.horizontalAdvance(thinSpace + QString::fromStdString(segment.value)));
            widths.push_back(w);
            total += w + 11;
        }
        if (total <= width() - 20)
            break;
    }
    const QFontMetricsF arrowMetrics(arrowFont);
    const QFontMetricsF valueMetrics(valueFont);
    const QRectF capsule(10, 31, std::max(0.0, std::min(total, width() - 20.0)), 19);
    QPainterPath path;
    path.addRoundedRect(capsule, 6, 6);
    painter.fillPath(path, Theme::shared().color(SemanticColor::label, 0.07));

    painter.save();
    painter.setClipRect(capsule);
    double x = capsule.left();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const CapsuleSegment& segment = segments[i];
        if (i > 0)
            painter.fillRect(QRectF(x, capsule.top() + 4, 1, capsule.height() - 8),
                             Theme::shared().color(SemanticColor::separator));
        const bool red = segment.tone == CapsuleSegment::Tone::blocked;
        double textX = x + 5.5;
        const double right = capsule.right();
        const double baseline = capsule.center().y() + valueMetrics.ascent() / 2 - 1;
        // Each arrow in its own colour, all red when the value is.
        const QString arrows = QString::fromStdString(segment.arrows);
        for (const QChar arrow : arrows) {
            const bool down = arrow == QChar(0x2193);
            painter.setFont(arrowFont);
            painter.setPen(red ? Theme::shared().color(SemanticColor::systemRed)
                               : Theme::shared().color(down ? SemanticColor::systemBlue
                                                            : SemanticColor::systemGreen));
            painter.drawText(QPointF(textX, baseline), QString(arrow));
            textX += arrowMetrics.horizontalAdvance(arrow);
        }
        painter.setFont(valueFont);
        painter.setPen(toneColor(segment.tone));
        const QString value =
            valueMetrics.elidedText(thinSpace + QString::fromStdString(segment.value),
                                    Qt::ElideRight, std::max(0.0, right - textX));
        painter.drawText(QPointF(textX, baseline), value);
        x += widths[i] + 11;
    }
    painter.restore();
}

} // namespace tardigon
