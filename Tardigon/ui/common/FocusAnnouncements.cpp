#include "ui/common/FocusAnnouncements.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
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
    // A window announced as coming (holdFocusReportsForComingWindow), not shown yet.
    QElapsedTimer comingSince;
    QTimer* timer = nullptr;
    // A key being handled (from its arrival until the event loop turns), counted, and the key
    // during which the held report came.
    bool keyInHand = false;
    bool keyReleasePending = false;
    int keySerial = 0;
    int heldAtKey = -1;
    // The held report came before the key being handled: it goes out before what that key does
    // is told, unless the key takes the keys from its control first.
    bool heldBeforeKey = false;
    // The last report that went out at once (a menu's item, a pop-up list's).
    QPointer<QObject> listItemSent;
    int listItemSentChild = -1;
};

Announcements& state() {
    static Announcements announcements;
    return announcements;
}

// Long enough for a window manager to activate a new window, short enough that a window that
// never becomes active (no window manager) does not leave the reader without a word.
constexpr int awaitWindowMs = 400;
// A window announced as coming shows only once a queue has answered, which on a busy machine can
// take well over the wait for a shown window. A key pressed meanwhile ends the hold at once (the
// report goes before what it does), so only a reader who waits hears the control later.
constexpr int comingWindowMs = 2000;
// The focus settles within a few turns of the event loop (a pop-over closing after the sheet it
// opened, a view laid out again): a report goes out once it has been quiet this long, and
// reports that keep coming are not held longer than the cap, so a reader keeps up with the keys.
constexpr int quietMs = 40;
constexpr int holdCapMs = 200;

// A menu or the list of a pop-up button or of a completion: each arrow there is heard at once.
// Other popup windows (a popover under a button) are panes of controls the keys move between.
bool isPopupList(const QWidget* window) {
    return window->windowType() == Qt::Popup &&
           (qobject_cast<const QMenu*>(window) || qobject_cast<const QAbstractItemView*>(window) ||
            window->inherits("QComboBoxPrivateContainer"));
}

// A pop-up's list opened by keys reports its current item and then itself: a reader would end
// on the bare list, named as its pop-up, rather than on the choice. The list's own report is
// sent as its current item's: that item's place among the list's children, else -1.
int currentItemOfBareList(const QAccessibleEvent* event) {
    if (event->type() != QAccessible::Focus || event->child() >= 0)
        return -1;
    auto* view = qobject_cast<QAbstractItemView*>(event->object());
    if (!view || !isPopupList(view->window()) || !view->currentIndex().isValid())
        return -1;
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
    QAccessibleInterface* item = list ? list->focusChild() : nullptr;
    return item && item != list ? list->indexOfChild(item) : -1;
}

bool holds(const QAccessibleEvent* event) {
    if (!state().installed || state().delivering || event->type() != QAccessible::Focus)
        return false;
    auto* widget = qobject_cast<QWidget*>(event->object());
    if (!widget || qobject_cast<QMenu*>(widget) || qobject_cast<QMenuBar*>(widget))
        return false;
    if (isPopupList(widget->window()))
        return currentItemOfBareList(event) >= 0;
    return true;
}

// What the control with the keys says as it is used: a reader drops a text, value or selection
// change of an object it has not been told has the focus (and, having read the object on the
// change, drops the focus report that follows as nothing new), so such an event lets the held
// report go out first. A change of choice during the key that brought the keys there does not:
// a choice in a pop-up that then moves the keys on changes the pop-up's value on the way, and a
// closed pop-up tells its choice as its text as well.
bool usesControlWithKeys(const QAccessibleEvent* event) {
    const Announcements& s = state();
    const bool duringKeyThatMovedThem = s.keyInHand && s.heldAtKey == s.keySerial;
    switch (event->type()) {
    case QAccessible::ValueChanged:
        if (duringKeyThatMovedThem)
            return false;
        break;
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated:
        if (auto* box = qobject_cast<QComboBox*>(event->object());
            box && !box->isEditable() && duringKeyThatMovedThem)
            return false;
        break;
    case QAccessible::Selection:
    case QAccessible::SelectionAdd:
    case QAccessible::SelectionRemove:
    case QAccessible::SelectionWithin:
        break;
    default:
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(event->object());
    QWidget* focused = QApplication::focusWidget();
    return widget && focused && (widget == focused || focused->isAncestorOf(widget));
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
    QWidget* popup = QApplication::activePopupWidget();
    if (!widget || !focused || (popup && popup != widget->window()))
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

void sendHeldNow() {
    Announcements& s = state();
    s.heldBeforeKey = false;
    if (!s.held)
        return;
    if (s.timer)
        s.timer->stop();
    deliver(true);
}

// Whether `event` only says that a button is pressed or let go, which a reader does not speak.
bool onlyPressed(const QAccessibleEvent* event) {
    if (event->type() != QAccessible::StateChanged)
        return false;
    QAccessible::State pressed;
    pressed.pressed = true;
    const QAccessible::State changed =
        static_cast<const QAccessibleStateChangeEvent*>(event)->changedStates();
    return changed == pressed;
}

// Whether `event` reports where the keys are on another control than `widget` (or `target`, its
// focus proxy): a menu-bar title, a menu's item, a pop-up list's item, which are sent at once.
bool reportsAnotherControl(const QAccessibleEvent* event, const QWidget* widget,
                           const QWidget* target) {
    QObject* object = event->object();
    if (!object || object == widget || object == target)
        return false;
    if (event->type() == QAccessible::Focus)
        return true;
    auto* named = qobject_cast<QWidget*>(object);
    return named && (qobject_cast<QMenuBar*>(named) || isPopupList(named->window()));
}

// The first word of what the key being handled does, with a report held from before the key:
// the report goes out first, as the reader takes what follows for the control it last heard.
// A key that first takes the keys from that control (it hides, or lets them go) has the report
// dropped instead: the reader would ask about a control that neither has the keys nor shows.
// So does a key whose first word is where the keys went (a menu opened by its letter): the
// reader would hear a control the keys left in the same breath as the one they are on.
void beforeWhatTheKeyDoes(QAccessibleEvent* event) {
    Announcements& s = state();
    if (!s.held || !s.heldBeforeKey || s.delivering || onlyPressed(event))
        return;
    auto* widget = qobject_cast<QWidget*>(s.held.data());
    QWidget* focused = QApplication::focusWidget();
    QWidget* target = widget;
    while (target && target->focusProxy())
        target = target->focusProxy();
    if (!widget || !widget->isVisible() || !focused || (focused != widget && focused != target) ||
        reportsAnotherControl(event, widget, target)) {
        s.held.clear();
        s.heldBeforeKey = false;
        return;
    }
    sendHeldNow();
}

// On X11 Qt tells a window's activation change before it makes the switch, and the platform's
// bridge reads the window's state as it comes: the window becoming active is told as deactivated,
// and the one giving way to another window as activated again. The bridge tells each switch
// itself, from the window system, so these only make a reader hear a window activated twice.
bool toldBeforeTheSwitch(const QAccessibleEvent* event) {
    if (event->type() != QAccessible::StateChanged)
        return false;
    QAccessible::State active;
    active.active = true;
    auto* window = qobject_cast<QWidget*>(event->object());
    return window && window->isWindow() &&
           static_cast<const QAccessibleStateChangeEvent*>(event)->changedStates() == active;
}

void handle(QAccessibleEvent* event) {
    Announcements& s = state();
    if (toldBeforeTheSwitch(event))
        return;
    if (!holds(event)) {
        if (event->type() == QAccessible::Focus && !s.delivering) {
            // The last report inside a menu or a pop-up list, which the list's own report that
            // follows it must not repeat.
            s.listItemSent = event->object();
            s.listItemSentChild = event->child();
        }
        if (s.held && s.heldBeforeKey && s.keyInHand)
            beforeWhatTheKeyDoes(event);
        if (s.held && !s.delivering && usesControlWithKeys(event))
            sendHeldNow();
        passOn(event);
        return;
    }
    if (const int item = currentItemOfBareList(event); item >= 0) {
        // The list reported that item a moment ago: a reader would hear the choice twice.
        if (s.listItemSent == event->object() && s.listItemSentChild == item)
            return;
        QAccessibleEvent report(event->object(), QAccessible::Focus);
        report.setChild(item);
        s.delivering = true;
        QAccessible::updateAccessibility(&report);
        s.delivering = false;
        s.listItemSent = event->object();
        s.listItemSentChild = item;
        return;
    }
    if (!s.held)
        s.heldSince.start();
    // The keys left the list: it is heard again when it opens again on the same choice.
    s.listItemSent.clear();
    s.heldBeforeKey = false;
    s.heldAtKey = s.keyInHand ? s.keySerial : -1;
    s.held = event->object();
    s.heldChild = event->child();
    if (s.comingSince.isValid() && s.comingSince.elapsed() < comingWindowMs) {
        schedule(static_cast<int>(comingWindowMs - s.comingSince.elapsed()));
        return;
    }
    s.comingSince.invalidate();
    schedule(std::max(0, std::min<int>(quietMs, holdCapMs - s.heldSince.elapsed())));
}

// Notes each window shown that will take the keys once activated, and lets a held report go out
// before the next key is handled: what that key does belongs to the control the report names.
class ShownWindows : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
            Announcements& s = state();
            // A key is offered as a shortcut first, then pressed, and passed on to the parents
            // of a control that ignores it: only its arrival lets the held report go, not a
            // parent's turn after the control moved the keys.
            if (event->type() == QEvent::ShortcutOverride || !s.keyInHand) {
                // The user acts before the coming window: where the keys go is theirs to hear.
                s.comingSince.invalidate();
                if (s.held && !s.heldBeforeKey) {
                    // Goes out before the key's first word (beforeWhatTheKeyDoes), else once
                    // the key is handled.
                    if (s.timer)
                        s.timer->stop();
                    s.scheduled = false;
                    s.heldBeforeKey = true;
                }
                ++s.keySerial;
            }
            s.keyInHand = true;
            if (!s.keyReleasePending) {
                s.keyReleasePending = true;
                QTimer::singleShot(0, qApp, [] {
                    state().keyInHand = false;
                    state().keyReleasePending = false;
                    if (state().heldBeforeKey)
                        sendHeldNow();
                });
            }
            return false;
        }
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
        state().comingSince.invalidate(); // it came: waited for as any shown window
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

void holdFocusReportsForComingWindow() {
    state().comingSince.start();
}

bool isHeldFocusReport(const QAccessibleEvent* event) {
    return event && holds(event);
}

void sendHeldFocusReport() {
    sendHeldNow();
}

bool holdsFocusReport() {
    return state().held != nullptr;
}

} // namespace tardigon
