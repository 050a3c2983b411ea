#pragma once

// What a screen reader would find wrong in a window: read through Qt's accessibility interface,
// the way the platform bridge reads it, not through the widgets.

#include <QPointer>
#include <QString>
#include <QStringList>

class QAccessibleEvent;
class QWidget;

namespace tardigon::qttest {

// Walks the accessible tree below `root` (shown parts only) and lists every fault, one line each
// with the path of roles and names that leads to it:
// - a control that acts (button, check box, radio button, combo box, text field, page tab,
//   slider, spin box, link, table, list, tree, cell) or an image with an empty name;
// - a checkable button of an exclusive group exposed as a check box (it is a radio button);
// - a checkable button whose state does not tell that it is checkable, or whether it is checked;
// - a window exposed as anything but a window or a dialog, or without a name;
// - a description or name that is markup rather than plain text;
// - a widget in the Tab order without a name, or a container that takes the focus without one;
// - a widget in the Tab order of role filler (a reader passes over it in silence);
// - a description that repeats the name, or a text field's placeholder read as its description;
// - a combo box named only by the choice it shows;
// - in the menus of `root` (its own and those below it, shown or not), a checkable item of an
//   exclusive group that is not exposed as a radio item.
QStringList accessibilityFaults(QWidget* root);

// The widgets Tab visits in `window` from `start` (the first focusable one when null), each by
// its accessible name (else its class), until the chain comes back to the first.
QStringList tabOrder(QWidget* window, QWidget* start = nullptr);

// Listens, while it lives, to the focus events the widgets send a screen reader and lists each
// one that names something other than what has the keyboard focus: the reader would announce a
// control the user is not on. A report inside the open popup (a menu's item) counts as right.
// It also reads each report as a reader does, at once and again once the event loop has turned
// (as the platform bridge answers a reader's later questions): the named object's role, name,
// states, text and description, and each object up to its window; and, as a reader keeps what it
// was told about, it asks again about every object it has read while the application still
// knows it, each time it reads. The later read finds
// - a description of the named object, or of one above it, that is markup;
// - more than one object of the focused window in the focused state (a view and its current
//   item, or a control and its focus proxy, are one), or an unnamed container focused;
// - a container focused beside a control inside it that has the keys (a dialog's button box
//   beside its default button);
// - a focused object in a minimized window.
// A report that names a control without a name is false too.
// So is a report followed, before the event loop turns and with no key or click between, by one
// on another control: the keys only passed what it names (the control behind a menu, before the
// dialog its item opens; a control that hides). So is, with turns of the event loop between, the
// report on the control the keys went back to as a menu, the menu bar or a pop-over let them go,
// when the next one, with no key or click between, is in another window (the one its item
// opened). Reports the application's own announcements hold back are heard as it sends them.
// One at a time. The widgets send these only while Qt's accessibility is on, which no bridge
// turns on offscreen: the audit turns it on while it lives (isListening() says whether it is).
class FocusReportAudit {
public:
    FocusReportAudit();
    ~FocusReportAudit();
    FocusReportAudit(const FocusReportAudit&) = delete;
    FocusReportAudit& operator=(const FocusReportAudit&) = delete;

    // One line per false report: what it named and what had the focus. Reads still waiting for
    // the event loop are done first.
    QStringList faults() const;
    // What each focus report named, in order.
    QStringList reports() const;
    void clear();
    // Whether the widgets send focus reports here at all.
    static bool isListening();

private:
    // What a reader keeps of a report to ask about later: the objects by their ids.
    struct LaterRead {
        QList<unsigned> ids;
        QString report;
        QPointer<QObject> named;
        int inputs = 0; // keys and clicks seen before it
    };
    static void handle(QAccessibleEvent* event);
    void check(QAccessibleEvent* event);
    void readLater() const;

    mutable QStringList faults_;
    QStringList reports_;
    mutable QList<LaterRead> laterReads_;
    mutable QList<unsigned> knownIds_;
    void (*previousHandler_)(QAccessibleEvent*) = nullptr;
    bool wasActive_ = false;
};

} // namespace tardigon::qttest
