#pragma once

// Turning untrusted bytes into images, fetching preview images off the main thread, and the
// process-wide cache of loaded previews.

#include "model/Bytes.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tardigon {

// An image decoded for showing, and the size the image itself has.
struct DecodedImage {
    QImage image; // null when the bytes are no image or one too large to decode
    QSize sourceSize;
    std::int64_t byteCount = 0;
};

// Decodes PNG, JPEG, GIF, WebP, BMP or ICO bytes, told by their first bytes, scaled down to fit
// a square of `side` pixels, and only when the image has at most `maxImageSourcePixels`.
// Anything else (SVG above all, whose renderer would read files the document names) gives a
// null image. Slow for large images: never on the main thread.
DecodedImage decodeRasterImage(const QByteArray& bytes, int side);
DecodedImage decodeRasterImage(const Bytes& bytes, int side);

// Work that makes an image (decoding, scaling) on the image queue; its result reaches the
// completion on the main queue unless the task was cancelled or destroyed first. A task whose
// turn comes after it was dropped does no work.
class ImageTask {
public:
    static std::unique_ptr<ImageTask> start(std::function<DecodedImage()> work,
                                            std::function<void(DecodedImage)> completion);
    ~ImageTask(); // cancels
    ImageTask(const ImageTask&) = delete;
    ImageTask& operator=(const ImageTask&) = delete;

    struct State;

private:
    explicit ImageTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The outcome of one preview download, handed to the main queue.
struct ImageFetchResult {
    QImage image; // decoded for the preview
    QSize sourceSize;
    std::int64_t byteCount = 0;
    std::optional<std::string> error;
    bool cancelled = false;
    std::optional<std::int64_t> status;
};

// One download of an image over HTTP or HTTPS (redirects too, at most 5), with "Accept: image/*",
// a 15 s limit and a cap on the body. It runs on a serial queue; the completion runs on the main
// queue unless the fetch was cancelled or destroyed first.
class ImageFetch {
public:
    static constexpr double timeoutSeconds = 15;
    static constexpr int maximumRedirects = 5;

    static std::unique_ptr<ImageFetch> start(const std::string& url,
                                             std::function<void(ImageFetchResult)> completion,
                                             std::int64_t byteLimit);
    ~ImageFetch(); // cancels
    ImageFetch(const ImageFetch&) = delete;
    ImageFetch& operator=(const ImageFetch&) = delete;

    void cancel();

    struct State;

private:
    explicit ImageFetch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Loaded preview images by URL, for the whole process, bounded by their pixel bytes.
class ImagePreviewCache {
public:
    static constexpr std::int64_t byteLimit = 64 * 1024 * 1024;
    static std::optional<DecodedImage> image(const QString& url);
    static void insert(const QString& url, const DecodedImage& image);
    static void clear();
};

} // namespace tardigon
