#include "ui/common/FlippedView.h"

#include <QCoreApplication>
#include <QEvent>

namespace tardigon {

FlippedView::FlippedView(QWidget* parent) : QWidget(parent) {}

void FlippedView::setNeedsLayout() {
    needsLayout_ = true;
    if (posted_)
        return;
    posted_ = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

void FlippedView::layoutIfNeeded() {
    if (needsLayout_)
        runLayout();
}

void FlippedView::layoutSubviews() {
    if (onLayout)
        onLayout(QRectF(rect()));
}

bool FlippedView::event(QEvent* event) {
    if (event->type() == QEvent::LayoutRequest) {
        posted_ = false;
        layoutIfNeeded();
    }
    return QWidget::event(event);
}

void FlippedView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    runLayout();
}

void FlippedView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    layoutIfNeeded();
}

void FlippedView::runLayout() {
    needsLayout_ = false;
    layoutSubviews();
}

} // namespace tardigon
