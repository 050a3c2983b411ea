#pragma once

// Qt's list, table and tree views tell assistive technology that their new current item has the
// focus whenever the current item changes, also while the keys are on another control: a sidebar
// rebuilt under an edit made in the editor, or a table whose row is chosen from elsewhere, would
// be announced instead of the control the user is on. A view built on this says so only while it
// has the focus; once it gets the focus, the focus report names its current item as before.

#include <QAbstractItemView>
#include <QModelIndex>

namespace tardigon {

template <class View> class FocusReportingView : public View {
public:
    using View::View;

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
        if (this->hasFocus()) {
            View::currentChanged(current, previous);
            return;
        }
        // What the view's own override does besides the report: repaint the rows involved.
        QAbstractItemView::currentChanged(current, previous);
        this->viewport()->update();
    }
};

} // namespace tardigon
