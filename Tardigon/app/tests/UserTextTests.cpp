// What a Linux user reads names no Mac: the windows (every widget's text and the accessible tree),
// the menus, the guide and the agent instructions it copies, the shell tool's help and header,
// and what the MCP server tells an agent. The iOS Simulator keeps its name.

#include "qt/QtTestHarness.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>

#include <filesystem>

#include "AppDelegate.h"
#include "OfflineDelegate.h"
#include "QtMainQueue.h"
#include "Tools.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/RuleStore.h"
#include "platform/Defaults.h"
#include "ui/common/Accessibility.h"
#include "ui/guide/AutomationGuideWindowController.h"
#include "ui/mainwindow/MainViewController.h"
#include "ui/mainwindow/SidebarView.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/statusmenu/StatusMenuController.h"
#include "viewmodels/guide/GuideContent.h"
#include "viewmodels/minimonitor/MiniMonitorModel.h"

namespace tardigon {
namespace {

// Every text collected, with where it was read.
struct Reading {
    QString where;
    QString text;
};

class UserTexts {
public:
    void add(const QString& where, const QString& text) {
        if (!text.trimmed().isEmpty())
            readings_.push_back({where, text});
    }
    void add(const QString& where, std::string_view text) {
        add(where, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    }

    void addMenu(const QString& where, const QList<QAction*>& actions) {
        for (QAction* action : actions) {
            add(where, action->text());
            add(where, action->toolTip());
            add(where, action->statusTip());
            if (QMenu* submenu = action->menu())
                addMenu(where + " › " + qttest::plainTitle(action->text()), submenu->actions());
        }
    }

    // Each widget's own texts, hidden ones included (another page or tab of the same window),
    // then what the accessible tree tells a screen reader.
    void addWindow(const QString& where, QWidget* window) {
        QList<QWidget*> widgets = window->findChildren<QWidget*>();
        widgets.prepend(window);
        for (QWidget* widget : widgets) {
            add(where, widget->windowTitle());
            add(where, widget->toolTip());
            add(where, widget->accessibleName());
            add(where, widget->accessibleDescription());
            if (auto* label = qobject_cast<QLabel*>(widget))
                add(where, label->text());
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                add(where, button->text());
            if (auto* field = qobject_cast<QLineEdit*>(widget)) {
                add(where, field->text());
                add(where, field->placeholderText());
                add(where, fieldHint(field));
            }
            if (auto* text = qobject_cast<QTextEdit*>(widget))
                add(where, text->toPlainText());
            if (auto* text = qobject_cast<QPlainTextEdit*>(widget))
                add(where, text->toPlainText());
            if (auto* tabs = qobject_cast<QTabBar*>(widget))
                for (int i = 0; i < tabs->count(); ++i)
                    add(where, tabs->tabText(i));
            if (auto* box = qobject_cast<QComboBox*>(widget))
                for (int i = 0; i < box->count(); ++i)
                    add(where, box->itemText(i));
            if (auto* bar = qobject_cast<QMenuBar*>(widget))
                addMenu(where + " menu bar", bar->actions());
            addMenu(where, widget->actions());
        }
        addAccessible(where, QAccessible::queryAccessibleInterface(window), 0);
    }

    // Every "Mac" as a word and every "macOS", each with where it was read.
    QStringList macMentions() const {
        static const QRegularExpression mac(QStringLiteral("\\bMac\\b|(?i:\\bmacos\\b)"));
        QStringList found;
        for (const Reading& reading : readings_)
            if (mac.match(reading.text).hasMatch())
                found << reading.where + ": " + reading.text;
        return found;
    }
    bool contains(const QString& text) const {
        for (const Reading& reading : readings_)
            if (reading.text.contains(text))
                return true;
        return false;
    }

private:
    void addAccessible(const QString& where, QAccessibleInterface* item, int depth) {
        if (!item || !item->isValid() || depth > 40)
            return;
        for (QAccessible::Text kind :
             {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help})
            add(where + " (accessible)", item->text(kind));
        for (int i = 0; i < item->childCount(); ++i)
            addAccessible(where, item->child(i), depth + 1);
    }

    std::vector<Reading> readings_;
};

class UserTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool installed = false;
        if (!installed) {
            MainQueue::setBackend(std::make_shared<QtMainQueue>());
            installed = true;
        }
        folder =
            std::filesystem::temp_directory_path() / ("user-texts-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        defaults = std::make_shared<Defaults>("com.orvendal.Tardigon", folder);
    }
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMenu*>(widget) || qobject_cast<QDialog*>(widget))
                widget->close();
        delegate.reset();
        defaults.reset();
        std::filesystem::remove_all(folder);
    }

    AppDelegate& launch() {
        defaults->set("OnboardingCompleted", false);
        delegate = std::make_unique<AppDelegate>(offlineDelegateOptions(defaults, folder));
        delegate->finishLaunching(false);
        settle();
        return *delegate;
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    template <class T> T* shownTopLevel() {
        T* found = nullptr;
        qttest::waitUntil([&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* widget = qobject_cast<T*>(top); widget && widget->isVisible())
                    found = widget;
            return found != nullptr;
        });
        return found;
    }

    std::filesystem::path folder;
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AppDelegate> delegate;
};

AppRule rule(std::string identifier, std::string name, bool simulator) {
    AppRule r;
    r.id = UUID::random();
    r.appIdentifier = std::move(identifier);
    r.displayName = std::move(name);
    if (simulator)
        r.simulator = SimulatorScope{};
    return r;
}

TEST_F(UserTextsTest, NoTextNamesTheMac) {
    UserTexts texts;
    AppDelegate& app = launch();
    // The first launch: onboarding, and the main window's empty state.
    ASSERT_NE(app.onboarding(), nullptr);
    texts.addWindow("onboarding", app.onboarding()->window());
    texts.addWindow("main window, empty", app.window());

    // A program's rule and a simulator app's: the sidebar's sections.
    app.store().add(rule("curl", "curl", false));
    app.store().add(rule("com.example.weather", "Weather", true));
    settle();
    texts.addWindow("main window", app.window());
    texts.addMenu("status menu", app.statusMenu()->menu()->actions());

    // The add menu once the catalog has answered (here: no simulator tools), and the dialog
    // that asks for an identifier.
    ASSERT_TRUE(qttest::waitUntil([&] {
        settle();
        return app.catalog()->hasLoaded() || app.catalog()->errorMessage().has_value();
    }));
    SidebarView* sidebar = app.mainViewController()->sidebar();
    sidebar->showAddMenu();
    QMenu* addMenu = shownTopLevel<QMenu>();
    ASSERT_NE(addMenu, nullptr);
    texts.addMenu("add menu", addMenu->actions());
    addMenu->close();
    settle();
    sidebar->enterIdentifier();
    QDialog* dialog = shownTopLevel<QDialog>();
    ASSERT_NE(dialog, nullptr);
    texts.addWindow("identifier dialog", dialog);
    dialog->reject();
    settle();

    // Every tab of the guide, and the agent instructions its button copies.
    app.openAutomationGuide();
    AutomationGuideWindowController& guide = app.automationGuide();
    for (guide::Tab tab : guide::allTabs) {
        guide.tabControl()->setCurrentIndex(static_cast<int>(tab));
        settle();
        texts.addWindow("guide, " + QString::fromUtf8(guide::tabName(tab).data()), guide.window());
    }
    // Each tab builds its views anew.
    guide.tabControl()->setCurrentIndex(static_cast<int>(guide::Tab::agents));
    settle();
    QAbstractButton* copy = nullptr;
    for (QAbstractButton* button : guide.window()->findChildren<QAbstractButton*>())
        if (button->isVisible() && button->text() == QLatin1String("Copy Agent Instructions"))
            copy = button;
    ASSERT_NE(copy, nullptr);
    copy->click();
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::clipboardText().startsWith("## "); }));
    texts.add("copied agent instructions", qttest::clipboardText());
    // The mini monitor's note when it stops showing for an app.
    texts.add("mini monitor", minimonitor::farewellText);

    // The shell tool: its help, and the header a user reads when opening it.
    QProcess help;
    help.start(QStringLiteral("bash"), {QStringLiteral(TARDIGON_SHELL_TOOL), "--help"});
    ASSERT_TRUE(help.waitForFinished(30000));
    const QString helpText = QString::fromUtf8(help.readAllStandardOutput());
    ASSERT_TRUE(helpText.startsWith("Usage: tardigon")) << helpText.toStdString();
    texts.add("tardigon --help", helpText);
    QFile script(QStringLiteral(TARDIGON_SHELL_TOOL));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    texts.add("the shell tool", QString::fromUtf8(script.readAll()));

    // What the MCP server tells an agent: its instructions, and each tool with its arguments.
    texts.add("MCP instructions", instructions);
    for (const Tool& tool : tools()) {
        texts.add("MCP tool " + QString::fromStdString(tool.name), tool.description);
        for (const auto& [name, schema] : tool.properties.items())
            texts.add("MCP tool " + QString::fromStdString(tool.name + " " + name),
                      schema.value("description", std::string()));
    }

    // The collection reached what it is meant to read.
    for (const char* expected :
         {"iOS Simulator", "Enter App Identifier…", "Enter an app identifier", "Pick any app",
          "Copy Agent Instructions", "--simulator", "list_targets"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected;
    const QStringList mentions = texts.macMentions();
    EXPECT_TRUE(mentions.isEmpty()) << mentions.join("\n").toStdString();
}

} // namespace
} // namespace tardigon
