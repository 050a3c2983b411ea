#include "ui/common/FocusAnnouncements.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace tardigon {

namespace {

using UpdateHandler = void (*)(QAccessibleEvent*);

struct Announcements {
    UpdateHandler next = nullptr;
    bool installed = false;
    bool delivering = false;
    bool scheduled = false;
    // The last focus report held since the event loop last turned.
    QPointer<QObject> held;
    int heldChild = -1;
    QElapsedTimer heldSince;
    // A window shown and not yet active, and how long it is waited for.
    QPointer<QWidget> awaited;
    QElapsedTimer awaitedSince;
    QTimer* timer = nullptr;
};

Announcements& state() {
    static Announcements announcements;
    return announcements;
}

// Long enough for a window manager to activate a new window, short enough that a window that
// never becomes active (no window manager) does not leave the reader without a word.
constexpr int awaitWindowMs = 400;
// The focus settles within a few turns of the event loop (a pop-over closing after the sheet it
// opened, a view laid out again): a report goes out once it has been quiet this long, and
// reports that keep coming are not held longer than the cap, so a reader keeps up with the keys.
constexpr int quietMs = 40;
constexpr int holdCapMs = 200;

bool holds(const QAccessibleEvent* event) {
    if (!state().installed || state().delivering || event->type() != QAccessible::Focus)
        return false;
    auto* widget = qobject_cast<QWidget*>(event->object());
    if (!widget || qobject_cast<QMenu*>(widget) || qobject_cast<QMenuBar*>(widget))
        return false;
    return widget->window()->windowType() != Qt::Popup;
}

// Passes `event` on as if the announcements were not there.
void passOn(QAccessibleEvent* event) {
    if (state().next) {
        state().next(event);
        return;
    }
    // No handler below this one: the platform's bridge, which Qt reaches when none is installed.
    const UpdateHandler top = QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(top);
}

void schedule(int delayMs);

void deliver(bool now = false) {
    Announcements& s = state();
    s.scheduled = false;
    if (!s.held)
        return; // sent early
    if (!now && s.awaited && s.awaited->isVisible() && !s.awaited->isActiveWindow() &&
        s.awaitedSince.elapsed() < awaitWindowMs) {
        schedule(15);
        return;
    }
    s.awaited.clear();
    auto* widget = qobject_cast<QWidget*>(s.held.data());
    const int child = s.heldChild;
    s.held.clear();
    QWidget* focused = QApplication::focusWidget();
    if (!widget || !focused || QApplication::activePopupWidget())
        return;
    QWidget* target = widget;
    while (target->focusProxy())
        target = target->focusProxy();
    if (widget != focused && target != focused)
        return;
    QAccessibleEvent report(widget, QAccessible::Focus);
    report.setChild(child);
    // Sent through every handler, so that listeners installed later hear it too; this one lets
    // it pass while it is being delivered.
    s.delivering = true;
    QAccessible::updateAccessibility(&report);
    s.delivering = false;
}

void schedule(int delayMs) {
    Announcements& s = state();
    if (!s.timer) {
        s.timer = new QTimer(qApp);
        s.timer->setSingleShot(true);
        QObject::connect(s.timer, &QTimer::timeout, [] { deliver(); });
    }
    s.scheduled = true;
    s.timer->start(delayMs);
}

void handle(QAccessibleEvent* event) {
    if (!holds(event)) {
        passOn(event);
        return;
    }
    Announcements& s = state();
    if (!s.held)
        s.heldSince.start();
    s.held = event->object();
    s.heldChild = event->child();
    schedule(std::max(0, std::min<int>(quietMs, holdCapMs - s.heldSince.elapsed())));
}

// Notes each window shown that will take the keys once activated.
class ShownWindows : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const Qt::WindowType type = widget->windowType();
        if (!widget->isWindow() || type == Qt::Popup || type == Qt::ToolTip ||
            type == Qt::SplashScreen || widget->testAttribute(Qt::WA_ShowWithoutActivating) ||
            (widget->windowFlags() & Qt::WindowDoesNotAcceptFocus) || widget->isActiveWindow())
            return false;
        state().awaited = widget;
        state().awaitedSince.start();
        return false;
    }
};

} // namespace

void installFocusAnnouncements() {
    Announcements& s = state();
    if (s.installed)
        return;
    s.installed = true;
    s.next = QAccessible::installUpdateHandler(&handle);
    qApp->installEventFilter(new ShownWindows(qApp));
}

bool isHeldFocusReport(const QAccessibleEvent* event) {
    return event && holds(event);
}

void sendHeldFocusReport() {
    if (!state().held)
        return;
    if (state().timer)
        state().timer->stop();
    deliver(true);
}

} // namespace tardigon
