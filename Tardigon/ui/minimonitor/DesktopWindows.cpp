#include "ui/minimonitor/DesktopWindows.h"

#include "ui/minimonitor/X11DesktopWindows.h"

#include <QGuiApplication>
#include <QScreen>

namespace tardigon {

std::shared_ptr<DesktopWindows> DesktopWindows::make() {
    // Only X11 tells which window is active; Wayland and offscreen do not.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        if (auto x11 = X11DesktopWindows::connect())
            return x11;
    return std::make_shared<NullDesktopWindows>();
}

std::vector<minimonitor::Screen> DesktopWindows::screens() const {
    std::vector<minimonitor::Screen> list;
    QScreen* primary = QGuiApplication::primaryScreen();
    auto add = [&list](QScreen* screen) {
        QRect f = screen->geometry(), v = screen->availableGeometry();
        list.push_back({{double(f.x()), double(f.y()), double(f.width()), double(f.height())},
                        {double(v.x()), double(v.y()), double(v.width()), double(v.height())}});
    };
    if (primary)
        add(primary);
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != primary)
            add(screen);
    return list;
}

} // namespace tardigon
