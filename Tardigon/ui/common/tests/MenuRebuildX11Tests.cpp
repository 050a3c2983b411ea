// A menu rebuilt while open, on a real X server: the window system answers the menu's changes of
// size later, through its own events, which an offscreen platform never sends.

#include "ui/common/MenuRebuild.h"

#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QTest>

namespace tardigon {
namespace {

using namespace std::chrono_literals;

// Counts the pointer leaving `menu`, as the X server reports it.
struct Leaves : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::Leave;
        return false;
    }
};

// The pointer away from the open menu, the keys on "iPad Air": the menu rebuilt with the same
// devices still has "iPad Air" highlighted once the X server has answered, and the next Down
// goes on to "iPad mini". Emptied on the way, the menu let its highlight go on the pointer's
// leave that the X server then reported. A reader hears nothing of the rebuild: the highlight
// it heard is where it was, and no key was pressed.
TEST(MenuRebuildX11, AnOpenMenuRebuiltKeepsItsHighlightOnceTheServerAnswered) {
    TARDIGON_REQUIRE_X11();
    QWidget window;
    window.setGeometry(0, 0, 200, 100);
    window.show();
    QMenu menu(&window);
    auto fill = [&] {
        for (const char* title : {"Any Simulator", "iPhone 15", "iPad Air", "iPad mini"})
            menu.addAction(QString::fromUtf8(title));
    };
    rebuildMenu(&menu, fill);
    QCursor::setPos(900, 700);
    menu.popup(QPoint(20, 20));
    ASSERT_TRUE(qttest::waitUntil([&] { return menu.isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    menu.setActiveAction(menu.actions().at(2));
    Leaves leaves;
    menu.installEventFilter(&leaves);
    qttest::FocusReportAudit audit;
    audit.clear();

    for (int rebuild = 1; rebuild <= 2; ++rebuild) {
        SCOPED_TRACE(rebuild);
        rebuildMenu(&menu, fill);
        ASSERT_EQ(menu.actions().size(), 4);
        // A round trip to the server: whatever it says about the rebuild comes before the
        // answer, and is handled while the answer is waited for.
        (void)QCursor::pos();
        qttest::waitUntil([&] { return leaves.count > 0 || !menu.activeAction(); }, 500ms);
        ASSERT_NE(menu.activeAction(), nullptr) << "nothing is highlighted";
        EXPECT_EQ(menu.activeAction()->text(), "iPad Air");
        EXPECT_EQ(audit.reports().join('\n').toStdString(), "") << "heard with no key pressed";
    }
    QTest::keyClick(&menu, Qt::Key_Down);
    ASSERT_NE(menu.activeAction(), nullptr);
    EXPECT_EQ(menu.activeAction()->text(), "iPad mini");
    ASSERT_EQ(audit.reports().size(), 1);
    EXPECT_TRUE(audit.reports().front().contains("iPad mini"))
        << audit.reports().front().toStdString();
    menu.hide();
}

} // namespace
} // namespace tardigon
