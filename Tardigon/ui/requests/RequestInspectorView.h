#pragma once

// The detail pane of one recorded request: method badge, URL and status badge; a meta line;
// the side, part and format controls and a copy menu; then the chosen part as a JSON tree, text,
// an image, a name/value table or a one-line message. It only shows and copies.

#include "requests/RequestEvent.h"
#include "ui/common/FlippedView.h"
#include "viewmodels/requests/RequestDetail.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QScrollArea;
class QToolButton;

namespace tardigon {

class BadgeView;
class BodyTextView;
class ElidedLabel;
class HeadersTableView;
class ImageTask;
class JSONTreeView;
class SegmentedControl;

class RequestInspectorView : public FlippedView {
    Q_OBJECT
public:
    enum class ContentKind { tree, text, image, pairs, message };

    explicit RequestInspectorView(QWidget* parent = nullptr);
    ~RequestInspectorView() override;

    // Redraws only when presence, id or state changed; otherwise just keeps the new copy, so
    // scroll position, expansion and selection survive a log update.
    void show(const std::optional<RequestEvent>& request);
    using FlippedView::show;
    const std::optional<RequestEvent>& request() const { return request_; }

    // Set by a host that lets the user close the pane; it also un-hides the close button.
    std::function<void()> onClose;
    void setClosable(bool closable);
    // Set by a host whose pane stays open: Escape inside the pane runs it (to give the keys back
    // to the list the request was chosen in).
    std::function<void()> onEscape;

    void copyBody();
    void copyHeaders();
    void copyURL();
    void copyCurl();

    // For hosts and tests.
    ContentKind contentKind() const { return contentKind_; }
    QString placeholderText() const;
    BadgeView* methodBadge() const { return methodBadge_; }
    BadgeView* statusBadge() const { return statusBadge_; }
    ElidedLabel* urlLabel() const { return urlLabel_; }
    ElidedLabel* metaLabel() const { return metaLabel_; }
    SegmentedControl* sideControl() const { return sideControl_; }
    SegmentedControl* partControl() const { return partControl_; }
    SegmentedControl* formatControl() const { return formatControl_; }
    QToolButton* copyMenuButton() const { return copyMenuButton_; }
    QToolButton* closeButton() const { return closeButton_; }
    JSONTreeView* treeView() const { return treeView_; }
    BodyTextView* textView() const { return textView_; }
    QLabel* imageView() const { return imageView_; }
    // The body image as decoded (scaled down to at most 2048 pixels), and whether a scaling of it
    // for the current size is still running.
    const QImage& decodedImage() const { return image_; }
    bool isScalingImage() const { return scaleTask_ != nullptr; }
    ElidedLabel* placeholder() const { return placeholder_; }
    HeadersTableView* headersView() const { return headersView_; }
    QFrame* separator() const { return separator_; }
    const std::vector<RequestPart>& parts() const { return parts_; }
    RequestPart chosenPart() const { return chosenPart_; }

    // Wide enough for the row of controls, so a narrow split never lays them over each other.
    QSize minimumSizeHint() const override;

protected:
    void layoutSubviews() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    RequestPart updateParts(bool isResponse, bool hasBody, std::size_t queryCount);
    void controlChanged(SegmentedControl* sender);
    void showMessage(const QString& text);
    void showImageBody(const QString& key, const Bytes& body, const QString& fallbackText);
    void scaleImage(QSize size);
    void showContentKind(ContentKind kind);
    std::optional<RequestSide> chosenSide() const;

    BadgeView* methodBadge_;
    ElidedLabel* urlLabel_;
    BadgeView* statusBadge_;
    ElidedLabel* metaLabel_;
    SegmentedControl* sideControl_;
    SegmentedControl* partControl_;
    std::vector<RequestPart> parts_{RequestPart::body, RequestPart::headers};
    RequestPart chosenPart_ = RequestPart::body;
    SegmentedControl* formatControl_;
    QToolButton* copyMenuButton_;
    QFrame* separator_;
    QToolButton* closeButton_;
    JSONTreeView* treeView_;
    BodyTextView* textView_;
    QLabel* imageView_;
    QImage image_;     // decoded, at most paneImageDecodeSide on its longer side
    QString imageKey_; // the request and side whose body image_ is, or is being decoded from
    QSize pixmapSize_; // what imageView_ shows image_ scaled to
    QSize scalingTo_;  // the size a running scaling makes
    std::unique_ptr<ImageTask> imageTask_;
    std::unique_ptr<ImageTask> scaleTask_;
    HeadersTableView* headersView_;
    ElidedLabel* placeholder_;
    std::optional<RequestEvent> request_;
    ContentKind contentKind_ = ContentKind::message;
};

} // namespace tardigon
