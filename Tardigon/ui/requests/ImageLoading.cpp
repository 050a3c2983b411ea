#include "ui/requests/ImageLoading.h"

#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "viewmodels/requests/ImagePreview.h"

#include <QBuffer>
#include <QCache>
#include <QImageReader>

#include <curl/curl.h>

#include <atomic>
#include <mutex>

namespace tardigon {

DecodedImage decodeRasterImage(const QByteArray& bytes, int side) {
    DecodedImage decoded;
    decoded.byteCount = bytes.size();
    const Bytes head(bytes.begin(), bytes.begin() + std::min<qsizetype>(bytes.size(), 16));
    const auto format = sniffRasterFormat(head);
    if (!format)
        return decoded;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, formatName(*format));
    reader.setDecideFormatFromContent(false);
    reader.setAllocationLimit(static_cast<int>(imageAllocationLimitMB));
    // The header tells the size before any pixel is read.
    const QSize source = reader.size();
    const auto target = imageDecodeSize({source.width(), source.height()}, side);
    if (!target)
        return decoded;
    if (target->width != source.width() || target->height != source.height())
        reader.setScaledSize(QSize(target->width, target->height));
    QImage image = reader.read();
    if (image.width() <= 0)
        return decoded;
    decoded.sourceSize = source;
    decoded.image = std::move(image);
    return decoded;
}

DecodedImage decodeRasterImage(const Bytes& bytes, int side) {
    return decodeRasterImage(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<qsizetype>(bytes.size())),
                             side);
}

struct ImageTask::State {
    std::atomic<bool> cancelled{false};
    std::function<void(DecodedImage)> completion; // main queue only
};

namespace {

// Apart from the downloads, so a decode never waits behind a slow server.
SerialQueue& imageQueue() {
    static SerialQueue queue("image-decode");
    return queue;
}

} // namespace

std::unique_ptr<ImageTask> ImageTask::start(std::function<DecodedImage()> work,
                                            std::function<void(DecodedImage)> completion) {
    auto state = std::make_shared<State>();
    state->completion = std::move(completion);
    std::weak_ptr<State> weak = state;
    imageQueue().async([weak, work = std::move(work)] {
        {
            auto running = weak.lock();
            if (!running || running->cancelled)
                return;
        }
        DecodedImage result = work();
        MainQueue::async([weak, result = std::move(result)]() mutable {
            auto owner = weak.lock();
            if (!owner || owner->cancelled || !owner->completion)
                return;
            owner->completion(std::move(result));
        });
    });
    return std::unique_ptr<ImageTask>(new ImageTask(std::move(state)));
}

ImageTask::~ImageTask() {
    state_->cancelled = true;
}

struct ImageFetch::State {
    std::atomic<bool> cancelled{false};
    std::string url;
    std::int64_t byteLimit = 0;
    std::function<void(ImageFetchResult)> completion; // main queue only
    QByteArray body;                                  // the fetch's queue only
    bool overLimit = false;
};

namespace {

SerialQueue& fetchQueue() {
    static SerialQueue queue("image-preview");
    return queue;
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<ImageFetch::State*>(user);
    const size_t bytes = size * count;
    if (state->body.size() + static_cast<std::int64_t>(bytes) > state->byteLimit) {
        state->overLimit = true;
        return 0; // stops the transfer
    }
    state->body.append(data, static_cast<qsizetype>(bytes));
    return bytes;
}

int abortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<ImageFetch::State*>(user)->cancelled.load() ? 1 : 0;
}

ImageFetchResult download(ImageFetch::State& state) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    ImageFetchResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "Couldn't start the download.";
        return result;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Accept: image/*");
    curl_easy_setopt(curl, CURLOPT_URL, state.url.c_str());
    // Redirects may not leave HTTP: a preview must never read a local file.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(ImageFetch::maximumRedirects));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(ImageFetch::timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(state.byteLimit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    result.cancelled = state.cancelled.load();
    if (status > 0)
        result.status = status;
    if (state.overLimit || code == CURLE_FILESIZE_EXCEEDED) {
        result.error =
            "The image is larger than " + std::to_string(state.byteLimit / (1024 * 1024)) + " MB.";
        return result;
    }
    if (code != CURLE_OK) {
        result.error = curl_easy_strerror(code);
        return result;
    }
    DecodedImage decoded = decodeRasterImage(state.body, previewImageDecodeSide);
    result.byteCount = decoded.byteCount;
    result.image = std::move(decoded.image);
    result.sourceSize = decoded.sourceSize;
    return result;
}

} // namespace

std::unique_ptr<ImageFetch> ImageFetch::start(const std::string& url,
                                              std::function<void(ImageFetchResult)> completion,
                                              std::int64_t byteLimit) {
    auto state = std::make_shared<State>();
    state->url = url;
    state->byteLimit = byteLimit;
    state->completion = std::move(completion);
    std::weak_ptr<State> weak = state;
    fetchQueue().async([weak] {
        auto running = weak.lock();
        if (!running || running->cancelled)
            return;
        ImageFetchResult result = download(*running);
        running.reset();
        MainQueue::async([weak, result = std::move(result)]() mutable {
            auto owner = weak.lock();
            if (!owner || owner->cancelled || !owner->completion)
                return;
            owner->completion(std::move(result));
        });
    });
    return std::unique_ptr<ImageFetch>(new ImageFetch(std::move(state)));
}

ImageFetch::~ImageFetch() {
    cancel();
}

void ImageFetch::cancel() {
    state_->cancelled = true;
}

namespace {

QCache<QString, DecodedImage>& cache() {
    static QCache<QString, DecodedImage> images(ImagePreviewCache::byteLimit);
    return images;
}

} // namespace

std::optional<DecodedImage> ImagePreviewCache::image(const QString& url) {
    if (const DecodedImage* found = cache().object(url))
        return *found;
    return std::nullopt;
}

void ImagePreviewCache::insert(const QString& url, const DecodedImage& image) {
    const auto cost = std::max<qsizetype>(1, image.image.sizeInBytes());
    cache().insert(url, new DecodedImage(image), cost);
}

void ImagePreviewCache::clear() {
    cache().clear();
}

} // namespace tardigon
