#pragma once

// The small window that previews an image URL from a JSON body: a spinner with "Loading…", then
// the image scaled down with its pixel size and byte count, or one line saying why not. A
// Qt::ToolTip window, so the tree under it keeps receiving hover moves.

#include <QFrame>
#include <QImage>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace tardigon {

class ElidedLabel;
class Spinner;
class ImageFetch;
class ImageTask;
struct DecodedImage;
struct ImageFetchResult;

class ImagePreviewPopover : public QFrame {
    Q_OBJECT
public:
    explicit ImagePreviewPopover(QString url, QWidget* parent = nullptr);
    ~ImagePreviewPopover() override;

    const QString& url() const { return url_; }
    // Called when a URL that was only guessed to be an image turns out not to be one.
    std::function<void()> onNotImage;

    // Shows the cached image at once, else starts loading. Called once, before showing.
    void start();
    // Stops a running download; nothing it would have shown appears afterwards.
    void cancel();

    // Keeps the popover centred below `point` (global), also as it grows when the image arrives,
    // and on the screen.
    void placeBelow(QPoint point);

    QString caption() const;
    // The image as decoded for showing (at most twice the largest drawn size), and its own size.
    QImage image() const { return image_; }
    QSize sourceSize() const { return sourceSize_; }
    bool isLoading() const;

protected:
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void load();
    void finish(ImageFetchResult result);
    void finishDecoding(DecodedImage decoded);
    void showImage(const QImage& image, QSize sourceSize, std::optional<std::int64_t> byteCount);
    void showMessage(const QString& text);
    void layoutFor(std::optional<QSize> imageSize);
    void place();

    QString url_;
    QLabel* imageView_;
    ElidedLabel* caption_;
    Spinner* spinner_;
    QImage image_;
    QSize sourceSize_;
    std::optional<QPoint> anchor_;
    std::unique_ptr<ImageFetch> task_;
    std::unique_ptr<ImageTask> decoding_;
};

} // namespace tardigon
