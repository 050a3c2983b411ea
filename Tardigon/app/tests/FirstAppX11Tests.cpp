// Onboarding handing over to the main window's add menu, on a real X server: there the main
// window becomes active only when the server says so, after the onboarding window has gone.

#include "qt/QtTestHarness.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <filesystem>

#include "AppDelegate.h"
#include "QtMainQueue.h"
#include "core/analytics/Analytics.h"
#include "core/proxy/ProxyController.h"
#include "platform/Defaults.h"
#include "ui/mainwindow/MainViewController.h"
#include "ui/mainwindow/SidebarView.h"
#include "ui/onboarding/OnboardingWindowController.h"

namespace tardigon {
namespace {

class FirstAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainQueue::setBackend(std::make_shared<QtMainQueue>());
        folder = std::filesystem::temp_directory_path() /
                 ("first-app-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        defaults = std::make_shared<Defaults>("com.orvendal.Tardigon", folder);
    }
    void TearDown() override {
        delegate.reset();
        defaults.reset();
        MainQueue::setBackend(nullptr);
        std::filesystem::remove_all(folder);
    }
    AppDelegate& launch() {
        AppDelegate::Options options;
        options.defaults = defaults;
        ProxyController::Options proxy;
        proxy.submitActivation = [](std::shared_ptr<ExtensionActivationRequest>) {};
        options.proxy = ProxyController::make(std::move(proxy));
        options.probePort = 0;
        options.automationPort = 0;
        delegate = std::make_unique<AppDelegate>(options);
        delegate->finishLaunching(false);
        return *delegate;
    }
    // The window as it shows with `menu` over it, which is a window of its own.
    static void saveWithMenu(QWidget* window, QMenu* menu, const QString& name) {
        QPixmap picture = window->grab();
        QPainter(&picture).drawPixmap(menu->mapToGlobal(QPoint()) - window->mapToGlobal(QPoint()),
                                      menu->grab());
        QLabel shown;
        shown.setPixmap(picture);
        shown.resize(picture.deviceIndependentSize().toSize());
        qttest::saveScreenshot(&shown, name);
    }

    std::filesystem::path folder;
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AppDelegate> delegate;
};

// Return on the done page's "Choose Your First App" opens the add menu under the button that
// adds an app in the main window; Escape closes it and leaves the focus on a control of the main
// window, active, where Tab goes on.
TEST_F(FirstAppTest, ReturnOpensTheAddMenuAtItsButtonAndEscapeLeavesTheFocusInTheMainWindow) {
    TARDIGON_REQUIRE_X11();
    AppDelegate& app = launch();
    ASSERT_NE(app.onboarding(), nullptr);
    OnboardingWindowController* onboarding = app.onboarding();
    ASSERT_TRUE(qttest::waitUntil([&] { return onboarding->window()->isActiveWindow(); }));
    onboarding->goToAllow();
    app.proxy()->extensionState = {ProxyController::ExtensionState::Ready{}};
    app.proxy()->hasConfiguration = true;
    app.proxy()->notifyChange();
    // The cross-fade to the done page has ended.
    ASSERT_TRUE(qttest::waitUntil([&] {
        return QApplication::focusWidget() == onboarding->firstAppButton() &&
               !onboarding->pageView(OnboardingWindowController::Page::allow)->isVisible();
    }));
    QTest::keyClick(onboarding->firstAppButton(), Qt::Key_Return);
    ASSERT_EQ(app.onboarding(), nullptr);

    SidebarView* sidebar = app.mainViewController()->sidebar();
    ASSERT_TRUE(
        qttest::waitUntil([&] { return sidebar->addMenu() && sidebar->addMenu()->isVisible(); }));
    QMenu* menu = sidebar->addMenu();
    // No rule yet: the sidebar is hidden and the getting-started step's "Add App…" adds one.
    QWidget* anchor = sidebar->isVisible() ? static_cast<QWidget*>(sidebar->addButton()) : nullptr;
    if (!anchor)
        for (QPushButton* button : app.window()->findChildren<QPushButton*>())
            if (button->isVisible() && button->text() == QStringLiteral("Add App…"))
                anchor = button;
    ASSERT_NE(anchor, nullptr);
    const QPoint foot = anchor->mapToGlobal(QPoint(0, anchor->height()));
    EXPECT_LE((menu->geometry().topLeft() - foot).manhattanLength(), 8)
        << "menu at " << menu->x() << "," << menu->y() << ", its button's foot at " << foot.x()
        << "," << foot.y();
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QTest::qWait(50);
        saveWithMenu(app.window(), menu, dark ? "add-menu-dark" : "add-menu-light");
    }
    qttest::setDarkMode(false);

    QTest::keyClick(menu, Qt::Key_Escape);
    ASSERT_TRUE(qttest::waitUntil([&] { return sidebar->addMenu() == nullptr; }));
    ASSERT_TRUE(qttest::waitUntil([&] {
        QWidget* focused = QApplication::focusWidget();
        return app.window()->isActiveWindow() && focused && focused->window() == app.window();
    })) << "active: "
        << (QApplication::activeWindow() ? "a window" : "none")
        << ", focus: " << (QApplication::focusWidget() ? "a widget" : "none");
    EXPECT_EQ(QApplication::focusWidget(), anchor);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->window(), app.window());
}

} // namespace
} // namespace tardigon
