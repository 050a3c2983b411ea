#include "ui/requests/ImagePreviewPopover.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/SafeText.h"
#include "ui/common/Spinner.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "ui/requests/ImageLoading.h"
#include "viewmodels/requests/ImagePreview.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tardigon {

ImagePreviewPopover::ImagePreviewPopover(QString url, QWidget* parent)
    : QFrame(parent, Qt::ToolTip | Qt::FramelessWindowHint), url_(std::move(url)),
      imageView_(new QLabel(this)), caption_(new ElidedLabel(this)), spinner_(new Spinner(this)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAccessibleName(QStringLiteral("Image preview"));
    imageView_->setScaledContents(true);
    caption_->setFont(Theme::systemFont(11));
    caption_->setTextColor(SemanticColor::secondaryLabel);
    caption_->setAlignment(Qt::AlignCenter);
    caption_->setElideMode(Qt::ElideMiddle);
    imageView_->hide();
    spinner_->hide();
    layoutFor(std::nullopt);
}

ImagePreviewPopover::~ImagePreviewPopover() = default;

QString ImagePreviewPopover::caption() const {
    return caption_->text();
}

bool ImagePreviewPopover::isLoading() const {
    return spinner_->isRunning();
}

void ImagePreviewPopover::start() {
    if (auto cached = ImagePreviewCache::image(url_)) {
        showImage(cached->image, cached->sourceSize, std::nullopt);
        return;
    }
    load();
}

void ImagePreviewPopover::load() {
    spinner_->setRunning(true);
    spinner_->show();
    caption_->setText(QStringLiteral("Loading…"));
    layoutFor(std::nullopt);
    std::string url = url_.toStdString();
    QPointer<ImagePreviewPopover> self(this);
    if (url_.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
        // Megabytes of Base64 and a large image take seconds: decoded on the image queue.
        decoding_ = ImageTask::start(
            [url = std::move(url)] {
                const auto bytes = dataURLBytes(url);
                return bytes ? decodeRasterImage(*bytes, previewImageDecodeSide) : DecodedImage();
            },
            [self](DecodedImage decoded) {
                if (self)
                    self->finishDecoding(std::move(decoded));
            });
        return;
    }
    task_ = ImageFetch::start(
        url,
        [self](ImageFetchResult result) {
            if (self)
                self->finish(std::move(result));
        },
        previewDownloadLimit);
}

void ImagePreviewPopover::finish(ImageFetchResult result) {
    task_.reset();
    ImageDownload download;
    download.hasImage = !result.image.isNull();
    download.error = result.error;
    download.cancelled = result.cancelled;
    download.status = result.status;
    const ImagePreviewResult outcome = imagePreviewResult(download, url_.toStdString());
    switch (outcome.kind) {
    case ImagePreviewResult::Kind::image:
        ImagePreviewCache::insert(url_, {result.image, result.sourceSize, result.byteCount});
        showImage(result.image, result.sourceSize, result.byteCount);
        return;
    case ImagePreviewResult::Kind::message:
        showMessage(QString::fromStdString(outcome.message));
        return;
    case ImagePreviewResult::Kind::dismiss:
        if (onNotImage)
            onNotImage();
        return;
    }
}

void ImagePreviewPopover::finishDecoding(DecodedImage decoded) {
    decoding_.reset();
    if (decoded.image.isNull()) {
        showMessage(QStringLiteral("Couldn't read this image"));
        return;
    }
    ImagePreviewCache::insert(url_, decoded);
    showImage(decoded.image, decoded.sourceSize, decoded.byteCount);
}

void ImagePreviewPopover::cancel() {
    if (task_)
        task_->cancel();
    task_.reset();
    decoding_.reset();
}

void ImagePreviewPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    cancel();
}

void ImagePreviewPopover::showImage(const QImage& image, QSize sourceSize,
                                    std::optional<std::int64_t> byteCount) {
    spinner_->setRunning(false);
    spinner_->hide();
    image_ = image;
    sourceSize_ = sourceSize;
    imageView_->setPixmap(QPixmap::fromImage(image));
    imageView_->show();
    // The caption and the layout go by the image's own size, not the size it was decoded at.
    caption_->setText(QString::fromStdString(
        imagePreviewCaption(sourceSize.width(), sourceSize.height(), byteCount)));
    layoutFor(sourceSize);
}

void ImagePreviewPopover::showMessage(const QString& text) {
    spinner_->setRunning(false);
    spinner_->hide();
    caption_->setText(text);
    caption_->setToolTip(safeToolTip(text));
    layoutFor(std::nullopt);
}

void ImagePreviewPopover::layoutFor(std::optional<QSize> imageSize) {
    std::optional<std::pair<double, double>> size;
    if (imageSize)
        size = std::pair<double, double>(imageSize->width(), imageSize->height());
    const ImagePreviewLayout l = imagePreviewLayout(size, spinner_->isRunning());
    setFixedSize(static_cast<int>(l.width), static_cast<int>(l.height));
    caption_->setGeometry(toQRectF(l.caption).toRect());
    imageView_->setGeometry(toQRectF(l.image).toRect());
    spinner_->setGeometry(toQRectF(l.spinner).toRect());
}

void ImagePreviewPopover::placeBelow(QPoint point) {
    anchor_ = point;
    place();
}

void ImagePreviewPopover::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    place();
}

void ImagePreviewPopover::place() {
    if (!anchor_)
        return;
    QPoint topLeft(anchor_->x() - width() / 2, anchor_->y());
    if (QScreen* screen = QGuiApplication::screenAt(*anchor_)) {
        const QRect area = screen->availableGeometry();
        topLeft.setX(std::clamp(topLeft.x(), area.left(),
                                std::max(area.left(), area.right() + 1 - width())));
        topLeft.setY(std::clamp(topLeft.y(), area.top(),
                                std::max(area.top(), area.bottom() + 1 - height())));
    }
    move(topLeft);
}

void ImagePreviewPopover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), Theme::shared().color(SemanticColor::windowBackground));
    painter.setPen(Theme::shared().color(SemanticColor::separator));
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

} // namespace tardigon
