#include "core/analytics/Analytics.h"
#include "core/automation/AutomationHost.h"
#include "platform/Defaults.h"
#include "ui/common/ElidedLabel.h"
#include "ui/guide/AutomationGuideWindowController.h"
#include "ui/guide/GuideView.h"

#include "qt/AccessibilityAudit.h"
#include "qt/ManualMainQueue.h"
#include "qt/MarkupBait.h"
#include "qt/QtTestHarness.h"

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tardigon {
namespace {

using Tab = guide::Tab;
using K = guide::ItemKind;

struct RecordingSink : AnalyticsSink {
    std::vector<std::string> lines;
    void capture(const std::string& event, const Properties& properties) override {
        std::string line = event;
        for (const auto& [key, value] : properties)
            line += " " + key + "=" + value;
        lines.push_back(line);
    }
};

class GuideTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue = qttest::ManualMainQueue::install();
        Analytics::startWith(sink);
        Defaults::standard()->remove(AutomationGuideWindowController::tabKey);
        Defaults::standard()->set(AutomationController::enabledKey, false);
    }
    void TearDown() override {
        guide.reset();
        host.reset();
        queue->pump();
        Analytics::reset();
        MainQueue::setBackend(nullptr);
        qttest::setDarkMode(false);
    }
    void open(std::uint16_t port = 0, std::uint16_t probePort = 0) {
        AutomationHost::Options options;
        options.defaults = Defaults::standard();
        options.automationPort = port;
        options.probePort = probePort;
        options.controllerServices.installer.helperPath = helperPath;
        options.controllerServices.mainQueue = [](std::function<void()> work) {
            MainQueue::async(std::move(work));
        };
        host = std::make_unique<AutomationHost>(options);
        guide = std::make_unique<AutomationGuideWindowController>(host->controller());
        guide->runInstall = [this](auto done) { done(installPath, installError); };
    }
    // The views of the guide below the common head (title, text, switch row, tab row).
    std::vector<std::pair<K, QWidget*>> tabViews() const {
        auto views = guide->guideView()->views();
        return {views.begin() + 4, views.end()};
    }
    QPushButton* button(const QString& title) const {
        for (auto [kind, view] : tabViews())
            if (kind == K::button && static_cast<QPushButton*>(view)->text() == title)
                return static_cast<QPushButton*>(view);
        return nullptr;
    }

    std::shared_ptr<qttest::ManualMainQueue> queue;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<AutomationHost> host;
    std::unique_ptr<AutomationGuideWindowController> guide;
    std::string installPath = "/usr/local/bin/tardigon";
    std::string helperPath = "/opt/tardigon/tardigon-privileged-helper";
    std::optional<std::string> installError;
};

TEST_F(GuideTest, OpeningForAgentsSwitchesToTheFirstTab) {
    Defaults::standard()->set(AutomationGuideWindowController::tabKey, std::int64_t{4});
    open();
    EXPECT_EQ(guide->selectedTab(), Tab::reference);
    guide->show(false);
    guide->show(true);
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"AutomationGuide.opened tab=reference",
                                                     "AutomationGuide.opened tab=agents",
                                                     "AutomationGuide.tab tab=agents"}));
    EXPECT_EQ(Defaults::standard()->integer(AutomationGuideWindowController::tabKey), 0);
    EXPECT_EQ(tabViews().size(), 10u);
    EXPECT_TRUE(guide->window()->isVisible());
}

TEST_F(GuideTest, AStoredTabOutOfRangeShowsAgents) {
    for (std::int64_t stored : {-1, 5, 99}) {
        Defaults::standard()->set(AutomationGuideWindowController::tabKey, stored);
        open();
        EXPECT_EQ(guide->selectedTab(), Tab::agents) << stored;
        EXPECT_EQ(guide->tabControl()->tabText(3), "Links && HTTP");
    }
}

TEST_F(GuideTest, EachTabShowsItsItemsWithTheSpacing) {
    open();
    guide->window()->show();
    const std::size_t counts[] = {10, 4, 4, 5, 28};
    for (Tab tab : guide::allTabs) {
        guide->tabControl()->setCurrentIndex(static_cast<int>(tab));
        queue->pump();
        EXPECT_EQ(tabViews().size(), counts[static_cast<int>(tab)]);
    }
    // Reference: the first row 10 below "Commands", rows 6 apart.
    auto views = tabViews();
    QRect heading = views[0].second->geometry(), first = views[1].second->geometry(),
          second = views[2].second->geometry();
    EXPECT_EQ(first.top() - (heading.bottom() + 1), 10);
    EXPECT_EQ(second.top() - (first.bottom() + 1), 6);
    EXPECT_EQ(sink->lines.back(), "AutomationGuide.tab tab=reference");
    EXPECT_EQ(Defaults::standard()->integer(AutomationGuideWindowController::tabKey), 4);
}

// Every option and command name of the Reference tab shows whole, in light and dark, with its
// description beside it rather than over it.
TEST_F(GuideTest, ReferenceTermsShowWhole) {
    open();
    guide->tabControl()->setCurrentIndex(static_cast<int>(Tab::reference));
    guide->window()->resize(720, 1200);
    guide->window()->show();
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        queue->pump();
        QApplication::processEvents();
        int rows = 0;
        for (auto [kind, view] : tabViews()) {
            if (kind != K::row)
                continue;
            ++rows;
            auto* term = view->findChild<ElidedLabel*>();
            ASSERT_NE(term, nullptr);
            EXPECT_FALSE(term->isElided()) << term->shownText().toStdString();
            QLabel* description = view->findChildren<QLabel*>().last();
            EXPECT_GT(description->x(), term->geometry().right());
        }
        EXPECT_EQ(rows, 25);
        qttest::saveScreenshot(guide->window(), dark ? "reference-dark" : "reference-light");
    }
}

// What a screen reader finds on every tab: a named window, each control named with its role, and
// Copy buttons that say which code they copy.
TEST_F(GuideTest, EveryControlIsNamedOnEveryTab) {
    open();
    guide->window()->show();
    for (Tab tab : guide::allTabs) {
        guide->tabControl()->setCurrentIndex(static_cast<int>(tab));
        queue->pump();
        SCOPED_TRACE(static_cast<int>(tab));
        EXPECT_EQ(qttest::accessibilityFaults(guide->window()).join("\n").toStdString(), "");
        QStringList copies;
        for (auto [kind, view] : tabViews())
            if (kind == K::code)
                copies << static_cast<CodeBlockView*>(view)->copyButton()->accessibleName();
        EXPECT_EQ(copies.size(), QSet<QString>(copies.begin(), copies.end()).size())
            << copies.join(" | ").toStdString();
    }
    guide->tabControl()->setCurrentIndex(static_cast<int>(Tab::agents));
    queue->pump();
    EXPECT_EQ(static_cast<CodeBlockView*>(tabViews()[2].second)->copyButton()->accessibleName(),
              "Copy Claude Code");
}

TEST_F(GuideTest, WideningTheWindowWidensTheContent) {
    open();
    // Tall enough that no scroll bar comes or goes between the two widths.
    guide->window()->resize(720, 1000);
    guide->window()->show();
    queue->pump();
    auto widths = [&] {
        std::vector<int> out;
        for (auto [kind, view] : tabViews())
            if (kind == K::text || kind == K::code || kind == K::note)
                out.push_back(view->width());
        return out;
    };
    auto before = widths();
    guide->window()->resize(820, 1000);
    queue->pump();
    auto after = widths();
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i] - before[i], 100);
    // A short tab still fills the window's height.
    guide->tabControl()->setCurrentIndex(static_cast<int>(Tab::terminal));
    queue->pump();
    EXPECT_GE(guide->guideView()->height(), guide->scrollArea()->viewport()->height());
}

TEST_F(GuideTest, CopyButtonsAndToast) {
    open();
    guide->window()->show();
    queue->pump();
    button("Copy Agent Instructions")->click();
    EXPECT_EQ(qttest::clipboardText().toStdString(), guide::agentInstructions());
    EXPECT_TRUE(guide->guideView()->toast()->isVisible());
    EXPECT_EQ(guide->guideView()->toast()->text(),
              "Copied. Paste it into AGENTS.md, CLAUDE.md or your agent's instructions.");
    queue->advance(2.7);
    EXPECT_TRUE(guide->guideView()->toast()->isVisible()); // fading out
    queue->advance(0.2);
    EXPECT_FALSE(guide->guideView()->toast()->isVisible());

    // A code block's own Copy: "Copied" for 1.5 s, no toast.
    CodeBlockView* block = nullptr;
    for (auto [kind, view] : tabViews())
        if (kind == K::code && !block)
            block = static_cast<CodeBlockView*>(view);
    ASSERT_NE(block, nullptr);
    block->copyButton()->click();
    EXPECT_EQ(qttest::clipboardText(), block->text());
    EXPECT_EQ(block->copyButton()->text(), "Copied");
    EXPECT_FALSE(guide->guideView()->toast()->isVisible());
    queue->advance(1.4);
    EXPECT_EQ(block->copyButton()->text(), "Copied");
    queue->advance(0.2);
    EXPECT_EQ(block->copyButton()->text(), "Copy");
    // A block rebuilt away before its time leaves nothing behind to run.
    block->copyButton()->click();
    guide->tabControl()->setCurrentIndex(1);
    queue->advance(2);

    button("Copy UI Test Helper")->click();
    EXPECT_EQ(qttest::clipboardText().toStdString(), AutomationController::testHelperSnippet());
}

// What "Copy UI Test Helper" puts on the clipboard, line by line: the indent and the text after
// it, joined by single line feeds with nothing after the last line.
TEST_F(GuideTest, TheUITestHelperIsTheSeventeenLinesAsWritten) {
    open();
    guide->tabControl()->setCurrentIndex(static_cast<int>(Tab::tests));
    button("Copy UI Test Helper")->click();
    const QString copied = qttest::clipboardText();
    const std::pair<int, const char*> table[] = {
        {0, "/// Sets network conditions with Tardigon, for example"},
        {0, "/// `setNetwork(\"app=com.example.shop&preset=3G\")` or "
            "`setNetwork(\"app=com.example.shop&failure=timeout\")`."},
        {0, "/// Needs Allow Automation turned on. Call it before `app.launch()` so every "
            "connection is covered."},
        {0,
         "func setNetwork(_ query: String, file: StaticString = #filePath, line: UInt = #line) {"},
        {4,
         "let simulator = ProcessInfo.processInfo.environment[\"SIMULATOR_UDID\"] ?? \"booted\""},
        {4, "var request = URLRequest(url: URL(string: "
            "\"http://127.0.0.1:47300/set?simulator=\\(simulator)&\" + query)!)"},
        {4, "request.setValue(\"xctest\", forHTTPHeaderField: \"X-Tardigon\")"},
        {4, "let done = XCTestExpectation(description: \"Tardigon\")"},
        {4, "URLSession.shared.dataTask(with: request) { data, response, error in"},
        {8, "if (response as? HTTPURLResponse)?.statusCode != 200 {"},
        {12, "let body = data.map { String(decoding: $0, as: UTF8.self) } ?? "
             "error?.localizedDescription ?? \"\""},
        {12, "XCTFail(\"Tardigon: \\(body)\", file: file, line: line)"},
        {8, "}"},
        {8, "done.fulfill()"},
        {4, "}.resume()"},
        {4, "XCTWaiter().wait(for: [done], timeout: 10)"},
        {0, "}"},
    };
    const QStringList lines = copied.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 17) << copied.toStdString();
    for (int i = 0; i < 17; ++i) {
        SCOPED_TRACE(i + 1);
        const auto& [indent, text] = table[i];
        EXPECT_EQ(lines[i].toStdString(), std::string(indent, ' ') + text);
    }
    EXPECT_FALSE(copied.contains(QLatin1Char('\r')));
}

TEST_F(GuideTest, InstallingTheToolReportsEachOutcome) {
    open();
    guide->tabControl()->setCurrentIndex(static_cast<int>(Tab::terminal));
    guide->window()->show();
    queue->pump();
    button("Install Command Line Tool…")->click();
    EXPECT_EQ(guide->guideView()->toast()->text(),
              "Installed at /usr/local/bin/tardigon. Run “tardigon --help” to see everything.");
    EXPECT_EQ(sink->lines.back(), "CommandLineTool.installed from=guide");

    queue->advance(3);
    installPath.clear(); // the prompt was cancelled: nothing to say
    button("Install Command Line Tool…")->click();
    EXPECT_FALSE(guide->guideView()->toast()->isVisible());
    EXPECT_EQ(qttest::visibleMessageBox(), nullptr);

    // The error is pkexec's or the file system's text, shown as its characters.
    qttest::MarkupBait bait;
    const QString error = QStringLiteral("The helper refused ") + bait.markup();
    installError = error.toStdString();
    button("Install Command Line Tool…")->click();
    QMessageBox* box = qttest::visibleMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Couldn't install the tardigon command");
    EXPECT_EQ(box->informativeText().toStdString(), error.toStdString());
    EXPECT_TRUE(qttest::plainLabelShows(box, error));
    EXPECT_EQ(qttest::labelsShowingMarkup(box), std::vector<std::string>());
    QApplication::processEvents();
    EXPECT_FALSE(bait.pictureOpened());
    box->close();

    // pkexec that could show no password prompt: why, and the command that does it by hand in a
    // field of its own, under the text and above the buttons, that its Copy button copies whole.
    installError = "Error getting authority: Error initializing authority: Could not connect: No "
                   "such file or directory";
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        button("Install Command Line Tool…")->click();
        box = qttest::visibleMessageBox();
        ASSERT_NE(box, nullptr);
        const QString text = box->informativeText();
        EXPECT_EQ(text.toStdString(), "No password prompt could be shown because no polkit "
                                      "authentication agent is running. Start one and try again. "
                                      "Or install the tool by hand in a terminal:");
        auto* field = box->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        const QString command = field->text();
        // Through the helper, which names the tool in its record for remove to take.
        EXPECT_TRUE(command.startsWith(QString::fromStdString((::geteuid() == 0 ? "" : "sudo ") +
                                                              helperPath + " install-tool < ")) &&
                    command.endsWith("/resources/tardigon"))
            << command.toStdString();
        QApplication::processEvents();
        auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        ASSERT_NE(informative, nullptr);
        const QRect fieldArea(field->mapTo(box, QPoint()), field->size());
        EXPECT_GE(fieldArea.top(), informative->geometry().bottom());
        for (QAbstractButton* answer : box->buttons())
            EXPECT_LE(fieldArea.bottom(), answer->mapTo(box, QPoint()).y());
        EXPECT_TRUE(box->rect().contains(fieldArea));
        QPushButton* copy = nullptr;
        for (auto* candidate : box->findChildren<QPushButton*>())
            if (candidate->text() == "Copy")
                copy = candidate;
        ASSERT_NE(copy, nullptr);
        qttest::saveScreenshot(box, dark ? "no-polkit-agent-dark" : "no-polkit-agent-light");
        QApplication::clipboard()->setText("before");
        copy->click();
        EXPECT_EQ(qttest::clipboardText(), command);
        box->close();
    }
    qttest::setDarkMode(false);
}

// The status line against the real automation server: on, off, and the port already taken.
TEST_F(GuideTest, StatusLineFollowsTheServer) {
    open();
    EXPECT_EQ(guide->statusLabel()->text(), "Off. Commands are refused until you turn it on.");
    guide->enabledSwitch()->click();
    ASSERT_NE(host->controller().server(), nullptr);
    std::uint16_t port = host->controller().server()->server().port();
    EXPECT_EQ(guide->statusLabel()->text(), QString("On. Listening on 127.0.0.1:%1.").arg(port));
    EXPECT_EQ(guide->statusTone(), guide::Tone::green);
    EXPECT_EQ(Defaults::standard()->boolValue(AutomationController::enabledKey), true);

    guide->enabledSwitch()->click();
    EXPECT_EQ(guide->statusLabel()->text(), "Off. Commands are refused until you turn it on.");
    EXPECT_FALSE(guide->enabledSwitch()->isChecked());

    // Another program holds the port.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    std::uint16_t held = ntohs(address.sin_port);
    guide.reset();
    host.reset();
    open(held);
    guide->enabledSwitch()->click();
    close(holder);
    EXPECT_EQ(guide->statusTone(), guide::Tone::red);
    EXPECT_TRUE(guide->statusLabel()->text().startsWith(QString("Port %1 is in use by ").arg(held)))
        << guide->statusLabel()->text().toStdString();
    EXPECT_TRUE(guide->enabledSwitch()->isChecked());

    // Turned off elsewhere (the status menu): the guide follows the notification.
    Defaults::standard()->set(AutomationController::enabledKey, false);
    host->controller().updateServer();
    EXPECT_FALSE(guide->enabledSwitch()->isChecked());
    EXPECT_EQ(guide->statusTone(), guide::Tone::secondary);
}

// Another user's Tardigon (uid 1501, its process named so) holds the automation and probe
// ports: the status line says by whom, and notes under the switch say what scripts and
// monitored apps reach instead.
TEST_F(GuideTest, PortsHeldByAnotherUsersTardigonAreSaid) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process of another user and see its sockets";
    QProcess other;
    other.start("setpriv",
                {"--reuid=1501", "--regid=1501", "--clear-groups", "/usr/bin/python3", "-c",
                 "import socket,sys\n"
                 "open('/proc/self/comm','w').write('Tardigon')\n"
                 "held=[]\n"
                 "for _ in range(2):\n"
                 "    s=socket.socket()\n"
                 "    s.bind(('127.0.0.1',0))\n"
                 "    s.listen()\n"
                 "    held.append(s)\n"
                 "print(*[s.getsockname()[1] for s in held],flush=True)\n"
                 "sys.stdin.read()\n"});
    ASSERT_TRUE(qttest::waitUntil([&] { return other.canReadLine(); }, std::chrono::seconds(20)))
        << other.readAllStandardError().toStdString();
    const QStringList ports = QString::fromUtf8(other.readLine()).trimmed().split(' ');
    ASSERT_EQ(ports.size(), 2);
    open(ports[0].toUShort(), ports[1].toUShort());
    host->probeServer().start();
    guide->enabledSwitch()->click();
    const passwd* entry = ::getpwuid(1501);
    const QString who = entry ? QString::fromUtf8(entry->pw_name) : QStringLiteral("uid 1501");
    EXPECT_EQ(guide->statusLabel()->text(),
              QString("Port %1 is in use by another user's Tardigon (%2).").arg(ports[0], who));
    EXPECT_EQ(guide->statusTone(), guide::Tone::red);
    std::vector<QString> notes;
    for (auto [kind, view] : guide->guideView()->views())
        if (kind == K::note && static_cast<QLabel*>(view)->text().contains(ports[0]))
            notes.push_back(static_cast<QLabel*>(view)->text());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], QString("The tardigon command, UI tests and AI agents reach the "
                                "program on port %1, not this Tardigon.")
                            .arg(ports[0]));
    notes.clear();
    for (auto [kind, view] : guide->guideView()->views())
        if (kind == K::note && static_cast<QLabel*>(view)->text().contains(ports[1]))
            notes.push_back(static_cast<QLabel*>(view)->text());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].startsWith(
        QString("Request monitoring is off: port %1 is in use by another user's Tardigon")
            .arg(ports[1])));
    guide->window()->resize(720, 620);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        guide->window()->show();
        queue->pump();
        qttest::saveScreenshot(guide->window(), dark ? "ports-held-dark" : "ports-held-light");
    }
    other.closeWriteChannel();
    other.waitForFinished();
}

TEST_F(GuideTest, Screenshots) {
    open();
    guide->window()->resize(720, 620);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        guide->window()->show();
        for (Tab tab : guide::allTabs) {
            guide->tabControl()->setCurrentIndex(static_cast<int>(tab));
            queue->pump();
            qttest::saveScreenshot(guide->window(), QString::fromUtf8(guide::tabName(tab).data()) +
                                                        (dark ? "-dark" : "-light"));
        }
        guide->tabControl()->setCurrentIndex(0);
        queue->pump();
        button("Copy Agent Instructions")->click();
        QTest::qWait(250); // the fade-in runs on Qt's clock
        qttest::saveScreenshot(guide->window(), dark ? "toast-dark" : "toast-light");
        queue->advance(3);
    }
}

} // namespace
} // namespace tardigon
