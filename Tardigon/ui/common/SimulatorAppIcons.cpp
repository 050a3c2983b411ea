#include "ui/common/SimulatorAppIcons.h"

#include <QApplication>
#include <QFileInfo>
#include <QIconEngine>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/simulator/InfoPlist.h"
#include "ui/common/Symbols.h"

namespace tardigon {

namespace {
// Icons are at most 1024 pixels square; anything far beyond is not decoded at all.
constexpr int maximumIconSide = 4096;
constexpr qint64 maximumIconFileSize = qint64{32} << 20;

class RoundedIconEngine : public QIconEngine {
public:
    explicit RoundedIconEngine(QImage image) : image_(std::move(image)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        // The 64-point image keeps 4 points free on every side, scaled with the destination.
        const qreal inset = 4.0 * rect.width() / 64.0;
        const qreal insetY = 4.0 * rect.height() / 64.0;
        QRectF r = QRectF(rect).adjusted(inset, insetY, -inset, -insetY);
        QPainterPath clip;
        clip.addRoundedRect(r, 0.225 * r.width(), 0.225 * r.height());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->setClipPath(clip);
        painter->drawImage(r, image_);
        painter->restore();
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        return size; // drawn afresh at any size
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        QSize pixels = (QSizeF(size) * scale).toSize();
        if (pixels.isEmpty())
            return {};
        QImage canvas(pixels, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        {
            QPainter painter(&canvas);
            paint(&painter, QRect(QPoint(0, 0), pixels), mode, state);
        }
        QPixmap result = QPixmap::fromImage(canvas);
        result.setDevicePixelRatio(scale);
        return result;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(64, 64)}; }
    QString key() const override { return QStringLiteral("tardigon.roundedAppIcon"); }
    QIconEngine* clone() const override { return new RoundedIconEngine(image_); }
    bool isNull() override { return image_.isNull(); }

private:
    QImage image_;
};

// A template symbol tinted when it is drawn, so an icon made (and cached) in one mode still
// follows the palette after the user switches between light and dark.
class TemplateSymbolEngine : public QIconEngine {
public:
    explicit TemplateSymbolEngine(QString name) : name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawImage(QRectF(rect), image(rect.size(), mode, scale));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        if (size.isEmpty())
            return {};
        QPixmap result = QPixmap::fromImage(image(size, mode, scale));
        result.setDevicePixelRatio(scale);
        return result;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(24, 24)}; }
    QString key() const override { return QStringLiteral("tardigon.templateSymbol"); }
    QIconEngine* clone() const override { return new TemplateSymbolEngine(name_); }

private:
    // The symbol at point size 20 drawn into a square of `size`, centred.
    QImage image(const QSize& size, QIcon::Mode mode, qreal scale) const {
        QColor tint = QApplication::palette().color(QPalette::WindowText);
        if (mode == QIcon::Disabled)
            tint.setAlphaF(tint.alphaF() * 0.35f);
        QImage canvas((QSizeF(size) * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
        // Drawn from the vector at the canvas's own resolution rather than scaled afterwards.
        const qreal drawScale = std::max(canvas.width(), canvas.height()) / 24.0;
        const QImage symbol = tardigon::symbolImage(name_, 20, QFont::Normal, tint, drawScale);
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QSizeF fitted =
            QSizeF(symbol.size()).scaled(QSizeF(canvas.size()), Qt::KeepAspectRatio);
        painter.drawImage(QRectF(QPointF((canvas.width() - fitted.width()) / 2,
                                         (canvas.height() - fitted.height()) / 2),
                                 fitted),
                          symbol);
        return canvas;
    }

    QString name_;
};

std::vector<std::string> iconPrefixes(const Json& info) {
    std::vector<std::string> prefixes;
    for (const char* key : {"CFBundleIcons", "CFBundleIcons~ipad"}) {
        auto icons = info.find(key);
        if (icons == info.end() || !icons->is_object())
            continue;
        auto primary = icons->find("CFBundlePrimaryIcon");
        if (primary == icons->end() || !primary->is_object())
            continue;
        auto files = primary->find("CFBundleIconFiles");
        if (files != primary->end() && files->is_array() &&
            std::all_of(files->begin(), files->end(), [](const Json& j) { return j.is_string(); }))
            for (const auto& file : *files)
                prefixes.push_back(file.get<std::string>());
        auto name = primary->find("CFBundleIconName");
        if (name != primary->end() && name->is_string())
            prefixes.push_back(name->get<std::string>());
    }
    prefixes.emplace_back("AppIcon");
    return prefixes;
}

std::optional<QImage> readIconImage(const std::filesystem::path& path) {
    QImageReader reader(QString::fromStdString(path.string()), "png");
    reader.setDecideFormatFromContent(false);
    QFileInfo info(QString::fromStdString(path.string()));
    if (info.size() > maximumIconFileSize)
        return std::nullopt;
    // The header tells the size before anything is allocated for the pixels.
    QSize size = reader.size();
    if (!size.isValid() || size.width() > maximumIconSide || size.height() > maximumIconSide)
        return std::nullopt;
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return image;
}
} // namespace

SimulatorAppIcons::SimulatorAppIcons(std::shared_ptr<const SimulatorCatalog> catalog)
    : catalog_(std::move(catalog)) {}

QIcon SimulatorAppIcons::icon(const SimulatorApp& app) {
    auto cached = icons_.find(app.bundleURL);
    if (cached != icons_.end())
        return cached->second;
    auto image = bundleIcon(app.bundleURL);
    QIcon made = image ? renderedIcon(*image) : symbolImage(QStringLiteral("app.dashed"));
    icons_.emplace(app.bundleURL, made);
    return made;
}

QIcon SimulatorAppIcons::iconForRule(const AppRule& rule) {
    if (rule.matchesAnyApp())
        return symbolImage(QStringLiteral("iphone"));
    std::optional<std::string> udid;
    if (rule.simulator)
        udid = rule.simulator->deviceUDID;
    if (auto found = app(rule.appIdentifier, udid))
        return icon(*found);
    return symbolImage(QStringLiteral("app.dashed"));
}

std::optional<SimulatorApp>
SimulatorAppIcons::app(const std::string& bundleIdentifier,
                       const std::optional<std::string>& deviceUDID) const {
    std::vector<SimulatorDevice> candidates;
    if (deviceUDID)
        if (auto device = catalog_->device(*deviceUDID))
            candidates.push_back(*device);
    for (auto& device : catalog_->bootedDevices())
        candidates.push_back(std::move(device));
    for (const auto& device : catalog_->devices())
        candidates.push_back(device);
    for (const auto& device : candidates)
        for (const auto& app : device.apps)
            if (app.bundleIdentifier == bundleIdentifier)
                return app;
    return std::nullopt;
}

QIcon SimulatorAppIcons::symbolImage(const QString& name) {
    // Symbols are templates: drawn in the text colour of the palette in use when painted.
    if (!hasSymbol(name))
        return {};
    return QIcon(new TemplateSymbolEngine(name));
}

std::optional<QImage> SimulatorAppIcons::bundleIcon(const std::string& bundlePath) {
    auto info = readInfoPlist(bundlePath);
    if (!info)
        return std::nullopt;
    auto prefixes = iconPrefixes(*info);

    namespace fs = std::filesystem;
    std::optional<fs::path> chosen;
    std::uintmax_t chosenSize = 0;
    std::error_code error;
    fs::directory_iterator entries(bundlePath, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path& path = entries->path();
        if (path.extension() != ".png")
            continue;
        std::string name = path.filename().string();
        bool matches =
            std::any_of(prefixes.begin(), prefixes.end(),
                        [&](const std::string& prefix) { return name.starts_with(prefix); });
        if (!matches)
            continue;
        std::error_code sizeError;
        std::uintmax_t size = entries->file_size(sizeError);
        if (sizeError)
            size = 0;
        if (!chosen || size > chosenSize) {
            chosen = path;
            chosenSize = size;
        }
    }
    if (!chosen)
        return std::nullopt;
    return readIconImage(*chosen);
}

QIcon SimulatorAppIcons::renderedIcon(const QImage& image) {
    return QIcon(new RoundedIconEngine(image));
}

} // namespace tardigon
