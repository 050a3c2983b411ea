#include "ui/common/Accessibility.h"
#include "ui/common/ElidedLabel.h"
#include "ui/editor/MockEditorController.h"
#include "viewmodels/editor/MockEditorModel.h"

#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace tardigon {
namespace {

class MockEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(900, 700);
        window.show();
    }
    void TearDown() override {
        for (MockEditorController* editor : MockEditorController::openEditors())
            editor->reject();
        QCoreApplication::processEvents();
        qttest::setDarkMode(false);
    }
    MockEditorController* open(const EndpointFailure& initial) {
        MockEditorController* editor = MockEditorController::present(
            initial, &window, [this](const EndpointFailure& f) { saved.push_back(f); });
        EXPECT_TRUE(qttest::waitUntil([&] { return editor->isVisible(); }));
        return editor;
    }
    QWidget window;
    std::vector<EndpointFailure> saved;
};

EndpointFailure recordedMock() {
    EndpointFailure rule = newMockEntry();
    rule.pattern = "api.example.com/v1/users";
    rule.value = 1.5;
    rule.mock = MockResponse{404,
                             {{"content-type", "application/json"}, {"X-Trace", "on"}},
                             "{\"error\":\"not found\",\"ids\":[1,2]}"};
    return rule;
}

TEST_F(MockEditorTest, NewEntryShowsDefaultsAndFocusesThePattern) {
    MockEditorController* editor = open(newMockEntry());
    EXPECT_EQ(MockEditorController::openEditors(), std::vector<MockEditorController*>{editor});
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    EXPECT_EQ(editor->parentWidget(), &window);
    EXPECT_EQ(editor->statusField()->text(), "200");
    EXPECT_EQ(editor->contentTypeField()->text(), "application/json");
    EXPECT_EQ(editor->delayField()->text(), "");
    EXPECT_EQ(fieldHint(editor->delayField()), "0");
    EXPECT_EQ(editor->bodyView()->toPlainText(), "");
    EXPECT_EQ(editor->validityLabel()->text(), "");
    EXPECT_TRUE(qttest::waitUntil([&] { return editor->patternField()->hasFocus(); }));
    qttest::saveScreenshot(editor, "new-light");

    // An empty pattern blocks saving: nothing reported, the sheet stays.
    editor->saveButton()->click();
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(editor->isVisible());

    editor->cancelButton()->click();
    EXPECT_TRUE(qttest::waitUntil([] { return MockEditorController::openEditors().empty(); }));
    EXPECT_TRUE(saved.empty());
}

TEST_F(MockEditorTest, EditsAreValidatedFormattedAndSavedOnce) {
    const EndpointFailure rule = recordedMock();
    MockEditorController* editor = open(rule);
    EXPECT_EQ(editor->delayField()->text(), "1.5");
    EXPECT_EQ(editor->statusField()->text(), "404");
    EXPECT_EQ(editor->validityLabel()->text(), "Valid JSON");
    EXPECT_TRUE(qttest::waitUntil([&] { return editor->bodyView()->hasFocus(); }));

    editor->bodyView()->setPlainText("{a:1}");
    EXPECT_EQ(editor->validityLabel()->text(), "Not valid JSON");
    // Format JSON leaves text that is not JSON alone.
    editor->formatButton()->click();
    EXPECT_EQ(editor->bodyView()->toPlainText(), "{a:1}");
    editor->bodyView()->setPlainText("{\"a\":[1,2]}");
    editor->formatButton()->click();
    EXPECT_EQ(editor->bodyView()->toPlainText(), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(editor->validityLabel()->text(), "Valid JSON");
    qttest::saveScreenshot(editor, "formatted-light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(editor, "formatted-dark");

    // An infinite delay is refused, saying why: the delay field takes the focus and nothing is
    // saved.
    editor->delayField()->setText("inf");
    editor->saveButton()->click();
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(qttest::waitUntil([&] { return editor->delayField()->hasFocus(); }));
    EXPECT_EQ(editor->problemLabel()->text(), "The delay must be a finite number of seconds.");

    editor->delayField()->setText("0.25");
    editor->contentTypeField()->setText("text/html");
    editor->statusField()->setText("+201");
    QTest::keyClick(editor->statusField(), Qt::Key_Return);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].id, rule.id);
    EXPECT_EQ(saved[0].pattern, rule.pattern);
    EXPECT_EQ(saved[0].value, 0.25);
    EXPECT_EQ(saved[0].mock->status, 201);
    const std::map<std::string, std::string> headers{{"Content-Type", "text/html"},
                                                     {"X-Trace", "on"}};
    EXPECT_EQ(saved[0].mock->headers, headers);
    EXPECT_TRUE(qttest::waitUntil([] { return MockEditorController::openEditors().empty(); }));
}

// Tab leaves the body for the buttons under it rather than typing a tab, and runs as laid out:
// "Format JSON" on the body label's row comes before the body.
TEST_F(MockEditorTest, TabLeavesTheBodyAndFollowsTheLayout) {
    MockEditorController* editor = open(recordedMock());
    editor->activateWindow();
    QApplication::setActiveWindow(editor);
    ASSERT_TRUE(qttest::waitUntil([&] { return editor->bodyView()->hasFocus(); }));
    const QString body = editor->bodyView()->toPlainText();
    QTest::keyClick(editor->bodyView(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), editor->cancelButton());
    EXPECT_EQ(editor->bodyView()->toPlainText(), body);
    qttest::saveScreenshot(editor, "tab-to-cancel-light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(editor, "tab-to-cancel-dark");
    qttest::setDarkMode(false);
    EXPECT_EQ(qttest::tabOrder(editor, editor->patternField()),
              (QStringList{"URL", "Status", "Delay (s)", "Content type", "Format JSON", "Body",
                           "Cancel", "Save Mock"}));
}

// A body larger than an app can be sent is refused as the user saves it, with the reason beside
// the buttons; the sheet stays open with the body as typed, and a smaller body then saves. A
// mock that would make its rule's list too large is refused with the opener's reason.
TEST_F(MockEditorTest, AMockLargerThanAnAppReadsIsRefusedWithTheReason) {
    EndpointFailure rule = recordedMock();
    rule.mock->body = "[\"" + std::string(200 * 1024, 'a') + "\"]";
    MockEditorController* editor = open(rule);
    QTest::keyClick(editor->patternField(), Qt::Key_Return);
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->problemLabel()->text().toStdString(),
              "This mock is too large: it takes 201 KB, and a mock can take at most 128 KB. Make "
              "its body smaller.");
    EXPECT_TRUE(qttest::waitUntil([&] { return editor->bodyView()->hasFocus(); }));
    QCoreApplication::processEvents();
    qttest::saveScreenshot(editor, "too-large-light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(editor, "too-large-dark");
    qttest::setDarkMode(false);

    editor->bodyView()->setPlainText("[1]");
    QTest::keyClick(editor->patternField(), Qt::Key_Return);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].mock->body, "[1]");

    MockEditorController* second = MockEditorController::present(
        rule, &window, [this](const EndpointFailure& f) { saved.push_back(f); },
        [](const EndpointFailure&) { return std::string("Too large together."); });
    ASSERT_TRUE(qttest::waitUntil([&] { return second->isVisible(); }));
    second->bodyView()->setPlainText("[2]");
    second->saveButton()->click();
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(second->problemLabel()->text(), "Too large together.");
}

TEST_F(MockEditorTest, SeveralEditorsAreTrackedUntilTheirSheetEnds) {
    MockEditorController* first = open(recordedMock());
    QWidget other;
    other.show();
    MockEditorController* second =
        MockEditorController::present(newMockEntry(), &other, [](const EndpointFailure&) {});
    EXPECT_EQ(MockEditorController::openEditors(),
              (std::vector<MockEditorController*>{first, second}));
    first->reject();
    EXPECT_EQ(MockEditorController::openEditors(), std::vector<MockEditorController*>{second});
    second->reject();
    EXPECT_TRUE(MockEditorController::openEditors().empty());
}

} // namespace
} // namespace tardigon
