#pragma once

// Turning untrusted bytes into images, fetching preview images off the main thread, and the
// process-wide cache of loaded previews.

#include "model/Bytes.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tardigon {

// Decodes PNG, JPEG, GIF, WebP, BMP or ICO bytes, told by their first bytes, within an allocation
// limit. Anything else (SVG above all, whose renderer would read files the document names) gives
// a null image.
QImage decodeRasterImage(const QByteArray& bytes);
QImage decodeRasterImage(const Bytes& bytes);

// The outcome of one preview download, handed to the main queue.
struct ImageFetchResult {
    QImage image;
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
    static std::optional<QImage> image(const QString& url);
    static void insert(const QString& url, const QImage& image);
    static void clear();
};

} // namespace tardigon
