#pragma once

// Simulator apps shown by their own icons: the icon file found in the installed bundle, drawn
// with rounded corners at whatever size it is shown, or a symbol when there is none.

#include <QIcon>
#include <QImage>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/simulator/SimulatorCatalog.h"
#include "model/AppRule.h"

namespace tardigon {

// Main thread only, like the catalog's state it reads.
class SimulatorAppIcons {
public:
    explicit SimulatorAppIcons(std::shared_ptr<const SimulatorCatalog> catalog);

    // The app's icon, made once per bundle folder and kept while the application runs.
    QIcon icon(const SimulatorApp& app);
    // The icon of the app a rule stands for: "iphone" for every app, "app.dashed" when the app
    // is installed nowhere.
    QIcon iconForRule(const AppRule& rule);
    // The installed app with this bundle identifier: on the given device first, then on the
    // booted devices, then on any device.
    std::optional<SimulatorApp> app(const std::string& bundleIdentifier,
                                    const std::optional<std::string>& deviceUDID) const;

    // A symbol at point size 20, regular weight; null for an unknown name.
    static QIcon symbolImage(const QString& name);
    // The icon image inside an app bundle folder, or none.
    static std::optional<QImage> bundleIcon(const std::string& bundlePath);
    // An icon of 64 by 64 points whose content, `image` clipped to a rounded rectangle inset by
    // 4 points, is drawn when it is rendered, at the destination's resolution.
    static QIcon renderedIcon(const QImage& image);

private:
    std::shared_ptr<const SimulatorCatalog> catalog_;
    std::unordered_map<std::string, QIcon> icons_; // by bundle folder; only grows
};

} // namespace tardigon
