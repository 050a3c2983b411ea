#pragma once

// What widget tests use besides gtest. The harness main (QtTestMain.cpp) has already created the
// QApplication when a test starts: offscreen, Fusion style, the fixed light palette, DejaVu Sans
// at 13 px, non-native dialogs, no quitting on the last window closed, LANG=C.UTF-8, TZ=UTC and a
// private HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR for the whole program.

#include <QApplication>
#include <QImage>
#include <QList>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

class QAction;
class QMenu;
class QMenuBar;
class QMessageBox;
class QFileDialog;
class QWidget;
class QWindow;

namespace tardigon::qttest {

using namespace std::chrono_literals;

// The two palettes tests switch between. Their window colours sit far from the dark-mode
// threshold (lightness 128) on either side.
QPalette lightPalette();
QPalette darkPalette();
// Applies the light or dark palette to the application and delivers the palette change events.
void setDarkMode(bool dark);

// Runs the event loop until `condition` holds; false when it still does not after `timeout`.
// The default only bounds a failure: sanitizer builds on a few busy cores can take seconds for
// what a quiet machine does at once.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s);

// An action's title without its mnemonic markers ("&Open" reads "Open", "R&&D" reads "R&D").
QString plainTitle(const QString& title);

// Triggers the menu item found by following `path` through titles (mnemonics ignored): the first
// title names an item among `actions`, every further one an item of the previous item's menu.
// False when a title is missing, or the item is disabled.
bool clickMenuItem(const QList<QAction*>& actions, const QStringList& path);
bool clickMenuItem(QMenuBar* bar, const QStringList& path);
bool clickMenuItem(QMenu* menu, const QStringList& path);
// The same through the menu bar of a main window (or the window's own actions when it has none).
bool clickMenuItem(QWidget* window, const QStringList& path);
// For a menu run with exec() (context menus): once it is open, triggers the item at `path`
// inside it and closes it. Call before the code that opens the menu.
void clickPopupMenuItemWhenShown(const QStringList& path, std::chrono::milliseconds timeout = 5s);

// The message box currently shown, or null.
QMessageBox* visibleMessageBox();
// Presses the button titled `buttonText` (mnemonics ignored) of the message box shown now.
bool answerMessageBox(const QString& buttonText);
// For a message box run with exec(): presses the button once the box appears. Call before the
// code that shows it.
void answerMessageBoxWhenShown(const QString& buttonText, std::chrono::milliseconds timeout = 5s);

// The shown top-level widget of type T (a custom dialog or sheet), or null.
template <class T> T* visibleDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<T*>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// The (non-native) file dialog currently shown, or null.
QFileDialog* visibleFileDialog();
// Types `fileName` (a path, absolute or relative to the shown folder; may be empty) into the file
// dialog shown now and presses the button titled `buttonText` ("Save", "Open", "Cancel"...).
bool answerFileDialog(const QString& fileName, const QString& buttonText);
void answerFileDialogWhenShown(const QString& fileName, const QString& buttonText,
                               std::chrono::milliseconds timeout = 5s);

// The text on the application's clipboard.
QString clipboardText();

// Grabs `widget` into <build>/screenshots/<Suite>.<Test>-<name>.png for people to look at, and
// checks that the image has the widget's size and is not one flat colour. Never compares pixels.
// Returns the image.
QImage saveScreenshot(QWidget* widget, const QString& name);

// True when the program runs on a real X server (Xvfb), false offscreen.
bool hasX11();

// A key as the window system reports it to `window`: tried as a shortcut at once (a menu bar's
// letter opens its menu right here) and itself delivered only by the next processEvents(), in
// turn with the keys queued before it, as Qt does with keys read in one batch on a busy machine.
void keyFromWindowSystem(QWindow* window, QEvent::Type type, int key,
                         Qt::KeyboardModifiers modifiers, bool autoRepeat = false);

} // namespace tardigon::qttest

// Skips the current test unless the program runs on Xvfb (programs named under XVFB in
// tardigon_add_qt_tests run there when Xvfb is installed).
#define TARDIGON_REQUIRE_X11()                                                                     \
    do {                                                                                           \
        if (!::tardigon::qttest::hasX11())                                                         \
            GTEST_SKIP() << "needs an X server: install xvfb (scripts/setup) to run this test";    \
    } while (false)
