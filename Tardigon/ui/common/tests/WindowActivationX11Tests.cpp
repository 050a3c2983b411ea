// Bringing a window back to the front under a real window manager: it must also ask for the
// keys. Without a window manager (offscreen, or a bare X server) every shown window seems to get
// them, so only this test sees a window that is raised but left without the focus.

#include "ui/common/WindowActivation.h"

#include "qt/QtTestHarness.h"
#include "qt/XvfbServer.h"

#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QVBoxLayout>

namespace tardigon {
namespace {

using namespace std::chrono_literals;

// A window with a field that shows what is typed into it.
struct TypingWindow {
    explicit TypingWindow(const QString& title) {
        window.setWindowTitle(title);
        auto* layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        field->setAccessibleName(title);
        layout->addWidget(field);
        window.resize(320, 120);
    }
    QWidget window;
    QLineEdit* field;
};

// Types `text` as the X server's keyboard does, into whatever window has the X input focus.
bool typeOnTheKeyboard(const QString& text) {
    QProcess xdotool;
    xdotool.start(QString::fromStdString(qttest::findOnPath("xdotool")),
                  {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
    return qttest::waitUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 20s) &&
           xdotool.exitCode() == 0;
}

TEST(WindowActivationX11, AWindowBroughtBackGetsTheKeys) {
    TARDIGON_REQUIRE_X11();
    const std::string openbox = qttest::findOnPath("openbox");
    if (openbox.empty())
        GTEST_SKIP() << "needs a window manager: install openbox (scripts/setup)";
    if (qttest::findOnPath("xdotool").empty() || qttest::findOnPath("xprop").empty())
        GTEST_SKIP() << "needs xdotool and xprop (x11-utils): scripts/setup installs them";
    QProcess manager;
    manager.start(QString::fromStdString(openbox), {QStringLiteral("--sm-disable")});
    ASSERT_TRUE(manager.waitForStarted());

    // The window manager runs once it names itself on the root window.
    ASSERT_TRUE(qttest::waitUntil(
        [] {
            QProcess xprop;
            xprop.start(QStringLiteral("xprop"),
                        {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            xprop.waitForFinished(5000);
            return xprop.readAll().contains("window id");
        },
        20s));

    TypingWindow first(QStringLiteral("First"));
    TypingWindow second(QStringLiteral("Second"));
    bringToFront(&first.window);
    ASSERT_TRUE(qttest::waitUntil([&] { return first.window.isActiveWindow(); }, 20s));

    bringToFront(&second.window);
    ASSERT_TRUE(qttest::waitUntil([&] { return second.window.isActiveWindow(); }, 20s));
    ASSERT_TRUE(typeOnTheKeyboard(QStringLiteral("b")));
    EXPECT_TRUE(qttest::waitUntil([&] { return second.field->text() == "b"; }, 20s));

    // Brought back while the other window has the keys.
    bringToFront(&first.window);
    EXPECT_TRUE(qttest::waitUntil([&] { return first.window.isActiveWindow(); }, 10s));
    ASSERT_TRUE(typeOnTheKeyboard(QStringLiteral("a")));
    EXPECT_TRUE(qttest::waitUntil([&] { return first.field->text() == "a"; }, 10s));
    EXPECT_EQ(second.field->text(), "b");

    manager.terminate();
    manager.waitForFinished(5000);
}

} // namespace
} // namespace tardigon
