#include "ui/common/Symbols.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <cmath>

namespace tardigon {

namespace {

QString symbolPath(const QString& name) {
    return QStringLiteral(":/symbols/") + name + ".svg";
}

// The drawings use a 2-unit line; other weights scale it.
QByteArray drawingForWeight(const QString& name, QFont::Weight weight) {
    static QHash<QString, QByteArray> cache;
    const QString key = name + QLatin1Char('/') + QString::number(static_cast<int>(weight));
    auto found = cache.constFind(key);
    if (found != cache.constEnd())
        return *found;
    QFile file(symbolPath(name));
    QByteArray svg;
    if (file.open(QIODevice::ReadOnly)) {
        svg = file.readAll();
        const char* width = "2";
        if (weight >= QFont::Bold)
            width = "2.6";
        else if (weight >= QFont::DemiBold)
            width = "2.35";
        else if (weight >= QFont::Medium)
            width = "2.15";
        else if (weight <= QFont::Light)
            width = "1.6";
        svg.replace("stroke-width=\"2\"", QByteArray("stroke-width=\"") + width + "\"");
    }
    cache.insert(key, svg);
    return svg;
}

} // namespace

bool hasSymbol(const QString& name) {
    // Symbol names are words of lowercase letters and digits joined by dots; anything else
    // (a path, a file name) names no symbol.
    if (name.isEmpty() || name.startsWith('.') || name.endsWith('.') || name.contains(".."))
        return false;
    for (QChar c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'))
            return false;
    return QFile::exists(symbolPath(name));
}

QImage symbolImage(const QString& name, double pointSize, QFont::Weight weight, const QColor& tint,
                   qreal scale) {
    if (!hasSymbol(name) || !(pointSize > 0) || !(scale > 0))
        return {};
    QSvgRenderer renderer(drawingForWeight(name, weight));
    if (!renderer.isValid())
        return {};
    const double side = std::ceil(pointSize * 1.2);
    if (!(side <= 4096))
        return {};
    const int pixels = static_cast<int>(std::ceil(side * scale));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    image = tintedImage(image, tint);
    image.setDevicePixelRatio(scale);
    return image;
}

QImage tintedImage(const QImage& image, const QColor& tint) {
    if (image.isNull())
        return {};
    QImage source = image.convertToFormat(QImage::Format_ARGB32);
    QImage out(source.size(), QImage::Format_ARGB32);
    out.setDevicePixelRatio(image.devicePixelRatio());
    const QRgb colour = tint.rgb();
    const int tintAlpha = tint.alpha();
    for (int y = 0; y < source.height(); ++y) {
        const QRgb* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < source.width(); ++x) {
            // Black ink covers fully, white marks a cut-out; grey edges lie between.
            int ink = 255 - qGray(in[x]);
            int alpha = qAlpha(in[x]) * ink / 255 * tintAlpha / 255;
            line[x] = qRgba(qRed(colour), qGreen(colour), qBlue(colour), alpha);
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QIcon symbolIcon(const QString& name, double pointSize, QFont::Weight weight, const QColor& tint) {
    QImage normal = symbolImage(name, pointSize, weight, tint, 2.0);
    if (normal.isNull())
        return {};
    QColor faded = tint;
    faded.setAlphaF(tint.alphaF() * 0.35f);
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(normal), QIcon::Normal);
    icon.addPixmap(QPixmap::fromImage(symbolImage(name, pointSize, weight, faded, 2.0)),
                   QIcon::Disabled);
    return icon;
}

} // namespace tardigon
