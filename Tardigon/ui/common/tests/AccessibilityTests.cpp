// What a screen reader finds focused in a window, through the application's accessibility.

#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"
#include "ui/common/Accessibility.h"
#include "ui/common/SafeText.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest/QTest>

#include <functional>

#include "ui/common/FocusAnnouncements.h"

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

// Minimized, a window is still named by its title, a main window as a plain one; a window whose
// code gave it an icon text of its own keeps that.
TEST(WindowNames, AMinimizedWindowKeepsItsTitleAsItsName) {
    QMainWindow main;
    main.setWindowTitle(QStringLiteral("Tardigon"));
    QWidget plain;
    plain.setWindowTitle(QStringLiteral("Requests"));
    QWidget own;
    own.setWindowTitle(QStringLiteral("Guide"));
    own.setWindowIconText(QStringLiteral("Automation Guide"));
    const std::vector<std::pair<QWidget*, QString>> cases{
        {&main, QStringLiteral("Tardigon")},
        {&plain, QStringLiteral("Requests")},
        {&own, QStringLiteral("Automation Guide")}};
    for (const auto& [window, name] : cases) {
        SCOPED_TRACE(name.toStdString());
        window->show();
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized());
        EXPECT_EQ(QAccessible::queryAccessibleInterface(window)->text(QAccessible::Name), name);
        // A title changed while minimized is the name from then on.
        if (window != &own) {
            window->setWindowTitle(name + QStringLiteral(" 2"));
            EXPECT_EQ(QAccessible::queryAccessibleInterface(window)->text(QAccessible::Name),
                      name + QStringLiteral(" 2"));
        }
    }
}

// Minimized while it has the keys, with no other window to take them (the window manager leaves
// the input focus on it), a window holds no focused control; restored, the control has the keys
// again.
TEST(WindowNames, AMinimizedWindowLetsGoOfTheKeysUntilRestored) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tardigon"));
    auto* layout = new QVBoxLayout(&window);
    auto* first = new QLineEdit(&window);
    first->setAccessibleName(QStringLiteral("Search"));
    auto* second = new QLineEdit(&window);
    second->setAccessibleName(QStringLiteral("Host names"));
    layout->addWidget(first);
    layout->addWidget(second);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    second->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), second);

    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());
    QTest::qWait(20);
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    for (QLineEdit* field : {first, second})
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(field)->state().focused)
            << field->accessibleName().toStdString();

    window.showNormal();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::focusWidget() == second; }));
}

// Shift+F10 opens the focused control's context menu, as the Menu key does; other keys on F10
// do not.
TEST(ContextMenuKey, ShiftF10OpensTheFocusedControlsContextMenu) {
    class Field : public QLineEdit {
    public:
        int menus = 0;
        QContextMenuEvent::Reason reason = QContextMenuEvent::Mouse;

    protected:
        void contextMenuEvent(QContextMenuEvent* event) override {
            ++menus;
            reason = event->reason();
        }
    };
    QWidget window;
    window.setWindowTitle(QStringLiteral("Menus"));
    auto* field = new Field;
    field->setAccessibleName(QStringLiteral("Field"));
    (new QVBoxLayout(&window))->addWidget(field);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_F10, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_F10);
    EXPECT_EQ(field->menus, 0);
    QTest::keyClick(field, Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(field->menus, 1);
    EXPECT_EQ(field->reason, QContextMenuEvent::Keyboard);
}

// A field's hint shows as Qt shows a placeholder, pixel for pixel, and goes once text is typed;
// a reader hears no description from it: neither an example ("curl") nor the name again ("Find").
TEST(FieldHints, ShowAsAPlaceholderButAreNoDescription) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* placeholder = new QLineEdit;
    auto* hinted = new QLineEdit;
    auto* find = new QLineEdit;
    for (QLineEdit* field : {placeholder, hinted, find}) {
        field->setFixedSize(200, 24);
        layout->addWidget(field);
    }
    placeholder->setPlaceholderText(QStringLiteral("curl"));
    hinted->setAccessibleName(QStringLiteral("App identifier"));
    setFieldHint(hinted, QStringLiteral("curl"));
    find->setAccessibleName(QStringLiteral("Find"));
    find->setClearButtonEnabled(true);
    setFieldHint(find, QStringLiteral("Find"));
    window.show();
    ASSERT_TRUE(qttest::waitUntil([&] { return hinted->isVisible(); }));

    EXPECT_EQ(hinted->grab().toImage(), placeholder->grab().toImage());
    for (QLineEdit* field : {hinted, find}) {
        SCOPED_TRACE(field->accessibleName().toStdString());
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->text(QAccessible::Description), QString());
        EXPECT_EQ(field->placeholderText(), QString()) << "after a paint";
    }
    EXPECT_EQ(fieldHint(hinted), QStringLiteral("curl"));

    hinted->setText(QStringLiteral("wget"));
    placeholder->setText(QStringLiteral("wget"));
    EXPECT_EQ(hinted->grab().toImage(), placeholder->grab().toImage());
}

// A tooltip that only repeats the name (an elided label's whole text) still shows on hover but is
// no description; one that says more is the description, in plain text.
TEST(ToolTipDescriptions, OneThatRepeatsTheNameIsNoDescription) {
    QWidget window;
    auto* label = new QLabel(QStringLiteral("https://api.example.com/items"), &window);
    label->setToolTip(QStringLiteral("<p>https://api.example.com/items</p>"));
    auto* button = new QPushButton(QStringLiteral("&Export"), &window);
    button->setToolTip(QStringLiteral("<p>Save these requests as a HAR file</p>"));
    QAccessibleInterface* labelNode = QAccessible::queryAccessibleInterface(label);
    QAccessibleInterface* buttonNode = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(labelNode && buttonNode);
    EXPECT_EQ(labelNode->text(QAccessible::Description), QString());
    EXPECT_EQ(toolTipShown(label), safeToolTip(QStringLiteral("https://api.example.com/items")));
    EXPECT_EQ(buttonNode->text(QAccessible::Description),
              QStringLiteral("Save these requests as a HAR file"));
    EXPECT_EQ(toolTipShown(button), button->toolTip());
    // A new tooltip that says more becomes the description again.
    label->setToolTip(QStringLiteral("<p>The request's address</p>"));
    EXPECT_EQ(labelNode->text(QAccessible::Description), QStringLiteral("The request's address"));
    EXPECT_EQ(toolTipShown(label), QStringLiteral("<p>The request's address</p>"));
}

// Alt with a letter types nothing into a text field, in a pop-up window as in a main window,
// where a menu's mnemonic still opens its menu; plain and shifted letters still type.
TEST(AltLetters, TypeNothingIntoAFieldAndStillReachTheWindowsMnemonics) {
    QFrame popup(nullptr, Qt::Popup);
    auto* line = new QLineEdit;
    auto* plain = new QPlainTextEdit;
    auto* rich = new QTextEdit;
    auto* layout = new QVBoxLayout(&popup);
    for (QWidget* field :
         {static_cast<QWidget*>(line), static_cast<QWidget*>(plain), static_cast<QWidget*>(rich)})
        layout->addWidget(field);
    popup.show();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activePopupWidget() == &popup; }));
    auto text = [&](QWidget* field) {
        if (auto* l = qobject_cast<QLineEdit*>(field))
            return l->text();
        if (auto* p = qobject_cast<QPlainTextEdit*>(field))
            return p->toPlainText();
        return static_cast<QTextEdit*>(field)->toPlainText();
    };
    for (QWidget* field :
         {static_cast<QWidget*>(line), static_cast<QWidget*>(plain), static_cast<QWidget*>(rich)}) {
        SCOPED_TRACE(field->metaObject()->className());
        field->setFocus();
        QTest::keyClick(field, Qt::Key_W, Qt::AltModifier);
        QTest::keyClick(field, Qt::Key_W, Qt::AltModifier | Qt::ShiftModifier);
        QTest::keyClick(field, Qt::Key_5, Qt::AltModifier);
        EXPECT_EQ(text(field), QString());
        QTest::keyClicks(field, QStringLiteral("wW"));
        EXPECT_EQ(text(field), QStringLiteral("wW"));
    }
    popup.close();

    // A window with a menu bar: the mnemonic opens its menu; a letter with none types nothing.
    QMainWindow window;
    QMenu* menu = window.menuBar()->addMenu(QStringLiteral("&Window"));
    menu->addAction(QStringLiteral("Minimize"));
    auto* field = new QLineEdit;
    window.setCentralWidget(field);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_J, Qt::AltModifier);
    EXPECT_EQ(field->text(), QString());
    QTest::keyClick(field, Qt::Key_W, Qt::AltModifier);
    EXPECT_TRUE(qttest::waitUntil([&] { return menu->isVisible(); })) << "the mnemonic's menu";
    menu->close();
    EXPECT_EQ(field->text(), QString());
}

// What reaches a reader past the announcements' hold, in order: "focus <name>" for a focus report
// and "text <name>" for a text insertion, by the accessible name of the widget (or of the item a
// view's report names). Accessibility is on while it lives.
class HeardByReader {
public:
    HeardByReader() {
        current = this;
        previous_ = QAccessible::installUpdateHandler(&HeardByReader::handle);
    }
    ~HeardByReader() {
        QAccessible::installUpdateHandler(previous_);
        current = nullptr;
    }
    // The focus reports, joined by " | ".
    std::string focusReports() const {
        return lines.filter(QRegularExpression("^focus ")).join(" | ").toStdString();
    }

    QStringList lines;

private:
    // Recorded once passed on, as the bridge below the announcements hears it: a report they
    // send before passing an event on comes first.
    static void handle(QAccessibleEvent* event) {
        HeardByReader* self = current;
        const bool held = isHeldFocusReport(event);
        if (self && self->previous_)
            self->previous_(event);
        if (self && !held) {
            QString name;
            if (QAccessibleInterface* node = event->accessibleInterface())
                name = node->text(QAccessible::Name);
            if (event->type() == QAccessible::Focus)
                self->lines << QStringLiteral("focus ") + name;
            else if (event->type() == QAccessible::TextInserted ||
                     event->type() == QAccessible::TextUpdated)
                self->lines << QStringLiteral("text ") + name;
            else if (event->type() == QAccessible::StateChanged)
                self->lines << QStringLiteral("state ") + name;
        }
    }
    static inline HeardByReader* current = nullptr;
    QAccessible::UpdateHandler previous_ = nullptr;
};

// A window with two named fields under a menu bar, active, the keys on the first.
struct TwoFields {
    QWidget window;
    QMenuBar* menuBar = new QMenuBar(&window);
    QLineEdit* download = new QLineEdit(&window);
    QLineEdit* upload = new QLineEdit(&window);

    TwoFields() {
        window.setWindowTitle(QStringLiteral("Custom Conditions"));
        menuBar->addMenu(QStringLiteral("File"))->addAction(QStringLiteral("Close"));
        download->setAccessibleName(QStringLiteral("Download"));
        upload->setAccessibleName(QStringLiteral("Upload"));
        auto* layout = new QVBoxLayout(&window);
        layout->setMenuBar(menuBar);
        layout->addWidget(download);
        layout->addWidget(upload);
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        download->setFocus(Qt::OtherFocusReason);
    }
};

// Typing, or any change of the field, right after the keys reach it: the field's focus report
// (held while the focus settles) goes out first, since a reader drops the change of an object it
// has not heard take the focus.
TEST(FocusAnnouncements, AHeldReportGoesOutBeforeTheFieldsFirstChange) {
    const std::pair<const char*, std::function<void(QLineEdit*)>> changes[] = {
        {"a digit typed", [](QLineEdit* field) { QTest::keyClick(field, Qt::Key_5); }},
        {"a text set by the program once the event loop turned",
         [](QLineEdit* field) {
             QCoreApplication::processEvents();
             field->insert(QStringLiteral("5"));
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        TwoFields f;
        ASSERT_TRUE(qttest::waitUntil([&] { return f.download->hasFocus(); }));
        qttest::FocusReportAudit audit;
        HeardByReader reader;
        QTest::keyClick(f.download, Qt::Key_Tab);
        ASSERT_TRUE(f.upload->hasFocus());
        change(f.upload);
        ASSERT_TRUE(qttest::waitUntil([&] { return !reader.focusReports().empty(); }));
        const QStringList heard = reader.lines.filter(QRegularExpression("Upload$"));
        ASSERT_GE(heard.size(), 2) << reader.lines.join('\n').toStdString();
        EXPECT_EQ(heard.mid(0, 2).join(" | ").toStdString(), "focus Upload | text Upload")
            << reader.lines.join('\n').toStdString();
    }
}

// A key that acts on the control the keys just reached without changing its text, value or
// selection (Space on a check box): the held report goes out as the key arrives, before what
// the key does, since a reader takes what follows for the control it last heard.
TEST(FocusAnnouncements, AHeldReportGoesOutBeforeTheNextKeyActs) {
    TwoFields f;
    auto* wait = new QCheckBox(QStringLiteral("Wait for the network"), &f.window);
    f.window.layout()->addWidget(wait);
    wait->show();
    ASSERT_TRUE(qttest::waitUntil([&] { return f.download->hasFocus(); }));
    f.upload->setFocus(Qt::OtherFocusReason);
    QCoreApplication::processEvents();
    qttest::FocusReportAudit audit;
    HeardByReader reader;
    QTest::keyClick(f.upload, Qt::Key_Tab);
    ASSERT_TRUE(wait->hasFocus());
    QTest::keyClick(wait, Qt::Key_Space);
    ASSERT_TRUE(wait->isChecked());
    QTest::qWait(100);
    const QStringList heard = reader.lines.filter(QRegularExpression("network$"));
    ASSERT_GE(heard.size(), 2) << reader.lines.join('\n').toStdString();
    EXPECT_EQ(heard.mid(0, 2).join(" | ").toStdString(),
              "focus Wait for the network | state Wait for the network")
        << reader.lines.join('\n').toStdString();
}

// A key pressed right after the keys reached a button, while its report is still held, that
// makes the button let go of the keys and hide (an install's button while the system asks): the
// report is dropped, since a reader would ask about a button that neither has the keys nor
// shows. Pressed once the report went out, the button is heard as before.
TEST(FocusAnnouncements, AKeyThatHidesTheControlItJustReachedDropsItsReport) {
    for (bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "pressed at once" : "pressed once heard");
        TwoFields f;
        auto* allow = new QPushButton(QStringLiteral("Allow"), &f.window);
        f.window.layout()->addWidget(allow);
        allow->show();
        QObject::connect(allow, &QPushButton::clicked, allow, [allow] {
            allow->clearFocus();
            allow->setText(QString());
            allow->hide();
        });
        ASSERT_TRUE(qttest::waitUntil([&] { return f.download->hasFocus(); }));
        f.upload->setFocus(Qt::OtherFocusReason);
        sendHeldFocusReport();
        qttest::FocusReportAudit audit;
        HeardByReader reader;
        QTest::keyClick(f.upload, Qt::Key_Tab);
        ASSERT_TRUE(allow->hasFocus());
        if (!quick) {
            ASSERT_TRUE(qttest::waitUntil([&] { return !reader.focusReports().empty(); }));
        }
        QTest::keyClick(allow, Qt::Key_Space);
        ASSERT_TRUE(allow->isHidden());
        QTest::qWait(100);
        EXPECT_EQ(reader.focusReports(), quick ? "" : "focus Allow")
            << reader.lines.join('\n').toStdString();
    }
}

// The same with a button that hides as it is pressed and keeps the keys, as Qt leaves them on a
// hidden control when nothing else in the window takes them: its report is dropped all the same,
// as a reader would ask about a button that does not show.
TEST(FocusAnnouncements, AKeyThatHidesTheControlItJustReachedDropsItsReportThoughTheKeysStay) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tardigon"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Not installed"), &window));
    auto* allow = new QPushButton(QStringLiteral("Allow"), &window);
    layout->addWidget(allow);
    QObject::connect(allow, &QPushButton::clicked, allow, [allow] { allow->hide(); });
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &window; }));
    allow->clearFocus();
    ASSERT_TRUE(qttest::waitUntil([] { return !holdsFocusReport(); }));
    qttest::FocusReportAudit audit;
    HeardByReader reader;
    allow->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(holdsFocusReport());
    QTest::keyClick(allow, Qt::Key_Space);
    ASSERT_TRUE(allow->isHidden());
    ASSERT_EQ(QApplication::focusWidget(), allow) << "the keys left the hidden button";
    ASSERT_TRUE(qttest::waitUntil([] { return !holdsFocusReport(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(reader.focusReports(), "") << reader.lines.join('\n').toStdString();
}

// A button with the keys that hides as it is pressed, saying a window is coming, hands them to
// the next control on the way to the question it opens once a queue has answered (after the
// focus has been still long enough to be reported, and on a busy machine after the wait for a
// shown window): the reader hears the question's button, not the control in between. With no
// question coming after all, the control that has the keys is heard; a key pressed while the
// question is awaited is the user's own, and where it lands is heard at once.
TEST(FocusAnnouncements, AControlThatHidesWithTheKeysIsFollowedByWhereTheyGoNotByTheNext) {
    struct Case {
        const char* what;
        int questionAfterMs; // -1: no question
        bool tabMeanwhile;
        const char* heard;
    };
    const Case cases[] = {
        {"a question follows at once", 60, false, "focus Install"},
        {"a question follows on a busy machine", 900, false, "focus Install"},
        {"nothing follows", -1, false, "focus Download"},
        {"Tab pressed while the question is awaited", -1, true, "focus Upload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoFields f;
        auto* install = new QPushButton(QStringLiteral("Install Extension"), &f.window);
        f.window.layout()->addWidget(install);
        install->show();
        QMessageBox question(QMessageBox::Question, QStringLiteral("Install?"),
                             QStringLiteral("Install the extension?"), QMessageBox::NoButton,
                             &f.window);
        QPushButton* yes = question.addButton(QStringLiteral("Install"), QMessageBox::AcceptRole);
        QObject::connect(install, &QPushButton::clicked, install, [&, install] {
            holdFocusReportsForComingWindow();
            install->hide();
            if (c.questionAfterMs >= 0)
                QTimer::singleShot(c.questionAfterMs, &question, [&] {
                    question.open();
                    question.activateWindow();
                    QApplication::setActiveWindow(&question);
                    yes->setFocus(Qt::OtherFocusReason);
                });
        });
        ASSERT_TRUE(qttest::waitUntil([&] { return f.download->hasFocus(); }));
        qttest::FocusReportAudit audit;
        HeardByReader reader;
        install->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(qttest::waitUntil([&] { return !reader.focusReports().empty(); }));
        reader.lines.clear();
        QTest::keyClick(install, Qt::Key_Space);
        ASSERT_TRUE(install->isHidden());
        if (c.tabMeanwhile) {
            ASSERT_TRUE(f.download->hasFocus());
            QElapsedTimer sinceTab;
            sinceTab.start();
            QTest::keyClick(f.download, Qt::Key_Tab);
            ASSERT_TRUE(f.upload->hasFocus());
            ASSERT_TRUE(qttest::waitUntil([&] { return !reader.focusReports().empty(); }));
            EXPECT_LT(sinceTab.elapsed(), 1000) << "the Tab was heard only at the bound";
        }
        ASSERT_TRUE(qttest::waitUntil([&] { return !reader.focusReports().empty(); }))
            << reader.lines.join('\n').toStdString();
        QTest::qWait(100);
        EXPECT_EQ(reader.focusReports(), c.heard) << reader.lines.join('\n').toStdString();
        question.close();
    }
}

// Qt tries a key as a shortcut as it arrives and delivers it later: on a busy machine the Alt of
// Alt+F, pressed before the F (and, held long, repeated), was delivered to the menu the F had just
// opened, and the menu closed by itself. An Alt pressed in the open menu afterwards still closes
// it. The keys take the window system's path.
TEST(MenuKeys, AnAltPressedBeforeTheMenuOpenedLeavesItOpen) {
    const struct {
        const char* name;
        int altRepeats;
    } cases[] = {{"Alt, then F", 0}, {"Alt held and repeated, then F", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoFields f;
        f.menuBar->actions().constFirst()->setText(QStringLiteral("&File"));
        QMenu* file = f.menuBar->actions().constFirst()->menu();
        ASSERT_TRUE(qttest::waitUntil([&] { return f.download->hasFocus(); }));
        QWindow* window = f.window.windowHandle();
        qttest::keyFromWindowSystem(window, QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
        for (int i = 0; i < c.altRepeats; ++i)
            qttest::keyFromWindowSystem(window, QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier,
                                        true);
        qttest::keyFromWindowSystem(window, QEvent::KeyPress, Qt::Key_F, Qt::AltModifier);
        ASSERT_TRUE(file->isVisible()) << "the letter was not tried as a shortcut on arrival";
        qttest::keyFromWindowSystem(window, QEvent::KeyRelease, Qt::Key_F, Qt::AltModifier);
        qttest::keyFromWindowSystem(window, QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
        QCoreApplication::processEvents();
        QTest::qWait(50);
        EXPECT_TRUE(file->isVisible()) << "the Alt of the key that opened the menu closed it";
        QWindow* menuWindow = file->windowHandle();
        ASSERT_NE(menuWindow, nullptr);
        qttest::keyFromWindowSystem(menuWindow, QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
        qttest::keyFromWindowSystem(menuWindow, QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
        EXPECT_TRUE(qttest::waitUntil([&] { return !file->isVisible(); }))
            << "an Alt pressed in the open menu left it open";
        file->close();
    }
}

// Keys that went on, without a report of their own (to the menu bar), before the held report
// went out: a reader never hears the control they left.
TEST(FocusAnnouncements, AHeldReportNeverGoesOutForAControlThatLostTheKeys) {
    TwoFields f;
    ASSERT_TRUE(qttest::waitUntil([&] { return f.download->hasFocus(); }));
    qttest::FocusReportAudit audit;
    HeardByReader reader;
    f.upload->setFocus(Qt::TabFocusReason);
    f.menuBar->setFocus(Qt::MenuBarFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), f.menuBar);
    sendHeldFocusReport();
    EXPECT_EQ(reader.focusReports(), "");
    // The report of a control that kept the keys does go out.
    f.upload->setFocus(Qt::TabFocusReason);
    sendHeldFocusReport();
    EXPECT_EQ(reader.focusReports(), "focus Upload");
}

// A menu opened by its letter right after the keys reached a field, while the field's report is
// still held: a reader hears the menu alone, not the field the keys left in the same breath.
// Opened once the field was heard, the field and then the menu.
TEST(FocusAnnouncements, AMenuKeyIsHeardAloneWhileTheFieldsReportIsHeldAndAfterItOnceHeard) {
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "pressed while the report is held" : "pressed once it went out");
        TwoFields f;
        f.menuBar->actions().constFirst()->setText(QStringLiteral("&File"));
        QMenu* file = f.menuBar->actions().constFirst()->menu();
        ASSERT_TRUE(qttest::waitUntil([&] { return f.download->hasFocus(); }));
        sendHeldFocusReport();
        qttest::FocusReportAudit audit;
        HeardByReader reader;
        QTest::keyClick(f.download, Qt::Key_Tab);
        ASSERT_TRUE(f.upload->hasFocus());
        if (held) {
            ASSERT_TRUE(holdsFocusReport());
        } else {
            ASSERT_TRUE(qttest::waitUntil([&] { return !holdsFocusReport(); }));
        }
        QTest::keyClick(f.upload, Qt::Key_F, Qt::AltModifier);
        ASSERT_TRUE(qttest::waitUntil([&] { return file->isVisible(); }));
        ASSERT_TRUE(qttest::waitUntil([&] { return !holdsFocusReport(); }));
        QCoreApplication::processEvents();
        const QStringList heard = reader.lines.filter(QRegularExpression("^focus "));
        const qsizetype upload = heard.indexOf(QStringLiteral("focus Upload"));
        EXPECT_EQ(upload, held ? -1 : 0) << heard.join(" | ").toStdString();
        EXPECT_EQ(heard.lastIndexOf(QStringLiteral("focus Upload")), upload)
            << heard.join(" | ").toStdString();
        EXPECT_GT(heard.size(), held ? 0 : 1) << "the menu is not heard";
        EXPECT_EQ(audit.faults().join('\n').toStdString(), "");
        file->close();
    }
}

// In a popover (a popup window of controls), the keys passing a control on the way to another
// are not heard: a choice in the pop-up button that then shows a field is the field alone,
// though the pop-up's value changed while it had the keys. The pop-up's own list is heard at
// each arrow, at once.
TEST(FocusAnnouncements, AChoiceInAPopoversPopUpIsHeardAsTheControlItMovesTheKeysTo) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tardigon"));
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    QFrame popover(&window, Qt::Popup);
    auto* hosts = new QComboBox(&popover);
    hosts->setAccessibleName(QStringLiteral("Hosts"));
    hosts->addItems({QStringLiteral("All hosts"), QStringLiteral("Only these hosts")});
    auto* names = new QLineEdit(&popover);
    names->setAccessibleName(QStringLiteral("Host names"));
    QObject::connect(hosts, &QComboBox::activated, names, [names] { names->setFocus(); });
    auto* layout = new QVBoxLayout(&popover);
    layout->addWidget(hosts);
    layout->addWidget(names);
    popover.show();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activePopupWidget() == &popover; }));
    hosts->setFocus(Qt::PopupFocusReason);
    qttest::FocusReportAudit audit;
    HeardByReader reader;
    sendHeldFocusReport();
    hosts->showPopup();
    QAbstractItemView* list = hosts->view();
    ASSERT_TRUE(
        qttest::waitUntil([&] { return QApplication::activePopupWidget() == list->window(); }));
    reader.lines.clear();
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(reader.focusReports(), "focus Only these hosts")
        << "heard before the event loop turns";

    reader.lines.clear();
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_EQ(QApplication::focusWidget(), names);
    ASSERT_TRUE(qttest::waitUntil([&] { return !reader.focusReports().empty(); }));
    sendHeldFocusReport();
    EXPECT_EQ(reader.focusReports(), "focus Host names") << reader.lines.join('\n').toStdString();
}

// The Hosts pop-up closed with the keys on it: its list is not among what a reader finds (its
// current item would read focused and showing), the pop-up reads its choice as its text, and a
// choice made by a typed letter or an arrow is told as a change of that text. Open, the list is
// there.
TEST(PopUps, AClosedPopUpReadsItsChoiceAndShowsNoList) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tardigon"));
    auto* hosts = new QComboBox(&window);
    hosts->setAccessibleName(QStringLiteral("Hosts"));
    hosts->addItems({QStringLiteral("All hosts"), QStringLiteral("All hosts except these"),
                     QStringLiteral("Only these hosts")});
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    hosts->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(qttest::waitUntil([&] { return hosts->hasFocus(); }));
    qttest::FocusReportAudit audit;
    HeardByReader reader;
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(hosts);
    ASSERT_NE(node, nullptr);
    auto choice = [node] {
        QAccessibleTextInterface* text = node->textInterface();
        return text ? text->text(0, text->characterCount()).toStdString() : "no text";
    };
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Hosts"));
    EXPECT_EQ(choice(), "All hosts");
    EXPECT_EQ(node->childCount(), 0);

    const std::pair<Qt::Key, const char*> keys[] = {{Qt::Key_A, "All hosts except these"},
                                                    {Qt::Key_Down, "Only these hosts"}};
    for (const auto& [key, expected] : keys) {
        SCOPED_TRACE(expected);
        reader.lines.clear();
        QTest::keyClick(hosts, key);
        ASSERT_EQ(hosts->currentText().toStdString(), expected);
        EXPECT_EQ(choice(), expected);
        EXPECT_TRUE(reader.lines.contains(QStringLiteral("text Hosts")))
            << reader.lines.join('\n').toStdString();
        EXPECT_EQ(node->childCount(), 0);
    }
    EXPECT_EQ(audit.faults().join('\n').toStdString(), "");

    hosts->showPopup();
    ASSERT_TRUE(qttest::waitUntil([&] { return hosts->view()->isVisible(); }));
    ASSERT_EQ(node->childCount(), 1);
    EXPECT_EQ(node->child(0)->object(), hosts->view());
    hosts->hidePopup();
}

// Alt+Down opens the closed Hosts pop-up's list: the last report names the current choice, not
// the bare list, which Qt reports after the item.
TEST(PopUps, AListOpenedByKeysIsHeardLastOnItsChoice) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tardigon"));
    auto* hosts = new QComboBox(&window);
    hosts->setAccessibleName(QStringLiteral("Hosts"));
    hosts->addItems({QStringLiteral("All hosts"), QStringLiteral("All hosts except these"),
                     QStringLiteral("Only these hosts")});
    hosts->setCurrentIndex(1);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    hosts->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(qttest::waitUntil([&] { return hosts->hasFocus(); }));
    qttest::FocusReportAudit audit;
    sendHeldFocusReport();
    HeardByReader reader;
    QTest::keyClick(hosts, Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(qttest::waitUntil([&] { return hosts->view()->isVisible(); }));
    QTest::qWait(100);
    sendHeldFocusReport();
    const QStringList heard = reader.lines.filter(QRegularExpression("^focus "));
    ASSERT_FALSE(heard.isEmpty()) << reader.lines.join('\n').toStdString();
    EXPECT_EQ(heard.last().toStdString(), "focus All hosts except these")
        << heard.join(" | ").toStdString();
    hosts->hidePopup();
}

} // namespace
} // namespace tardigon
