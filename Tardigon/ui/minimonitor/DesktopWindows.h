#pragma once

// What the mini monitor needs of the desktop: the application in front, the frame of one of its
// windows, the screens, and word when another application comes to the front. Where the desktop
// does not tell (Wayland, offscreen), nothing is ever in front and the panel never follows.

#include <QIcon>
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewmodels/minimonitor/MiniMonitorModel.h"

namespace tardigon {

class DesktopWindows : public QObject {
    Q_OBJECT
public:
    struct App {
        minimonitor::FrontApp app; // identifier, desktop file, pid
        std::string name;
        QIcon icon;
    };

    // The backend for this session.
    static std::shared_ptr<DesktopWindows> make();

    virtual std::optional<App> frontmostApp() const = 0;
    // The largest-enough window of the process (over 200 by 200), front first; top-left screen
    // coordinates.
    virtual std::optional<Rect> windowFrame(std::int32_t pid) const = 0;
    // The screens in the system's order, the primary one first.
    virtual std::vector<minimonitor::Screen> screens() const;

signals:
    void activeAppChanged();
};

// Nothing is ever in front.
class NullDesktopWindows : public DesktopWindows {
    Q_OBJECT
public:
    std::optional<App> frontmostApp() const override { return std::nullopt; }
    std::optional<Rect> windowFrame(std::int32_t) const override { return std::nullopt; }
};

} // namespace tardigon
