// The conditions picker with its tiles, and the custom conditions sheet.

#include "core/store/PresetStore.h"
#include "platform/MainQueue.h"
#include "ui/common/ElidedLabel.h"
#include "ui/editor/ConditionsPickerView.h"
#include "ui/editor/ConditionsSheet.h"
#include "ui/editor/EditorControls.h"
#include "ui/editor/PresetTileView.h"

#include "qt/QtTestHarness.h"

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace tardigon {
namespace {

// The main queue as the Qt loop of the test, as the application runs it.
class QtLoopQueue : public MainQueueBackend {
public:
    void post(Work work) override {
        QTimer::singleShot(0, qApp, [work = std::move(work)] { work(); });
    }
    void postAfter(std::chrono::nanoseconds delay, Work work) override {
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), qApp,
                           [work = std::move(work)] { work(); });
    }
    bool isCurrent() const override { return QThread::currentThread() == qApp->thread(); }
};

NetworkConditions builtIn(const std::string& name) {
    for (const NetworkPreset& p : NetworkConditions::presets())
        if (p.name == name)
            return p.conditions;
    return {};
}

class ConditionsPickerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainQueue::setBackend(std::make_shared<QtLoopQueue>()); }
    void SetUp() override {
        store.saved.clear();
        store.save();
        window.resize(672, 480);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(16, 16, 16, 16);
        picker = new ConditionsPickerView(store, &window);
        layout->addWidget(picker);
        picker->onChange = [this](const NetworkConditions& c) { changes.push_back(c); };
        picker->onAirplaneMode = [this] { ++airplaneClicks; };
        window.show();
        ASSERT_TRUE(qttest::waitUntil([&] { return window.isVisible(); }));
    }
    void TearDown() override {
        if (ConditionsSheet* sheet = ConditionsPickerView::openSheet())
            sheet->reject();
        QCoreApplication::processEvents();
        qttest::setDarkMode(false);
    }
    void show(const NetworkConditions& conditions, bool airplane = false) {
        picker->conditions = conditions;
        picker->isAirplaneMode = airplane;
        picker->rebuildTiles();
        picker->layoutIfNeeded();
    }
    PresetTileView* tile(const std::string& title) {
        for (PresetTileView* t : picker->tiles())
            if (t->tile().title == title)
                return t;
        return nullptr;
    }
    std::vector<std::string> selectedTitles() {
        std::vector<std::string> out;
        if (picker->fullSpeedTile()->isSelected())
            out.push_back("No Throttling");
        for (PresetTileView* t : picker->tiles())
            if (t->isSelected())
                out.push_back(t->tile().title);
        return out;
    }
    void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(20, 20)); }

    PresetStore store{std::make_shared<Defaults>("test.editor.presets")};
    QWidget window;
    ConditionsPickerView* picker = nullptr;
    std::vector<NetworkConditions> changes;
    int airplaneClicks = 0;
};

TEST_F(ConditionsPickerTest, ClicksReportChoicesAndSavedPresetsCanBeDeleted) {
    store.saved = {{"My 3G", builtIn("3G")}};
    store.save();
    show(builtIn("3G"));
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"3G"});
    EXPECT_FALSE(tile("3G")->checkmark()->isHidden());
    EXPECT_TRUE(tile("My 3G")->checkmark()->isHidden());
    EXPECT_TRUE(tile("3G")->actions().isEmpty());
    EXPECT_EQ(picker->heightForWidth(640), 92 + 3 * 78 + 2 * 10);
    qttest::saveScreenshot(&window, "3g-light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(&window, "3g-dark");
    qttest::setDarkMode(false);

    click(tile("Edge"));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.back(), builtIn("Edge"));
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"Edge"});

    // Airplane Mode only tells the owner.
    click(tile("Airplane Mode"));
    EXPECT_EQ(airplaneClicks, 1);
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"Edge"});
    show(builtIn("Edge"), true);
    EXPECT_EQ(selectedTitles(), std::vector<std::string>{"Airplane Mode"});
    EXPECT_TRUE(picker->tiles().back()->tile().isPlaceholder);

    click(picker->fullSpeedTile());
    EXPECT_EQ(changes.back(), NetworkConditions::unrestricted());

    // Pressing, dragging out and releasing does not click.
    PresetTileView* lte = tile("LTE");
    QTest::mousePress(lte, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(lte->isPressed());
    QTest::mouseRelease(lte, Qt::LeftButton, {}, QPoint(-30, 10));
    EXPECT_EQ(changes.size(), 2u);

    // The saved preset's menu deletes it; the store's notification rebuilds the grid.
    show(builtIn("3G"));
    const QList<QAction*> menu = tile("My 3G")->actions();
    ASSERT_EQ(menu.size(), 1);
    EXPECT_EQ(menu[0]->text(), "Delete \u201CMy 3G\u201D");
    menu[0]->trigger();
    EXPECT_TRUE(store.saved.empty());
    EXPECT_TRUE(qttest::waitUntil([&] { return tile("My 3G") == nullptr; }));
}

TEST_F(ConditionsPickerTest, TilesAreAccessibleButtons) {
    show({std::nullopt, std::nullopt, 150, 0, 0});
    PresetTileView* custom = picker->tiles().back();
    EXPECT_EQ(custom->tile().title, "Custom");
    EXPECT_TRUE(custom->isSelected());
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(tile("3G"));
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::Button);
    EXPECT_EQ(a11y->text(QAccessible::Name), "3G, down 780 kbps, up 330 kbps, 200 ms latency");
    ASSERT_NE(a11y->actionInterface(), nullptr);
    a11y->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.back(), builtIn("3G"));
}

TEST_F(ConditionsPickerTest, CustomSheetValidatesSavesAndReplacesInPlace) {
    store.saved = {{"Office", {5000, 1000, 30, 0, 0}}, {"Home", {20000, 5000, 10, 0, 0}}};
    store.save();
    show({std::nullopt, std::nullopt, 150, 0, 0});
    click(picker->tiles().back());
    ConditionsSheet* sheet = qttest::visibleDialog<ConditionsSheet>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet, ConditionsPickerView::openSheet());
    EXPECT_EQ(sheet->field(SheetField::download)->text(), "");
    EXPECT_EQ(sheet->field(SheetField::latency)->text(), "150");
    EXPECT_EQ(sheet->field(SheetField::loss)->text(), "0");
    EXPECT_TRUE(sheet->applyButton()->isEnabled());
    EXPECT_EQ(sheet->messageLabel()->text(), "");

    sheet->field(SheetField::jitter)->setText("-1");
    EXPECT_EQ(textRole(sheet->field(SheetField::jitter)), SemanticColor::systemRed);
    EXPECT_EQ(sheet->messageLabel()->text(),
              "Enter numbers of 0 or more; loss can't be over 100%.");
    EXPECT_FALSE(sheet->applyButton()->isEnabled());
    qttest::saveScreenshot(sheet, "invalid-light");
    sheet->field(SheetField::jitter)->setText("");
    EXPECT_EQ(textRole(sheet->field(SheetField::jitter)), SemanticColor::label);

    sheet->field(SheetField::download)->setText("0");
    QTest::keyClicks(sheet->nameField(), "3g");
    EXPECT_TRUE(sheet->saveCheckbox()->isChecked());
    EXPECT_EQ(qttest::plainTitle(sheet->applyButton()->text()), "Save & Apply");
    EXPECT_FALSE(sheet->applyButton()->isEnabled());
    sheet->nameField()->setText(" OFFICE ");
    EXPECT_EQ(sheet->messageLabel()->text(), "This replaces your saved \u201COFFICE\u201D preset.");
    EXPECT_TRUE(sheet->applyButton()->isEnabled());
    qttest::saveScreenshot(sheet, "replace-light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(sheet, "replace-dark");
    qttest::setDarkMode(false);

    sheet->applyButton()->click();
    const NetworkConditions applied{0, std::nullopt, 150, 0, 0};
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.back(), applied);
    const std::vector<NetworkPreset> replaced{{"OFFICE", applied},
                                              {"Home", {20000, 5000, 10, 0, 0}}};
    EXPECT_EQ(store.saved, replaced);
    EXPECT_EQ(PresetStore(store.defaults()).saved, replaced);
    EXPECT_TRUE(qttest::waitUntil([] { return ConditionsPickerView::openSheet() == nullptr; }));
    EXPECT_TRUE(qttest::waitUntil([&] { return tile("OFFICE") && tile("OFFICE")->isSelected(); }));

    // Cancelling after typing a name saves nothing and reports nothing.
    click(picker->tiles().back());
    sheet = qttest::visibleDialog<ConditionsSheet>();
    ASSERT_NE(sheet, nullptr);
    sheet->nameField()->setText("Unsaved");
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_TRUE(qttest::waitUntil([] { return ConditionsPickerView::openSheet() == nullptr; }));
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(store.saved, replaced);
}

// Reopening "Custom…" on values the fields cannot show with one decimal, then pressing Return
// without touching them, applies the very same values.
TEST_F(ConditionsPickerTest, ReopenedCustomSheetAppliesUntouchedValuesExactly) {
    const NetworkConditions stored{1234.56, 0.25, 33.3333, 0.05, 12.345};
    show(stored);
    click(picker->tiles().back());
    ConditionsSheet* sheet = qttest::visibleDialog<ConditionsSheet>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->field(SheetField::upload)->text(), "0.25");
    EXPECT_EQ(sheet->field(SheetField::loss)->text(), "12.345");
    QTest::keyClick(sheet->field(SheetField::download), Qt::Key_Return);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes.back(), stored);

    // A huge value shows short, and still reads back as itself.
    const NetworkConditions huge{1e300, std::nullopt, 1e300, 0, 0};
    show(huge);
    click(picker->tiles().back());
    sheet = qttest::visibleDialog<ConditionsSheet>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->field(SheetField::download)->text(), "1e+300");
    QTest::keyClick(sheet->field(SheetField::download), Qt::Key_Return);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes.back(), huge);
}

} // namespace
} // namespace tardigon
