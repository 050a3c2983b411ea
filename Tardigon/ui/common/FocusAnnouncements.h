#pragma once

class QAccessibleEvent;

namespace tardigon {

// A screen reader hears only where the keys land. Qt reports every control the focus passes on
// the way: the control behind a menu gets the keys back as the menu closes, just before the
// dialog its item opens takes them; a focused control that hides hands them to the next one in
// the window before the code puts them where they belong. Each focus report of a window's control
// is therefore held until the focus has been still for a moment (a few hundredths of a second),
// and only the last one goes out, and only while that control still has the keys. A window just
// shown that has not been activated yet (under a window manager that comes a moment later) is
// waited for, briefly: the control behind it is not announced on the way to it. (Qt gives the
// keys, and reports them, only in the active window, so a report never goes out for a control of
// a window before its activation, and that activation's report is its first.) A held
// report goes out at once, when its control still has the keys, before that control's first
// text, value or selection change and before what the next key does is told (or once that key
// is handled): a reader ignores changes of an object it has not heard take the focus. A key that
// takes the keys from the control first (it hides, or lets them go), or whose first word is a
// report on another control (a menu-bar title, a menu's item), drops its report. Reports
// inside menus and pop-up lists go out at once; those in other popup windows (a popover's pane)
// are held like a window's. A window's activation is told once, by the platform's bridge.
// Idempotent; needs the QApplication.
void installFocusAnnouncements();

// Called by code that is about to move the keys into a window it opens only once a queue has
// answered (a question after a button that hides as it is pressed): the reports of controls the
// keys pass until that window shows are held, for up to two seconds or until the next key, so a
// busy machine's slower answer does not make a reader hear the control in between.
void holdFocusReportsForComingWindow();

// Whether `event` is a focus report the announcements hold back (to send later, or never), as
// opposed to one going out to assistive technology now. For listeners that stand in for a reader.
bool isHeldFocusReport(const QAccessibleEvent* event);

// Whether a focus report is held now (to go out later, or never). Changes nothing: for tests that
// let the focus settle before what they do next, as a user's next key comes after the reader spoke.
bool holdsFocusReport();

// Sends the held report now, as the turn of the event loop would, for listeners that read before
// it turns.
void sendHeldFocusReport();

} // namespace tardigon
