#include "ui/mainwindow/EmptyStateView.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "qt/QtTestHarness.h"
#include "ui/common/SafeText.h"
#include "ui/common/SectionBox.h"

using namespace tardigon;

namespace {

struct EmptyStateTest : ::testing::Test {
    std::unique_ptr<EmptyStateView> view = std::make_unique<EmptyStateView>();
    std::vector<std::string> clicks;

    EmptyStateView::Action action(const char* title) {
        return {title, [this, title](QPushButton* button) {
                    clicks.push_back(std::string(title) + "@" + button->text().toStdString());
                }};
    }
    void TearDown() override { qttest::setDarkMode(false); }

    std::vector<EmptyStateView::Step> gettingStarted(StepState first) {
        return {
            {"Allow the network extension",
             "Tardigon needs its network extension to shape traffic.", first, action("Allow"),
             std::nullopt},
            {"Add an app", "Pick an app from the + menu.", StepState::current, action("Add App…"),
             action("Enter Identifier…")},
            {"Choose how its network behaves",
             "Pick a preset such as 3G or set bandwidth, latency and loss yourself.",
             StepState::upcoming, action("Open Presets"), std::nullopt},
        };
    }
};

TEST_F(EmptyStateTest, RowsDividersAndButtons) {
    view->resize(900, 700);
    view->show();
    view->layoutIfNeeded();
    EXPECT_EQ(view->stepsBox()->height(), 14);
    EXPECT_TRUE(view->stepsBox()->dividers().empty());

    view->setSteps(gettingStarted(StepState::done));
    view->layoutIfNeeded();
    ASSERT_EQ(view->stepViews().size(), 3u);
    const auto& dividers = view->stepsBox()->dividers();
    ASSERT_EQ(dividers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Row widgets start 2 higher, room for the badge that rises above the row.
        const QRect above = view->stepViews()[i]->geometry().adjusted(0, 2, 0, 0);
        const QRect below = view->stepViews()[i + 1]->geometry().adjusted(0, 2, 0, 0);
        EXPECT_EQ(dividers[i], above.y() + above.height() + 14);
        EXPECT_EQ(below.y(), dividers[i] + 15);
    }
    EXPECT_EQ(view->stepsBox()->width(), 520);
    EXPECT_EQ(view->stepsBox()->x(), 190);

    // Both buttons of a step, side by side; each calls its own handler with itself.
    auto buttons = view->buttons(1);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[1]->x(), buttons[0]->geometry().right() + 1 + 2);
    EXPECT_EQ(buttons[0]->y(), buttons[1]->y());
    buttons[1]->click();
    buttons[0]->click();
    EXPECT_EQ(clicks, (std::vector<std::string>{"Enter Identifier…@Enter Identifier…",
                                                "Add App…@Add App…"}));

    // A step without actions is as high as its detail plus 21, at least 22.
    view->setSteps({{"Done", "One line.", StepState::done, std::nullopt, std::nullopt}});
    view->layoutIfNeeded();
    EXPECT_TRUE(view->buttons(0).empty());
    const int rowHeight = view->stepViews()[0]->height() - 2;
    EXPECT_GE(rowHeight, 22);
    EXPECT_EQ(view->stepsBox()->height(), rowHeight + 28);
}

TEST_F(EmptyStateTest, ReturnAnswersTheFirstButtonOfAStepThatIsNotToCome) {
    struct Case {
        StepState first;
        const char* expected;
    };
    for (Case c : {Case{StepState::done, "Allow@Allow"}, Case{StepState::blocked, "Allow@Allow"},
                   Case{StepState::current, "Allow@Allow"},
                   // An upcoming first step does not answer: the next current step does.
                   Case{StepState::upcoming, "Add App…@Add App…"}}) {
        clicks.clear();
        view->setSteps(gettingStarted(c.first));
        view->resize(900, 700);
        view->show();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        QTest::keyClick(view.get(), Qt::Key_Return);
        EXPECT_EQ(clicks, (std::vector<std::string>{c.expected})) << int(c.first);
    }
    // Only upcoming steps: Return does nothing.
    clicks.clear();
    view->setSteps({{"Later", "Detail", StepState::upcoming, action("Go"), std::nullopt}});
    QTest::keyClick(view.get(), Qt::Key_Return);
    EXPECT_TRUE(clicks.empty());
}

// A step that changes gets a row made anew: a reader reading the box by object still meets the
// rows in the steps' order.
TEST_F(EmptyStateTest, ARowMadeAnewKeepsItsPlaceForAReader) {
    view->resize(900, 700);
    view->show();
    view->setSteps(gettingStarted(StepState::current));
    auto changed = gettingStarted(StepState::blocked);
    changed[0].detail = QStringLiteral("The extension was not installed.");
    view->setSteps(changed);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(view->stepsBox());
    ASSERT_NE(box, nullptr);
    // Each row's badge names its step, in the order a reader walks the tree.
    QStringList rows;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        const QString name = node->text(QAccessible::Name);
        if (name.startsWith(QStringLiteral("Step ")))
            rows << name.section(QLatin1Char(','), 0, 0);
        for (int i = 0; i < node->childCount(); ++i)
            if (QAccessibleInterface* child = node->child(i))
                walk(child);
    };
    walk(box);
    EXPECT_EQ(rows.join(QStringLiteral(", ")).toStdString(), "Step 1, Step 2, Step 3");
}

// A step with a failure's command and a note leading to a second command (the root install's
// remove command): each command whole in a field of its own with a Copy button reached by Tab,
// one below the other under the text that leads to it, none over another, the row tall enough
// for all of them.
TEST_F(EmptyStateTest, AStepsNoteShowsItsCommandInAFieldOfItsOwn) {
    const QString remove = "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension";
    view->setSteps(
        {{"Install the network extension", "Another user's extension runs.", StepState::blocked,
          action("Try Again"), std::nullopt, "/opt/t/helper install-extension --user 0",
          "Installing puts its program and its remover in /usr/libexec/tardigon. To "
          "remove it, run this as root (the remover goes too):",
          remove}});
    view->resize(900, 700);
    view->show();
    view->layoutIfNeeded();
    CommandField* first = view->commandField(0);
    CommandField* second = view->noteCommandField(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->command(), "/opt/t/helper install-extension --user 0");
    EXPECT_EQ(second->command(), remove);
    EXPECT_TRUE(second->isVisible());
    QLabel* note = nullptr;
    for (QLabel* label : view->stepViews()[0]->findChildren<QLabel*>())
        if (label->text().startsWith("Installing puts"))
            note = label;
    ASSERT_NE(note, nullptr);
    EXPECT_GE(note->y(), first->geometry().bottom());
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    EXPECT_GE(second->y(), note->geometry().bottom());
    EXPECT_LE(second->geometry().bottom(), view->stepViews()[0]->height());
    EXPECT_GE(view->buttons(0).front()->y(), 0);
    // Copy has a name a reader says, and puts the whole command on the clipboard.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(second->copyButton())->text(QAccessible::Name),
              "Copy Command");
    EXPECT_TRUE(second->copyButton()->focusPolicy() & Qt::TabFocus);
    second->copyButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), remove);
    // Pressed, it is named as it reads, so that a reader on it hears the confirmation; then as
    // before.
    auto name = [button = second->copyButton()] {
        return QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name);
    };
    EXPECT_EQ(second->copyButton()->text(), "Copied");
    EXPECT_EQ(name(), "Copied");
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        view->layoutIfNeeded();
        qttest::saveScreenshot(view->stepViews()[0], dark ? "copied-dark" : "copied-light");
    }
    qttest::setDarkMode(false);
    EXPECT_TRUE(qttest::waitUntil([&] { return name() == "Copy Command"; }));
    EXPECT_EQ(second->copyButton()->text(), "Copy");
}

TEST_F(EmptyStateTest, NarrowAndShortViews) {
    view->setSteps(gettingStarted(StepState::done));
    view->resize(500, 300);
    view->show();
    view->layoutIfNeeded();
    EXPECT_EQ(view->stepsBox()->width(), 436) << "64 narrower than the view";
    EXPECT_EQ(view->iconView()->y(), 24) << "never above 24";
}

TEST_F(EmptyStateTest, Screenshots) {
    std::vector<EmptyStateView::Step> steps = gettingStarted(StepState::done);
    steps.push_back({"Blocked step", "Something needs attention first.", StepState::blocked,
                     action("Fix"), std::nullopt});
    view->setSteps(steps);
    view->setAutoFillBackground(true);
    view->resize(969, 668);
    view->show();
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        view->layoutIfNeeded();
        qttest::saveScreenshot(view.get(), dark ? "dark" : "light");
    }
    view->resize(560, 420);
    view->layoutIfNeeded();
    qttest::saveScreenshot(view.get(), "narrow-dark");
}

} // namespace
