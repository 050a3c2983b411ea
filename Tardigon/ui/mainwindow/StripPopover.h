#pragma once

// The popover under a strip button: a pane of option views at a fixed width, as high as its
// content needs, closed by a click elsewhere. The pane and its views outlive each showing, so
// the popover reopens with the values the user left.

#include <QObject>
#include <QPointer>
#include <QRectF>

#include <functional>

class QFrame;
class QWidget;

namespace tardigon {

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
    QFrame* popover() const { return popover_; }
    bool isShown() const;

    // Shows a new popup under `anchor`, closing an earlier one first.
    void show(QWidget* anchor);
    // Refits a shown popup to its content; does nothing otherwise.
    void updateSize();

private:
    double fittedHeight() const;

    double width_;
    std::function<double(double)> height_;
    FlippedView* content_;
    QPointer<QFrame> popover_;
};

} // namespace tardigon
