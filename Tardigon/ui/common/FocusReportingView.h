#pragma once

// Qt's list, table and tree views tell assistive technology that their new current item has the
// focus whenever the current item changes, also while the keys are on another control: a sidebar
// rebuilt under an edit made in the editor, or a table whose row is chosen from elsewhere, would
// be announced instead of the control the user is on. A view built on this says so only while it
// has the focus; once it gets the focus, the focus report names its current item as before.
//
// Qt also reads an item's focused state from the view's current item alone, so a reader asking
// what has the focus would find the current row of every view besides the control the keys are
// on. While the view does not have the focus (a menu it opened aside), it keeps its current item
// aside, selected as before, and makes it current again when the focus comes back. (A window
// minimized with the keys lets them go, ui/common/Accessibility, so its view puts its item aside
// too.)

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMetaObject>
#include <QModelIndex>
#include <QPersistentModelIndex>

namespace tardigon {

template <class View> class FocusReportingView : public View {
public:
    using View::View;

protected:
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
        if (this->hasFocus() || stashing_) {
            View::currentChanged(current, previous);
            return;
        }
        // What the view's own override does besides the report: repaint the rows involved.
        QAbstractItemView::currentChanged(current, previous);
        this->viewport()->update();
        if (current.isValid())
            stashCurrent();
    }
    void focusInEvent(QFocusEvent* event) override {
        restoreCurrent();
        View::focusInEvent(event);
        // Qt reports the view itself as focused once the focus-in is over, after the report of its
        // current item: a reader would hear the table and not its row (a window restored with the
        // keys on it). The view reports its current item once more after that.
        QMetaObject::invokeMethod(
            this,
            [this] {
                const QModelIndex current = this->currentIndex();
                if (this->hasFocus() && current.isValid())
                    View::currentChanged(current, current);
            },
            Qt::QueuedConnection);
    }
    // Keys sent to a view of a window that is not active, which gets no focus-in.
    void keyPressEvent(QKeyEvent* event) override {
        restoreCurrent();
        View::keyPressEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        View::focusOutEvent(event);
        // A menu opened from the view works on its current row.
        if (event->reason() != Qt::PopupFocusReason && this->currentIndex().isValid())
            stashCurrent();
    }

private:
    void restoreCurrent() {
        if (away_.isValid() && this->selectionModel() && !this->currentIndex().isValid()) {
            stashing_ = true;
            this->selectionModel()->setCurrentIndex(away_, QItemSelectionModel::NoUpdate);
            stashing_ = false;
        }
        away_ = QPersistentModelIndex();
    }
    void stashCurrent() {
        if (!this->selectionModel())
            return;
        away_ = this->currentIndex();
        stashing_ = true;
        this->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        stashing_ = false;
    }

    QPersistentModelIndex away_;
    bool stashing_ = false;
};

} // namespace tardigon
