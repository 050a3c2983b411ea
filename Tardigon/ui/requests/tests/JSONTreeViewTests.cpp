#include "ui/requests/ImageLoading.h"
#include "ui/requests/ImagePreviewPopover.h"
#include "ui/requests/JSONTreeView.h"

#include "RequestViewTestSupport.h"
#include "qt/QtTestHarness.h"

#include <QAction>
#include <QHeaderView>
#include <QScrollBar>
#include <QTest>

namespace tardigon {
namespace {

using namespace std::chrono_literals;

JSONValue parsed(std::string_view json) {
    return JSONValue::parse(json);
}

std::string arrayOfObjects(int count) {
    std::string json = "[";
    for (int i = 0; i < count; ++i)
        json += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"tags":["a"]})";
    return json + "]";
}

TEST(JSONTreeView, OpensTopLevelContainersOneLevelOnlyUpToTwelveRows) {
    JSONTreeView view;
    view.show(parsed(arrayOfObjects(12)));
    JSONTreeModel* model = view.jsonModel();
    ASSERT_EQ(model->rowCount(), 12);
    for (int row = 0; row < 12; ++row)
        EXPECT_TRUE(view.isExpanded(model->index(row, 0))) << row;
    // Their own children stay closed.
    EXPECT_FALSE(view.isExpanded(model->index(1, 0, model->index(0, 0))));

    view.show(parsed(arrayOfObjects(13)));
    for (int row = 0; row < 13; ++row)
        EXPECT_FALSE(view.isExpanded(model->index(row, 0))) << row;
}

// Whether the row draws anything in its branch area (its disclosure triangle).
bool drawsTriangle(JSONTreeView& view, int row) {
    const QImage image = view.viewport()->grab().toImage();
    const QRect cell = view.visualRect(view.jsonModel()->index(row, 0));
    const QRect branch(0, cell.top(), view.indentation(), cell.height());
    const QRgb background = image.pixel(branch.topLeft());
    for (int y = branch.top(); y <= branch.bottom(); ++y)
        for (int x = branch.left(); x <= branch.right(); ++x)
            if (image.pixel(x, y) != background)
                return true;
    return false;
}

TEST(JSONTreeView, EmptyContainersKeepTheirTriangleAndHaveNoRows) {
    // Top-level ones, which the tree opens on its own when they have rows.
    JSONTreeView view;
    view.resize(500, 200);
    view.show(parsed(R"({"o":{},"a":[],"n":1,"full":{"k":1}})"));
    view.QWidget::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    JSONTreeModel* model = view.jsonModel();
    for (int row = 0; row < 2; ++row) {
        const QModelIndex index = model->index(row, 0);
        EXPECT_TRUE(model->hasChildren(index));
        EXPECT_EQ(model->rowCount(index), 0);
        EXPECT_TRUE(drawsTriangle(view, row)) << row;
    }
    EXPECT_FALSE(drawsTriangle(view, 2)) << "a number has no triangle";
    EXPECT_TRUE(view.isExpanded(model->index(3, 0)));
    EXPECT_EQ(model->index(0, 1).data().toString(), "{ 0 keys }");
    EXPECT_EQ(model->index(1, 1).data().toString(), "[ 0 items ]");
}

TEST(JSONTreeView, ContextMenuCopiesValueKeyAndPath) {
    JSONTreeView view;
    view.show(parsed(R"({"headers":{"content-type":"text/plain \"x\""},"list":[{"a":1}]})"));
    JSONTreeModel* model = view.jsonModel();
    const QModelIndex headers = model->index(0, 0);
    const QModelIndex type = model->index(0, 0, headers);
    const QModelIndex list = model->index(1, 0);
    auto copied = [&](const QModelIndex& index, const QString& title) {
        QObject owner;
        for (QAction* action : view.contextActions(index, &owner))
            if (action->text() == title)
                action->trigger();
        return qttest::clipboardText();
    };
    struct Case {
        QModelIndex index;
        QString title;
        QString text;
    };
    const Case cases[] = {
        {type, "Copy Path", R"(headers["content-type"])"},
        {type, "Copy Key", "content-type"},
        {type, "Copy Value", R"(text/plain "x")"},
        {list, "Copy Value", "[\n  {\n    \"a\": 1\n  }\n]"},
        {model->index(0, 0, list), "Copy Path", "list[0]"},
        {model->index(0, 0, list), "Copy Key", "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(copied(c.index, c.title), c.text) << c.title.toStdString();
    QObject owner;
    EXPECT_TRUE(view.contextActions(QModelIndex(), &owner).isEmpty());
}

class JSONTreeHoverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::useQtMainQueue(); }
    void SetUp() override {
        ASSERT_TRUE(server.isRunning());
        ImagePreviewCache::clear();
        const std::string json =
            R"({"name":"Ada","avatar":")" + server.url("/wide.png").toStdString() +
            R"(","bio":"hello","more":")" + server.url("/missing.png").toStdString() + R"("})";
        view.resize(600, 300);
        view.show(parsed(json));
        view.QWidget::show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    QPoint rowPoint(int row, int x = 300) {
        const QRect r = view.visualRect(view.jsonModel()->index(row, 1));
        return QPoint(x, r.center().y());
    }
    void moveTo(const QPoint& p) { QTest::mouseMove(view.viewport(), p); }

    testing::LocalServer server;
    JSONTreeView view;
};

TEST_F(JSONTreeHoverTest, DelayStartsOnAnImageRowAndSurvivesMovesWithinIt) {
    moveTo(rowPoint(0));
    EXPECT_EQ(view.hoveredIndex().row(), 0);
    EXPECT_FALSE(view.previewTimer().isActive());

    moveTo(rowPoint(1));
    ASSERT_TRUE(view.previewTimer().isActive());
    const int timer = view.previewTimer().timerId();
    moveTo(rowPoint(1, 320));
    EXPECT_EQ(view.previewTimer().timerId(), timer) << "a move within the row restarted the delay";

    // Another row before it fires cancels it.
    moveTo(rowPoint(2));
    EXPECT_FALSE(view.previewTimer().isActive());
    EXPECT_EQ(view.previewPopover(), nullptr);
}

TEST_F(JSONTreeHoverTest, RestingOpensThePreviewAndScrollingOrLeavingClosesIt) {
    moveTo(rowPoint(1));
    ASSERT_TRUE(qttest::waitUntil([&] { return view.previewPopover() != nullptr; }));
    ImagePreviewPopover* popover = view.previewPopover();
    EXPECT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::ToolTip));
    const QRect loading = popover->geometry();
    EXPECT_TRUE(qttest::waitUntil([&] { return !popover->image().isNull(); }, 20s));
    // Grown to the wide image, it stays centred below its value.
    EXPECT_NE(popover->size(), loading.size());
    EXPECT_NEAR(popover->geometry().center().x(), loading.center().x(), 1);
    EXPECT_EQ(popover->y(), loading.y());

    // Hover moves still reach the tree while the preview is open.
    moveTo(rowPoint(3));
    EXPECT_EQ(view.hoveredIndex().row(), 3);
    EXPECT_EQ(view.previewPopover(), nullptr);
    ASSERT_TRUE(qttest::waitUntil([&] { return view.previewPopover() != nullptr; }));
    EXPECT_TRUE(qttest::waitUntil(
        [&] { return view.previewPopover()->caption() == "404 Not Found"; }, 20s));

    QWheelEvent wheel(QPointF(rowPoint(3)), view.viewport()->mapToGlobal(QPointF(rowPoint(3))),
                      QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QCoreApplication::sendEvent(view.viewport(), &wheel);
    EXPECT_EQ(view.previewPopover(), nullptr);
    EXPECT_FALSE(view.hoveredIndex().isValid());

    moveTo(rowPoint(1));
    ASSERT_TRUE(qttest::waitUntil([&] { return view.previewPopover() != nullptr; }));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&view, &leave);
    EXPECT_EQ(view.previewPopover(), nullptr);
    EXPECT_FALSE(view.previewTimer().isActive());
}

TEST(JSONTreeView, ScreenshotsLightAndDark) {
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        JSONTreeView view;
        view.resize(560, 300);
        view.show(parsed(R"({"user":{"name":"Ada","age":36,"admin":true,"team":null},
                             "items":[{"id":1},{"id":2}],"0":"zero",
                             "headers":{"content-type":"application/json"}})"));
        view.QWidget::show();
        qttest::saveScreenshot(&view, dark ? "dark" : "light");
    }
    qttest::setDarkMode(false);
}

} // namespace
} // namespace tardigon
