#pragma once

// The rules of the image preview popover: its layout, its caption, what a finished download
// shows, data: URLs, and which bytes may be decoded at all. Qt-free.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/Bytes.h"
#include "viewmodels/common/ViewGeometry.h"

namespace tardigon {

struct ImagePreviewLayout {
    double width = 0; // the popover's content size
    double height = 0;
    Rect caption; // origin top left
    Rect image;
    Rect spinner;
    friend bool operator==(const ImagePreviewLayout&, const ImagePreviewLayout&) = default;
};

// With an image size (in pixels, one pixel a point): the image scaled down to fit 280 on its
// larger side. Without one: a spinner row while loading, else the caption alone.
ImagePreviewLayout imagePreviewLayout(std::optional<std::pair<double, double>> imageSize,
                                      bool spinnerVisible);

// A byte count the way file sizes are written: decimal units ("12 KB", "1.5 MB").
std::string fileByteCountText(std::int64_t bytes);

// "W × H", then " · " and the file-style byte count when `byteCount` is given.
std::string imagePreviewCaption(std::int64_t width, std::int64_t height,
                                std::optional<std::int64_t> byteCount);

// Raster formats that may be decoded, told by their first bytes. Never SVG: its renderer reads
// files the document names.
enum class RasterFormat { png, jpeg, gif, webp, bmp, ico };
std::optional<RasterFormat> sniffRasterFormat(const Bytes& bytes);
const char* formatName(RasterFormat format);

// Images are decoded scaled down to what a view shows, so memory stays small whatever the
// image's size; this backstops a format that cannot decode scaled (bytes of pixels).
inline constexpr std::int64_t imageAllocationLimitMB = 32;
// Larger images are not decoded at all: scaled decoding still reads every pixel, and a few
// hundred bytes of PNG can claim billions of them.
inline constexpr std::int64_t maxImageSourcePixels = 64LL * 1024 * 1024;
// The largest image the detail pane decodes a body into, and the popover's (twice its largest
// drawn side, for high-density screens).
inline constexpr int paneImageDecodeSide = 2048;
inline constexpr int previewImageDecodeSide = 560;

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
// The size to decode an image of `source` pixels at: scaled down (never up) to fit a square of
// `side`, keeping its aspect ratio and at least one pixel each way; none for an empty size or
// one above `maxImageSourcePixels`.
std::optional<PixelSize> imageDecodeSize(PixelSize source, int side);
// A preview download stops here.
inline constexpr std::int64_t previewDownloadLimit = 10 * 1024 * 1024;

// The bytes after the first comma of a data: URL, decoded as Base64; none without a comma or
// with text that is not Base64.
std::optional<Bytes> dataURLBytes(std::string_view url);

// What a finished download shows, first rule that applies.
struct ImagePreviewResult {
    enum class Kind {
        image,   // the decoded image, with the byte count
        message, // a caption alone: an error, a status text or "Not an image"
        dismiss, // the URL was only guessed to be an image: close quietly
    };
    Kind kind = Kind::dismiss;
    std::string message;
    friend bool operator==(const ImagePreviewResult&, const ImagePreviewResult&) = default;
};

struct ImageDownload {
    bool hasImage = false; // bytes decoded to an image with a width above 0
    std::optional<std::string> error;
    bool cancelled = false;
    std::optional<std::int64_t> status;
};
ImagePreviewResult imagePreviewResult(const ImageDownload& download, std::string_view url);

} // namespace tardigon
