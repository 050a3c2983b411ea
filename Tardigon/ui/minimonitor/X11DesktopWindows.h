#pragma once

// The desktop as an X11 window manager describes it (EWMH root properties), read over a
// connection of our own. The active window comes as a property change of the root window, so
// nothing is polled while the user stays in one app.

#include "ui/minimonitor/DesktopWindows.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
struct xcb_connection_t;

namespace tardigon {

class X11DesktopWindows : public DesktopWindows {
    Q_OBJECT
public:
    // None when no X display can be reached.
    static std::shared_ptr<X11DesktopWindows> connect(const char* display = nullptr);
    ~X11DesktopWindows() override;

    std::optional<App> frontmostApp() const override;
    std::optional<Rect> windowFrame(std::int32_t pid) const override;

private:
    enum Atom { activeWindow, wmPid, clientListStacking, frameExtents, wmDesktop, currentDesktop };
    X11DesktopWindows(xcb_connection_t* connection, std::uint32_t root);
    std::vector<std::uint32_t> cardinals(std::uint32_t window, Atom atom, std::uint32_t type) const;
    void readEvents();

    xcb_connection_t* connection_;
    std::uint32_t root_;
    std::array<std::uint32_t, 6> atoms_{};
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace tardigon
