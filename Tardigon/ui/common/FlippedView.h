#pragma once

// The base of the application's hand-laid-out views. Coordinates are Qt's own (origin top left,
// y downwards). A layout pass runs when the view is resized or shown and when something asked
// for one with setNeedsLayout(); several requests before the event loop runs make one pass.

#include <QRectF>
#include <QWidget>

#include <functional>

namespace tardigon {

class FlippedView : public QWidget {
    Q_OBJECT
public:
    explicit FlippedView(QWidget* parent = nullptr);

    // Called with the view's bounds at the end of every layout pass; absent at first.
    std::function<void(const QRectF& bounds)> onLayout;

    // Asks for a layout pass from the event loop.
    void setNeedsLayout();
    // Runs the pass asked for now, if one is pending.
    void layoutIfNeeded();
    bool needsLayout() const { return needsLayout_; }

protected:
    // The layout pass. Subclasses that place subviews override it and call this first; it calls
    // onLayout when set.
    virtual void layoutSubviews();

    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void runLayout();
    bool needsLayout_ = false;
    bool posted_ = false;
};

} // namespace tardigon
