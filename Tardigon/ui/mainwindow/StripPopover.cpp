#include "ui/mainwindow/StripPopover.h"

#include "ui/common/FlippedView.h"
#include "ui/common/PopUpLists.h"
#include "ui/common/ViewHelpers.h"
#include "ui/mainwindow/MainWindowAccessibility.h"
#include "ui/mainwindow/StripButton.h"

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tardigon {

namespace {

constexpr int gap = 4; // between the anchor and the popup

} // namespace

QRect popoverFrame(const QRect& anchor, QSize size, const QRect& area, int scrollBarWidth) {
    const int below = area.bottom() + 1 - (anchor.bottom() + 1 + gap);
    const int above = anchor.top() - gap - area.top();
    int height = size.height();
    bool under = true;
    if (height > below) {
        under = height > above ? below >= above : false;
        const int room = std::max(0, under ? below : above);
        if (height > room) {
            height = room;
            size.rwidth() += scrollBarWidth;
        }
    }
    const int y = under ? anchor.bottom() + 1 + gap : anchor.top() - gap - height;
    int x = anchor.center().x() + 1 - size.width() / 2;
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    return {x, y, size.width(), height};
}

PopoverFrame::PopoverFrame(QWidget* anchor) : QFrame(nullptr, Qt::Popup), anchor_(anchor) {
    installMainWindowAccessibility();
}

void PopoverFrame::keyPressEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Escape) {
        QFrame::keyPressEvent(event);
        return;
    }
    event->accept();
    close();
    if (anchor_ && anchor_->isVisible())
        anchor_->setFocus(Qt::PopupFocusReason);
}

StripPopover::StripPopover(double width, std::function<double(double)> height,
                           std::function<void(const QRectF&)> layout, QObject* parent)
    : QObject(parent), width_(width), height_(std::move(height)), content_(new FlippedView) {
    FlippedView* content = content_;
    QPointer<StripPopover> self(this);
    content_->onLayout = [self, content, layout = std::move(layout)](const QRectF&) {
        if (layout)
            layout(clampedInset(QRectF(content->rect()), 16, 16));
        // A pane whose content changed height (a preset deleted from its tile, rows added)
        // gets a popup of the new height, once the layout pass is over.
        if (self && self->isShown() && !self->refitPosted_ &&
            static_cast<int>(self->fittedHeight()) != content->height()) {
            self->refitPosted_ = true;
            QTimer::singleShot(0, self.data(), [self] {
                if (!self)
                    return;
                self->refitPosted_ = false;
                self->updateSize();
            });
        }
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
        if (scroll_)
            scroll_->takeWidget();
        content_->setParent(nullptr);
        popover_->removeEventFilter(this);
        popover_->close();
        popover_->deleteLater();
    }
    // Owned here, not by a window, so that the pane never goes with a window it was shown over.
    auto* frame = new PopoverFrame(anchor);
    frame->setAttribute(Qt::WA_DeleteOnClose, false);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setAutoFillBackground(true);
    // The scroll area covers the whole popup and lets its outline show through, as the pane
    // did before it could scroll.
    auto* scroll = new QScrollArea(frame);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(false);
    // Only a frame: the controls inside take the focus, and Tab scrolls them into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    popover_ = frame;
    scroll_ = scroll;
    anchor_ = anchor;
    frame->installEventFilter(this);
    content_->setGeometry(0, 0, static_cast<int>(width_), static_cast<int>(fittedHeight()));
    scroll->setWidget(content_);
    // Escape closes the pop-up lists of the pane before the popover.
    closeOnlyTheListsOnEscape(content_);
    place();
    frame->setAccessibleName(title);
    if (auto* button = qobject_cast<StripButton*>(anchor))
        button->setPopup(frame);
    content_->show();
    frame->show();
    content_->setNeedsLayout();
    content_->layoutIfNeeded();
    takeFocus();
    // Once more after the popup is up, as its first layout may still change the content.
    QPointer<StripPopover> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->updateSize();
    });
}

void StripPopover::place() {
    const int w = static_cast<int>(width_);
    const int h = static_cast<int>(fittedHeight());
    content_->resize(w, h);
    QRect frame(popover_->pos(), QSize(w, h));
    QScreen* screen = anchor_ ? anchor_->screen() : nullptr;
    if (anchor_ && screen) {
        const QRect anchor(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
        const int bar = scroll_->verticalScrollBar()->sizeHint().width();
        frame = popoverFrame(anchor, QSize(w, h), screen->availableGeometry(), bar);
    } else if (anchor_) {
        frame.moveTopLeft(
            anchor_->mapToGlobal(QPoint(anchor_->width() / 2 - w / 2, anchor_->height() + gap)));
    }
    popover_->setGeometry(frame);
    scroll_->setGeometry(0, 0, frame.width(), frame.height());
}

void StripPopover::takeFocus() {
    QWidget* target = initialFocus ? initialFocus() : nullptr;
    for (QWidget* w = popover_->nextInFocusChain(); !target && w != popover_;
         w = w->nextInFocusChain()) {
        if (w->isVisibleTo(popover_) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            target = w;
    }
    // The popup puts the focus somewhere itself: it shows where, as Tab would have (Qt draws
    // focus rings only in windows where the keyboard moved the focus).
    popover_->setAttribute(Qt::WA_KeyboardFocusChange);
    if (target)
        target->setFocus(Qt::PopupFocusReason);
}

void StripPopover::updateSize() {
    if (!isShown())
        return;
    place();
    content_->setNeedsLayout();
}

bool StripPopover::eventFilter(QObject* watched, QEvent* event) {
    // A click on the anchor while the popup is up closes it and shows it again from scratch,
    // rather than only closing it; the click is not passed on as well.
    if (watched == popover_ && event->type() == QEvent::MouseButtonPress && anchor_) {
        const QPointF global = static_cast<QMouseEvent*>(event)->globalPosition();
        const QPoint inAnchor = anchor_->mapFromGlobal(global.toPoint());
        if (!popover_->rect().contains(popover_->mapFromGlobal(global.toPoint())) &&
            anchor_->rect().contains(inAnchor)) {
            popover_->setAttribute(Qt::WA_NoMouseReplay);
            popover_->close();
            QPointer<StripPopover> self(this);
            QPointer<QWidget> anchor = anchor_;
            QTimer::singleShot(0, this, [self, anchor] {
                if (self && anchor)
                    self->show(anchor);
            });
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tardigon
