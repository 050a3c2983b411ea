#include "ui/minimonitor/X11DesktopWindows.h"

#include "qt/QtTestHarness.h"

#include <QProcess>

#include <cstring>
#include <xcb/xcb.h>

namespace tardigon {
namespace {

// The test is the window manager: it sets the root properties and owns a real window.
class FakeWindowManager {
public:
    FakeWindowManager() {
        int screen = 0;
        c = xcb_connect(nullptr, &screen);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen; ++i)
            xcb_screen_next(&it);
        root = it.data->root;
        visual = it.data->root_visual;
    }
    ~FakeWindowManager() { xcb_disconnect(c); }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }
    void set(xcb_window_t window, const char* name, xcb_atom_t type,
             std::vector<std::uint32_t> values) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(name), type, 32,
                            static_cast<std::uint32_t>(values.size()), values.data());
        xcb_flush(c);
    }
    xcb_window_t window(std::uint32_t pid, int x, int y, int w, int h) {
        xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          0, nullptr);
        set(id, "_NET_WM_PID", XCB_ATOM_CARDINAL, {pid});
        xcb_map_window(c, id);
        xcb_flush(c);
        return id;
    }

    xcb_connection_t* c;
    xcb_window_t root;
    xcb_visualid_t visual;
};

TEST(DesktopWindowsX11, FrontmostAppAndWindowFrameFollowTheRootProperties) {
    TARDIGON_REQUIRE_X11();
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());
    auto pid = static_cast<std::uint32_t>(sleeper.processId());

    FakeWindowManager wm;
    for (const char* name : {"_NET_ACTIVE_WINDOW", "_NET_CURRENT_DESKTOP"})
        xcb_delete_property(wm.c, wm.root, wm.atom(name));
    xcb_window_t big = wm.window(pid, 100, 80, 300, 250);
    xcb_window_t small = wm.window(pid, 10, 10, 150, 150); // too small to stand beside
    wm.set(big, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL, {2, 2, 20, 2});
    wm.set(wm.root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, {big, small});

    auto desktop = X11DesktopWindows::connect();
    ASSERT_NE(desktop, nullptr);
    int changes = 0;
    QObject::connect(desktop.get(), &DesktopWindows::activeAppChanged, [&] { ++changes; });
    EXPECT_EQ(desktop->frontmostApp(), std::nullopt);
    wm.set(wm.root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {small});
    ASSERT_TRUE(qttest::waitUntil([&] { return changes > 0; }));

    auto front = desktop->frontmostApp();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->app.pid, static_cast<std::int32_t>(pid));
    EXPECT_EQ(front->app.identifier, "sleep");
    EXPECT_EQ(desktop->windowFrame(front->app.pid), (Rect{98, 60, 304, 272}));
    EXPECT_EQ(desktop->windowFrame(front->app.pid + 1), std::nullopt);

    // A window on another desktop does not count.
    wm.set(wm.root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {0});
    wm.set(big, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {1});
    EXPECT_EQ(desktop->windowFrame(front->app.pid), std::nullopt);

    sleeper.kill();
    sleeper.waitForFinished();
}

} // namespace
} // namespace tardigon
