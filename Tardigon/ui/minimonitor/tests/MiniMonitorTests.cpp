#include "core/http/RequestLog.h"
#include "core/proxy/ProxyController.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "core/store/RuleStore.h"
#include "platform/ControlClient.h"
#include "platform/Defaults.h"
#include "ui/common/ElidedLabel.h"
#include "ui/minimonitor/DesktopWindows.h"
#include "ui/minimonitor/MiniMonitorController.h"
#include "ui/minimonitor/MiniMonitorView.h"

#include "qt/ManualMainQueue.h"
#include "qt/MarkupBait.h"
#include "qt/QtTestHarness.h"

#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>

#include <filesystem>

namespace tardigon {
namespace {

namespace fs = std::filesystem;
namespace mm = minimonitor;

// The desktop as the test sets it: one app in front, its window, one screen.
class FakeDesktop : public DesktopWindows {
public:
    std::optional<App> front;
    std::optional<Rect> window;
    std::optional<App> frontmostApp() const override { return front; }
    std::optional<Rect> windowFrame(std::int32_t pid) const override {
        return front && front->app.pid == pid ? window : std::nullopt;
    }
    std::vector<mm::Screen> screens() const override {
        return {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}};
    }
    void bringToFront(std::string identifier, std::int32_t pid) {
        front = App{{std::move(identifier), std::nullopt, pid}, "", {}};
        emit activeAppChanged();
    }
};

class MiniMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue = qttest::ManualMainQueue::install();
        dir = fs::path(mkdtemp((fs::temp_directory_path() / "monitor-XXXXXX").string().data()));
        defaults = std::make_shared<Defaults>("com.orvendal.Tardigon.monitor-test", dir);
        store = std::make_unique<RuleStore>(defaults);
        log = std::make_unique<RequestLog>(
            [](std::string_view name, const RequestLog& l) {
                NotificationCenter::defaultCenter().post(std::string(name), &l);
            },
            [this] { return now; });
        ControlClient::Options client;
        client.socketPath = (dir / "none.sock").string();
        ProxyController::Options options;
        options.client = ControlClient::make(client);
        options.submitActivation = [](auto) {};
        proxy = ProxyController::make(options);
        desktop = std::make_shared<FakeDesktop>();
        desktop->window = Rect{100, 100, 800, 600};
        monitor = std::make_unique<MiniMonitorController>(*log, *store, nullptr, proxy, desktop,
                                                          [this] { return now; });
        opened.clear();
        monitor->onOpenRequest = [this](std::string id) { opened.push_back(id); };
    }
    void TearDown() override {
        monitor.reset();
        proxy.reset();
        queue->pump();
        MainQueue::setBackend(nullptr);
        // Settings are written on a thread of their own, and a folder watcher takes the lock file
        // again: the folder goes once the domain is closed.
        store.reset();
        defaults.reset();
        fs::remove_all(dir);
    }

    AppRule rule(std::string identifier, bool simulator, bool enabled = true) {
        AppRule r;
        r.id = UUID::random();
        r.appIdentifier = identifier;
        r.displayName = identifier;
        r.isEnabled = enabled;
        if (simulator)
            r.simulator = SimulatorScope{};
        store->add(r);
        return r;
    }
    void report(const std::string& launch, int count, int failing = 0) {
        std::vector<RequestEvent> events;
        for (int i = 0; i < count; ++i) {
            RequestEvent e;
            e.id = launch + "-" + std::to_string(i);
            e.bundleID = "com.example.shop";
            e.device = "DEV-1";
            e.method = "GET";
            e.url = std::string("https://api.example.com/items/")
                        .append(std::to_string(i))
                        .append("?page=2");
            e.state = RequestEvent::State::finished;
            e.status = i < failing ? 500 : 200;
            e.duration = 0.05 * (i + 1);
            e.startedAt = i;
            events.push_back(e);
        }
        log->record(events);
        log->setForeground("com.example.shop", "DEV-1", launch, true);
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        auto* popUp = monitor->view()->networkPopUp;
        for (int i = 0; i < popUp->count(); ++i)
            out.push_back(popUp->itemText(i).toStdString());
        return out;
    }

    std::shared_ptr<qttest::ManualMainQueue> queue;
    fs::path dir;
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<RuleStore> store;
    std::unique_ptr<RequestLog> log;
    std::shared_ptr<ProxyController> proxy;
    std::shared_ptr<FakeDesktop> desktop;
    std::unique_ptr<MiniMonitorController> monitor;
    std::vector<std::string> opened;
    double now = 100;
};

TEST_F(MiniMonitorTest, FollowsASimulatorAppAndRemembersClosing) {
    rule("com.example.shop", true);
    report("L1", 3, 1);
    desktop->bringToFront("com.apple.iphonesimulator", 10);
    ASSERT_TRUE(monitor->isVisible());
    auto* view = monitor->view();
    EXPECT_EQ(view->pos(), QPoint(912, 100));
    EXPECT_EQ(view->nameLabel->text(), "com.example.shop");
    EXPECT_EQ(view->deviceLabel->text(), "Simulator");
    EXPECT_EQ(view->summaryLabel->text(), "3 requests · 1 failed · click to inspect");
    EXPECT_EQ(view->rows().size(), 3u);
    EXPECT_EQ(titles().front(), "Off");
    EXPECT_EQ(titles().back(), "Airplane Mode");
    qttest::saveScreenshot(view, "requests");

    // The next tick with nothing new: no reload, no move.
    int reloads = view->rowReloads();
    view->move(50, 60);
    monitor->update();
    EXPECT_EQ(view->rowReloads(), reloads);
    EXPECT_EQ(view->pos(), QPoint(50, 60));

    // First close: hidden for this launch only.
    view->closeButton->click();
    EXPECT_FALSE(monitor->isVisible());
    EXPECT_FALSE(monitor->isRefreshing());
    monitor->update();
    EXPECT_FALSE(monitor->isVisible());
    report("L2", 1);
    EXPECT_TRUE(monitor->isVisible());

    // Second close of the same app: the farewell, then hidden for good.
    view->closeButton->click();
    EXPECT_TRUE(view->messageLabel->isVisible());
    EXPECT_EQ(view->messageLabel->text().toStdString(), mm::farewellText);
    monitor->update();
    EXPECT_TRUE(monitor->isVisible());
    queue->advance(2.9);
    EXPECT_FALSE(monitor->isVisible());
    EXPECT_EQ(defaults->array(MiniMonitorController::hiddenAppsKey)->size(), 1u);
    report("L3", 1);
    EXPECT_FALSE(monitor->isVisible());

    desktop->bringToFront("org.gnome.Calculator", 11);
    EXPECT_EQ(monitor->hiddenApps(), (std::vector<std::pair<std::string, std::string>>{
                                         {"sim|com.example.shop", "com.example.shop"}}));
    desktop->bringToFront("com.apple.iphonesimulator", 10);
    EXPECT_EQ(monitor->appToShowFor(), "com.example.shop");
    monitor->showForFrontmostApp();
    EXPECT_TRUE(monitor->isVisible());
    EXPECT_FALSE(defaults->dictionary(MiniMonitorController::closeCountsKey)
                     ->contains("sim|com.example.shop"));

    // A silent app (no report for 11 s) loses the panel.
    now += 11;
    monitor->update();
    EXPECT_FALSE(monitor->isVisible());
}

// With a second app, or the same app on a second device, in the log, the log makes a new list of
// the shown app's requests for the panel on every change: the panel holds that list while it
// reads it (under AddressSanitizer a read of the freed list ends the test).
TEST_F(MiniMonitorTest, ReadsTheShownAppsRequestsWhileOtherAppsReport) {
    rule("com.example.shop", true);
    report("L1", 3, 1);
    desktop->bringToFront("com.apple.iphonesimulator", 10);
    ASSERT_TRUE(monitor->isVisible());
    auto other = [&](std::string id, std::string bundleID, std::string device, double start) {
        RequestEvent e;
        e.id = std::move(id);
        e.bundleID = std::move(bundleID);
        e.device = std::move(device);
        e.method = "GET";
        e.url = "https://other.example.com/" + e.id;
        e.state = RequestEvent::State::finished;
        e.status = 200;
        e.startedAt = start;
        return e;
    };
    // Each record refreshes the panel through the log's change notification.
    log->record({other("b-1", "com.example.b", "DEV-1", 50)});
    log->record({other("a-2", "com.example.shop", "DEV-2", 51)});
    log->record({other("b-2", "com.example.b", "DEV-2", 52)});
    auto* view = monitor->view();
    ASSERT_TRUE(monitor->isVisible());
    EXPECT_EQ(view->summaryLabel->text(), "3 requests · 1 failed · click to inspect");
    ASSERT_EQ(view->rows().size(), 3u);
    for (const auto& row : view->rows()) {
        const auto* request = std::get_if<RequestEvent>(&row);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->bundleID, "com.example.shop");
        EXPECT_EQ(request->device, "DEV-1");
    }
    monitor->update();
    EXPECT_EQ(view->rows().size(), 3u);
}

// The lightness of the most opaque pixel: the symbol's ink.
int inkLightness(const QImage& image) {
    QColor ink(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor c = image.pixelColor(x, y); c.alpha() > ink.alpha())
                ink = c;
    return ink.lightness();
}

TEST_F(MiniMonitorTest, InstalledAppWithoutIconShowsTheLightFallbackInBothModes) {
    testing::FakeSimulator fake;
    testing::TestMainQueue unused;
    auto services = fake.services(unused);
    services.mainQueue = [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    };
    auto catalog = SimulatorCatalog::create(std::move(services));
    auto data = fake.addDevice("com.apple.CoreSimulator.SimRuntime.iOS-18-1",
                               {{"udid", "DEV-1"}, {"name", "iPhone 16"}, {"state", "Booted"}});
    fake.addApp(data, "1", "Shop.app",
                {{"CFBundleIdentifier", "com.example.shop"}, {"CFBundleName", "Shop"}});
    bool loaded = false;
    catalog->refresh([&] { loaded = true; });
    ASSERT_TRUE(qttest::waitUntil([&] { return loaded; }, std::chrono::seconds(120)));
    monitor = std::make_unique<MiniMonitorController>(*log, *store, catalog, proxy, desktop,
                                                      [this] { return now; });

    rule("com.example.shop", true);
    report("L1", 2);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        desktop->bringToFront("org.gnome.Calculator", 11);
        desktop->bringToFront("com.apple.iphonesimulator", 10);
        ASSERT_TRUE(monitor->isVisible());
        auto* view = monitor->view();
        ASSERT_EQ(view->nameLabel->text(), "Shop");
        EXPECT_GT(inkLightness(view->iconView->pixmap().toImage()), 150) << dark;
        qttest::saveScreenshot(view, dark ? "no-icon-dark" : "no-icon-light");
    }
    qttest::setDarkMode(false);
}

TEST_F(MiniMonitorTest, MacAppNetworkAndPlacement) {
    AppRule app = rule("org.gnome.Weather", false);
    desktop->bringToFront("org.gnome.Weather", 42);
    ASSERT_TRUE(monitor->isVisible());
    EXPECT_TRUE(monitor->isRefreshing());
    auto* view = monitor->view();
    EXPECT_EQ(view->deviceLabel->text(), "This computer");
    EXPECT_EQ(view->emptyLabel->text(), "Waiting for the proxy…");
    EXPECT_TRUE(view->emptyLabel->isVisible());

    // "Off" from the pop-up turns the rule off; the panel stays for the app it shows.
    view->networkPopUp->setCurrentIndex(0);
    emit view->networkPopUp->activated(0);
    EXPECT_FALSE(store->rule(app.id)->isEnabled);
    EXPECT_TRUE(monitor->isVisible());
    EXPECT_EQ(view->emptyLabel->text(), "Not watching. Choose a network to start.");
    EXPECT_EQ(view->networkPopUp->currentIndex(), 0);
    // A separator reports nothing.
    emit view->networkPopUp->activated(1);
    EXPECT_FALSE(store->rule(app.id)->isEnabled);
    qttest::saveScreenshot(view, "not-watching");

    // Away and back: the disabled rule no longer brings the panel.
    desktop->bringToFront("org.gnome.Calculator", 43);
    EXPECT_FALSE(monitor->isVisible());
    EXPECT_FALSE(monitor->isRefreshing()) << "no refresh while hidden";
    desktop->bringToFront("org.gnome.Weather", 42);
    EXPECT_FALSE(monitor->isVisible());

    // Dragged by the user: never placed again in this run.
    AppRule other = rule("org.gnome.Maps", false);
    desktop->bringToFront("org.gnome.Maps", 44);
    ASSERT_TRUE(monitor->isVisible());
    EXPECT_EQ(view->pos(), QPoint(912, 100));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(150, 12), QPointF(1062, 112),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &press);
    EXPECT_TRUE(monitor->isPlacedByUser());
    view->move(300, 300);
    desktop->window = Rect{900, 100, 400, 400};
    desktop->bringToFront("com.apple.iphonesimulator", 10); // no reporting app: hides
    desktop->bringToFront("org.gnome.Maps", 45);
    EXPECT_EQ(view->pos(), QPoint(300, 300));
    EXPECT_NE(other.id, app.id);
}

// A proxy that answers nothing (it cannot send): both replies come back empty, the list says so,
// and the next tick asks again instead of waiting for a pair that never returns.
TEST_F(MiniMonitorTest, MacAppWithEmptyReplies) {
    rule("org.gnome.Weather", false);
    proxy->proxyStatus = VPNStatus::connected;
    desktop->bringToFront("org.gnome.Weather", 42);
    ASSERT_TRUE(monitor->isVisible());
    auto* view = monitor->view();
    EXPECT_EQ(view->emptyLabel->text(), "No connections yet. Use the app to see them here.");
    EXPECT_TRUE(view->emptyLabel->isVisible());
    EXPECT_EQ(view->summaryLabel->text(), "");
    view->emptyLabel->setText("stale");
    monitor->update();
    EXPECT_EQ(view->emptyLabel->text(), "No connections yet. Use the app to see them here.");
}

TEST_F(MiniMonitorTest, RowsOpenWhatTheyShow) {
    rule("com.example.shop", true);
    report("L1", 2);
    desktop->bringToFront("com.apple.iphonesimulator", 10);
    ASSERT_EQ(monitor->view()->rows().size(), 2u);
    auto* list = monitor->view()->scrollView->widget();
    QWidget* first = list->childAt(20, 10);
    ASSERT_NE(first, nullptr);
    while (first->parentWidget() != list)
        first = first->parentWidget();
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(20, 10),
                        first->mapToGlobal(QPointF(20, 10)), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(first, &release);
    EXPECT_EQ(opened, std::vector<std::string>{"L1-1"}); // newest first
}

// A URL's ampersands and entities stay as they are in the row's tooltip.
TEST_F(MiniMonitorTest, PathToolTipShowsTheURLAsItsCharacters) {
    rule("com.example.shop", true);
    report("L1", 1);
    RequestEvent e;
    e.id = "amp";
    e.bundleID = "com.example.shop";
    e.device = "DEV-1";
    e.method = "GET";
    e.url = "https://api.example.com/items?a=1&b=2&amp;c=&lt;i&gt;x";
    e.state = RequestEvent::State::finished;
    e.status = 200;
    e.startedAt = 5;
    log->record({e});
    desktop->bringToFront("com.apple.iphonesimulator", 10);
    ASSERT_EQ(monitor->view()->rows().size(), 2u);
    QStringList shown;
    for (auto* widget : monitor->view()->scrollView->widget()->findChildren<QWidget*>())
        if (!widget->toolTip().isEmpty())
            shown << qttest::shownToolTip(widget->toolTip());
    EXPECT_TRUE(shown.contains(QString::fromStdString(e.url))) << shown.join("|").toStdString();
}

TEST_F(MiniMonitorTest, Screenshots) {
    MiniMonitorView view;
    view.nameLabel->setText("Weather");
    view.deviceLabel->setText("This computer");
    AppRule r;
    r.appIdentifier = "org.gnome.Weather";
    r.isEnabled = true;
    view.showNetwork(&r);
    std::vector<MiniMonitorView::Row> rows;
    const char* hosts[] = {"api.weather.example.com", "tiles.example.org", "cdn.example.net"};
    for (int i = 0; i < 3; ++i) {
        ConnectionInfo c;
        c.id = UUID::random();
        c.host = hosts[i];
        c.port = "443";
        c.bytesDownloaded = 1500 * (i + 1) * 1024;
        if (i == 2) {
            c.outcome = "Refused (failure mode)";
            c.failed = true;
            c.bytesDownloaded = 0;
        }
        rows.emplace_back(c);
    }
    view.setRows(rows);
    view.emptyLabel->hide();
    view.summaryLabel->setText("↓ 12 KB/s  ↑ 2 KB/s  ·  2 open · click for details");
    view.layoutContent();
    qttest::saveScreenshot(&view, "connections");

    view.setRows({});
    view.showNetwork(nullptr);
    view.nameLabel->setText("com.example.shop");
    view.deviceLabel->setText("Simulator");
    view.emptyLabel->setText("No requests yet");
    view.emptyLabel->show();
    view.summaryLabel->setText("Click a request to inspect it");
    view.layoutContent();
    qttest::saveScreenshot(&view, "empty");
}

} // namespace
} // namespace tardigon
