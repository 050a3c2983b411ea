#include "viewmodels/requests/ImagePreview.h"

#include "model/Base64.h"
#include "model/Numbers.h"
#include "requests/RequestEvent.h"
#include "viewmodels/requests/JSONTree.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tardigon {

ImagePreviewLayout imagePreviewLayout(std::optional<std::pair<double, double>> imageSize,
                                      bool spinnerVisible) {
    double width = 160;
    double drawnWidth = 0;
    double drawnHeight = 0;
    double gap = 0;
    if (imageSize && imageSize->first > 0 && imageSize->second > 0 &&
        std::isfinite(imageSize->first) && std::isfinite(imageSize->second)) {
        const auto [w, h] = *imageSize;
        const double scale = std::min(1.0, 280 / std::max(w, h));
        drawnWidth = std::max(1.0, std::round(w * scale));
        drawnHeight = std::max(1.0, std::round(h * scale));
        if (drawnWidth > 140)
            width = drawnWidth + 20;
        gap = 6;
    } else if (spinnerVisible) {
        drawnHeight = 24;
        gap = 6;
    }
    ImagePreviewLayout layout;
    layout.width = width;
    layout.height = drawnHeight + 10 + gap + 16 + 10;
    // Placed from the bottom: caption at 10, image and spinner above it.
    auto fromBottom = [&](double x, double y, double w, double h) {
        return Rect{x, layout.height - y - h, w, h};
    };
    layout.caption = fromBottom(10, 10, width - 20, 16);
    layout.image = fromBottom((width - drawnWidth) / 2, 32, drawnWidth, drawnHeight);
    layout.spinner = fromBottom((width - 16) / 2, 36, 16, 16);
    return layout;
}

std::string fileByteCountText(std::int64_t bytes) {
    if (bytes <= 0)
        return "Zero KB";
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1000)
        return std::to_string(bytes) + " bytes";
    const double b = static_cast<double>(bytes);
    if (b < 1e6)
        return formatFixed(std::round(b / 1e3), 0) + " KB";
    auto trimmed = [](double value, int decimals) {
        std::string text = formatFixed(value, decimals);
        while (text.find('.') != std::string::npos && (text.back() == '0' || text.back() == '.'))
            text.pop_back();
        return text;
    };
    if (b < 1e9)
        return trimmed(b / 1e6, 1) + " MB";
    return trimmed(b / 1e9, 2) + " GB";
}

std::string imagePreviewCaption(std::int64_t width, std::int64_t height,
                                std::optional<std::int64_t> byteCount) {
    std::string text = std::to_string(width) + " × " + std::to_string(height);
    if (byteCount)
        text += " · " + fileByteCountText(*byteCount);
    return text;
}

std::optional<RasterFormat> sniffRasterFormat(const Bytes& bytes) {
    auto startsWith = [&](std::string_view magic, std::size_t at = 0) {
        return bytes.size() >= at + magic.size() &&
               std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
    };
    if (startsWith("\x89PNG\r\n\x1a\n"))
        return RasterFormat::png;
    if (startsWith("\xff\xd8\xff"))
        return RasterFormat::jpeg;
    if (startsWith("GIF87a") || startsWith("GIF89a"))
        return RasterFormat::gif;
    if (startsWith("RIFF") && startsWith("WEBP", 8))
        return RasterFormat::webp;
    if (startsWith("BM"))
        return RasterFormat::bmp;
    if (startsWith(std::string_view("\0\0\1\0", 4)))
        return RasterFormat::ico;
    return std::nullopt;
}

const char* formatName(RasterFormat format) {
    switch (format) {
    case RasterFormat::png:
        return "png";
    case RasterFormat::jpeg:
        return "jpeg";
    case RasterFormat::gif:
        return "gif";
    case RasterFormat::webp:
        return "webp";
    case RasterFormat::bmp:
        return "bmp";
    case RasterFormat::ico:
        return "ico";
    }
    return "";
}

std::optional<PixelSize> imageDecodeSize(PixelSize source, int side) {
    if (source.width <= 0 || source.height <= 0 || side <= 0 ||
        static_cast<std::int64_t>(source.width) * source.height > maxImageSourcePixels)
        return std::nullopt;
    const int longer = std::max(source.width, source.height);
    if (longer <= side)
        return source;
    const double scale = static_cast<double>(side) / longer;
    return PixelSize{std::max(1, static_cast<int>(std::lround(source.width * scale))),
                     std::max(1, static_cast<int>(std::lround(source.height * scale)))};
}

std::optional<Bytes> dataURLBytes(std::string_view url) {
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    return base64Decode(url.substr(comma + 1));
}

ImagePreviewResult imagePreviewResult(const ImageDownload& download, std::string_view url) {
    using Kind = ImagePreviewResult::Kind;
    if (download.hasImage)
        return {Kind::image, {}};
    if (download.error && !download.cancelled)
        return {Kind::message, *download.error};
    if (download.status && *download.status >= 400)
        return {Kind::message, RequestEvent::statusText(*download.status)};
    const std::string ext = pathExtension(url);
    const auto& extensions = imageExtensions();
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
        return {Kind::message, "Not an image"};
    return {Kind::dismiss, {}};
}

} // namespace tardigon
