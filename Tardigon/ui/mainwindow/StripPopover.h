#pragma once

// The popover under a strip button: a pane of option views at a fixed width, as high as its
// content needs, closed by a click elsewhere. The pane and its views outlive each showing, so
// the popover reopens with the values the user left. It stays on the anchor's screen: it opens
// above the button when there is no room below, and scrolls when the pane is taller than the
// room on either side.

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QScrollArea>

#include <functional>

class QRect;
class QSize;
class QWidget;

namespace tardigon {

// The popup window of a popover. Escape closes it and gives the focus back to the button that
// opened it; assistive technology finds it as a dialog under that button.
class PopoverFrame : public QFrame {
    Q_OBJECT
public:
    explicit PopoverFrame(QWidget* anchor);
    QWidget* anchor() const { return anchor_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<QWidget> anchor_;
};

class FlippedView;

class StripPopover : public QObject {
    Q_OBJECT
public:
    // `height` answers the content's height at an inner width; `layout` places the content in
    // the pane inset by 16 on every side.
    StripPopover(double width, std::function<double(double)> height,
                 std::function<void(const QRectF&)> layout, QObject* parent = nullptr);
    ~StripPopover() override;

    // The pane the owner fills with its option views.
    FlippedView* content() const { return content_; }
    double width() const { return width_; }
    // The popup window of the last showing, null before the first; may be closed.
    QFrame* popover() const { return qobject_cast<QFrame*>(popover_.data()); }
    bool isShown() const;

    // What a screen reader calls the popup ("Network", "Failures"...).
    QString title;
    // The control that takes the focus when the popup opens; when absent or null, the first
    // control of the pane in Tab order.
    std::function<QWidget*()> initialFocus;

    // Shows a new popup under `anchor`, closing an earlier one first, and moves the keyboard
    // focus into it. A click on the anchor while the popup is up shows it again from scratch.
    void show(QWidget* anchor);
    // Refits a shown popup to its content and places it again; does nothing otherwise. A
    // layout of the pane that changes its height refits it by itself.
    void updateSize();
    // The scroll area inside the popup of the last showing, null before the first.
    QScrollArea* scrollArea() const { return scroll_; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    double fittedHeight() const;
    void place();
    void takeFocus();

    double width_;
    std::function<double(double)> height_;
    FlippedView* content_;
    // A widget pointer: events reach the filter while the popup is being destroyed, when it is
    // no longer a frame, and a frame pointer would be cast to it.
    QPointer<QWidget> popover_;
    QPointer<QScrollArea> scroll_;
    QPointer<QWidget> anchor_;
    bool refitPosted_ = false;
};

// Where a popup of `size` goes for an anchor at `anchor` (global coordinates) on a screen whose
// free area is `area`: centred under the anchor when it fits below, else above it when it fits
// there, else on the side with more room and cut to that room (the popup then scrolls, and is
// `scrollBarWidth` wider so that the pane keeps its width). It is kept inside the area sideways
// too.
QRect popoverFrame(const QRect& anchor, QSize size, const QRect& area, int scrollBarWidth);

} // namespace tardigon
