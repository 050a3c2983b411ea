// The status item in a real XEmbed tray on Xvfb: a tray of the test's own docks the icon into a
// square slot of 22, 24 or 26 pixels, as desktop trays do, and the active icon must still read
// there: the blue capsule fills the slot and the white glyph sits in it.

#include "ui/statusmenu/StatusMenuController.h"

#include <QLabel>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/automation/AutomationController.h"
#include "core/http/RequestLog.h"
#include "core/proxy/ProxyController.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "core/store/tests/StoreTestSupport.h"
#include "qt/QtTestHarness.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

using namespace std::chrono_literals;

// A system tray as a desktop panel plays it: owns the tray selection of the screen and, when an
// icon asks to dock, embeds its window into a square slot of `side` pixels on a background of
// the panel's colour.
class XEmbedTray {
public:
    XEmbedTray(int side, std::uint32_t background) : side_(side), background_(background) {
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_))
            return;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        screen_ = screens.data;
        tray_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, tray_, screen_->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber);
        selection_ = atom(selectionName.c_str());
        opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
        xcb_set_selection_owner(connection_, tray_, selection_, XCB_CURRENT_TIME);
        // Clients that came before the tray learn of it from this message on the root window.
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen_->root;
        manager.type = atom("MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection_;
        manager.data.data32[2] = tray_;
        xcb_send_event(connection_, 0, screen_->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&manager));
        xcb_flush(connection_);
    }
    ~XEmbedTray() { xcb_disconnect(connection_); }
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    bool connected() const { return screen_ != nullptr; }
    xcb_window_t iconWindow() const { return icon_; }

    // Handles the requests that arrived; true once an icon is docked in the slot.
    bool dockRequested() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                // SYSTEM_TRAY_REQUEST_DOCK is opcode 0, with the icon's window.
                if (message->type == opcode_ && message->data.data32[1] == 0)
                    embed(message->data.data32[2]);
            }
            std::free(event);
        }
        return icon_ != 0;
    }

    // The slot as the screen shows it.
    QImage slotImage() const {
        xcb_get_image_reply_t* reply =
            xcb_get_image_reply(connection_,
                                xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                                              x, y, static_cast<std::uint16_t>(side_),
                                              static_cast<std::uint16_t>(side_), ~0u),
                                nullptr);
        if (!reply)
            return {};
        QImage image(xcb_get_image_data(reply), side_, side_, QImage::Format_RGB32);
        QImage copy = image.copy();
        std::free(reply);
        return copy;
    }

private:
    static constexpr std::int16_t x = 40, y = 40;

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    void embed(xcb_window_t icon) {
        icon_ = icon;
        if (!slot_) {
            slot_ = xcb_generate_id(connection_);
            const std::uint32_t values[] = {background_, 1};
            xcb_create_window(connection_, XCB_COPY_FROM_PARENT, slot_, screen_->root, x, y,
                              static_cast<std::uint16_t>(side_), static_cast<std::uint16_t>(side_),
                              0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(connection_, slot_);
        }
        xcb_reparent_window(connection_, icon_, slot_, 0, 0);
        const std::uint32_t size[] = {static_cast<std::uint32_t>(side_),
                                      static_cast<std::uint32_t>(side_)};
        xcb_configure_window(connection_, icon_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             size);
        xcb_map_window(connection_, icon_);
        xcb_flush(connection_);
    }

    int side_;
    std::uint32_t background_;
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t tray_ = 0, slot_ = 0, icon_ = 0;
    xcb_atom_t selection_ = XCB_ATOM_NONE, opcode_ = XCB_ATOM_NONE;
};

// What the slot shows: how far the blue fill reaches and how many pixels are the glyph's white.
struct SlotReading {
    int blueRows = 0, blueColumns = 0, white = 0;
};

SlotReading read(const QImage& image) {
    SlotReading reading;
    int top = image.height(), bottom = -1, left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            // The capsule's blue (26, 158, 214), allowing for its antialiased edge.
            if (c.blue() > 150 && c.red() < 110 && c.blue() - c.red() > 80) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    reading.blueRows = bottom < 0 ? 0 : bottom - top + 1;
    reading.blueColumns = right < 0 ? 0 : right - left + 1;
    // The glyph's white, antialiased, inside the capsule (not the tray around it).
    for (int y = top + 1; y < bottom; ++y)
        for (int x = left + 1; x < right; ++x) {
            QColor c = image.pixelColor(x, y);
            if (std::min({c.red(), c.green(), c.blue()}) > 170)
                ++reading.white;
        }
    return reading;
}

void postToQt(std::function<void()> work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

struct TrayIconTest : ::testing::Test {
    TestDefaults d;
    FakeSimulator fake;
    TestMainQueue unused;
    std::shared_ptr<SimulatorCatalog> catalog;
    std::unique_ptr<RuleStore> store;
    std::unique_ptr<PresetStore> presets;
    std::unique_ptr<RequestLog> requestLog;
    std::unique_ptr<AutomationController> automation;
    std::shared_ptr<ProxyController> proxy = ProxyController::make();
    std::unique_ptr<StatusMenuController> menu;

    void SetUp() override {
        auto services = fake.services(unused);
        services.mainQueue = postToQt;
        catalog = SimulatorCatalog::create(std::move(services));
        store = std::make_unique<RuleStore>(d.defaults);
        presets = std::make_unique<PresetStore>(d.defaults);
        requestLog = std::make_unique<RequestLog>();
        AutomationController::Services automationServices;
        automationServices.defaults = d.defaults;
        automationServices.mainQueue = postToQt;
        automationServices.port = 0;
        automation = std::make_unique<AutomationController>(*store, catalog, *requestLog, *presets,
                                                            std::move(automationServices));
        // Watching one app through a working proxy: the active icon.
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "org.example.Firefox";
        rule.displayName = "Firefox";
        rule.isEnabled = true;
        store->add(rule);
        proxy->extensionState = {ProxyController::ExtensionState::Ready{}};
        proxy->proxyStatus = VPNStatus::connected;
    }
    void TearDown() override {
        menu.reset();
        automation.reset();
        qttest::setDarkMode(false);
    }
    void makeMenu() {
        StatusMenuController::MainWindow main;
        main.selectRule = [](const UUID&) {};
        main.showAddMenu = [] {};
        main.relaunchCandidateNames = [] { return std::vector<std::string>{}; };
        menu = std::make_unique<StatusMenuController>(*store, proxy, catalog, *presets, *automation,
                                                      main, [] {});
    }
};

TEST_F(TrayIconTest, TheActiveIconReadsInSquareSlotsOfEachSize) {
    TARDIGON_REQUIRE_X11();
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        for (int side : {22, 24, 26}) {
            SCOPED_TRACE(std::to_string(side) + (dark ? " dark" : " light"));
            XEmbedTray tray(side, dark ? 0x2b2b2b : 0xececec);
            ASSERT_TRUE(tray.connected());
            ASSERT_TRUE(
                qttest::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
            makeMenu();
            ASSERT_TRUE(qttest::waitUntil([&] { return tray.dockRequested(); }, 10s))
                << "the icon asks the tray to dock it";
            // Once the icon is drawn for the slot the tray gave it, the capsule fills the slot's
            // width and, but for its margin, its height.
            SlotReading reading;
            QImage shown;
            bool reads = qttest::waitUntil(
                [&] {
                    tray.dockRequested(); // Qt may make its icon window again, and dock that
                    shown = tray.slotImage();
                    reading = read(shown);
                    return reading.blueColumns >= side - 1 && reading.blueRows >= side - 4;
                },
                10s);
            EXPECT_TRUE(reads) << "blue " << reading.blueColumns << "×" << reading.blueRows;
            // The glyph, 0.72 of the capsule's height, shows in white.
            EXPECT_GE(reading.white, side * side / 32) << reading.white;
            QLabel view;
            view.setPixmap(QPixmap::fromImage(shown.scaled(side * 8, side * 8)));
            view.resize(side * 8, side * 8);
            qttest::saveScreenshot(
                &view, QStringLiteral("tray-%1-%2").arg(side).arg(dark ? "dark" : "light"));
            menu.reset();
        }
    }
}

} // namespace
