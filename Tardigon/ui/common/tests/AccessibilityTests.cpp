// What a screen reader finds focused in a window, through the application's accessibility.

#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QtTest/QTest>

namespace tardigon {
namespace {

// A body text area reached by Tab, as the mock editor's: the area is the one focused object, not
// its unnamed viewport beside it.
TEST(FocusedObjects, ATextAreaWithTheKeysIsFocusedAloneAndNamed) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Edit Mock"));
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    field->setAccessibleName(QStringLiteral("Content type"));
    auto* body = new QPlainTextEdit(&window);
    body->setAccessibleName(QStringLiteral("Body"));
    body->setTabChangesFocus(true);
    layout->addWidget(field);
    layout->addWidget(body);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    field->setFocus(Qt::TabFocusReason);
    qttest::FocusReportAudit reader;
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), body);
    QTest::qWait(20);
    EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
}

} // namespace
} // namespace tardigon
