#include "ui/mainwindow/StripPopover.h"

#include "ui/common/FlippedView.h"
#include "ui/common/ViewHelpers.h"

#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <cmath>

namespace tardigon {

StripPopover::StripPopover(double width, std::function<double(double)> height,
                           std::function<void(const QRectF&)> layout, QObject* parent)
    : QObject(parent), width_(width), height_(std::move(height)), content_(new FlippedView) {
    FlippedView* content = content_;
    content_->onLayout = [content, layout = std::move(layout)](const QRectF&) {
        if (layout)
            layout(clampedInset(QRectF(content->rect()), 16, 16));
    };
}

StripPopover::~StripPopover() {
    // The pane belongs to this object, not to whichever popup showed it last.
    if (popover_)
        content_->setParent(nullptr);
    delete popover_.data();
    delete content_;
}

bool StripPopover::isShown() const {
    return popover_ && popover_->isVisible();
}

double StripPopover::fittedHeight() const {
    return std::ceil((height_ ? height_(width_ - 32) : 0) + 32);
}

void StripPopover::show(QWidget* anchor) {
    if (popover_) {
        content_->setParent(nullptr);
        popover_->close();
        popover_->deleteLater();
    }
    // Owned here, not by a window, so that the pane never goes with a window it was shown over.
    auto* frame = new QFrame(nullptr, Qt::Popup);
    frame->setAttribute(Qt::WA_DeleteOnClose, false);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setAutoFillBackground(true);
    popover_ = frame;
    content_->setParent(frame);
    const int h = static_cast<int>(fittedHeight());
    content_->setGeometry(0, 0, static_cast<int>(width_), h);
    frame->resize(static_cast<int>(width_), h);
    if (anchor) {
        // Centred under the anchor, kept on its screen.
        QPoint at = anchor->mapToGlobal(
            QPoint(anchor->width() / 2 - static_cast<int>(width_) / 2, anchor->height() + 4));
        if (QScreen* screen = anchor->screen()) {
            const QRect area = screen->availableGeometry();
            at.setX(std::clamp(at.x(), area.left(),
                               std::max(area.left(), area.right() - frame->width())));
        }
        frame->move(at);
    }
    content_->show();
    frame->show();
    content_->setNeedsLayout();
    // Once more after the popup is up, as its first layout may still change the content.
    QPointer<StripPopover> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->updateSize();
    });
}

void StripPopover::updateSize() {
    if (!isShown())
        return;
    const int h = static_cast<int>(fittedHeight());
    popover_->resize(static_cast<int>(width_), h);
    content_->setGeometry(0, 0, static_cast<int>(width_), h);
    content_->setNeedsLayout();
}

} // namespace tardigon
