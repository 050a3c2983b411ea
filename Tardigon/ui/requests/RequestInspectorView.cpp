#include "ui/requests/RequestInspectorView.h"

#include "model/Unicode.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/SafeText.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "ui/requests/BadgeView.h"
#include "ui/requests/BodyTextView.h"
#include "ui/requests/HeadersTableView.h"
#include "ui/requests/ImageLoading.h"
#include "ui/requests/JSONTreeView.h"
#include "ui/requests/SegmentedControl.h"
#include "viewmodels/common/TextBounds.h"
#include "viewmodels/requests/ImagePreview.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QToolButton>

#include <algorithm>

#include <cmath>

namespace tardigon {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The start time as a local time of day in the user's short time style; nothing for a time
// that is not a date at all.
QString timeOfDay(double secondsSince1970) {
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 1e13)
        return QStringLiteral("—");
    const auto ms = static_cast<qint64>(std::llround(secondsSince1970 * 1000));
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    return QLocale::system().toString(when.time(), QLocale::ShortFormat);
}

std::vector<TextColorRun> colourRuns(const JSONValue::PrettyText& pretty) {
    std::vector<TextColorRun> runs;
    runs.reserve(pretty.tokens.size());
    for (const auto& token : pretty.tokens)
        runs.push_back({static_cast<int>(token.range.location),
                        static_cast<int>(token.range.length), jsonTokenColor(token.kind)});
    return runs;
}

} // namespace

RequestInspectorView::RequestInspectorView(QWidget* parent)
    : FlippedView(parent), methodBadge_(new BadgeView(this)), urlLabel_(new ElidedLabel(this)),
      statusBadge_(new BadgeView(this)), metaLabel_(new ElidedLabel(this)),
      sideControl_(
          new SegmentedControl({QStringLiteral("Request"), QStringLiteral("Response")}, this)),
      partControl_(new SegmentedControl({QStringLiteral("Body"), QStringLiteral("Headers")}, this)),
      formatControl_(new SegmentedControl({QStringLiteral("Tree"), QStringLiteral("Text")}, this)),
      copyMenuButton_(new QToolButton(this)), separator_(new QFrame(this)),
      closeButton_(new QToolButton(this)), treeView_(new JSONTreeView(this)),
      textView_(new BodyTextView(this)), imageView_(new QLabel(this)),
      headersView_(new HeadersTableView(this)), placeholder_(new ElidedLabel(this)) {
    urlLabel_->setFont(Theme::systemFont(13, QFont::Medium));
    urlLabel_->setElideMode(Qt::ElideMiddle);
    metaLabel_->setFont(Theme::systemFont(12));
    metaLabel_->setTextColor(SemanticColor::secondaryLabel);

    sideControl_->setSelectedSegment(1);
    partControl_->setSelectedSegment(0);
    formatControl_->setSelectedSegment(0);
    for (SegmentedControl* control : {sideControl_, partControl_, formatControl_})
        connect(control, &SegmentedControl::changed, this,
                [this, control] { controlChanged(control); });

    copyMenuButton_->setIcon(symbolIcon(QStringLiteral("doc.on.doc"), 12, QFont::Normal,
                                        Theme::shared().color(SemanticColor::label)));
    copyMenuButton_->setAccessibleName(QStringLiteral("Copy"));
    treeView_->setAccessibleName(QStringLiteral("Body"));
    copyMenuButton_->setToolTip(QStringLiteral("Copy the body, headers, URL or a cURL command"));
    copyMenuButton_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(copyMenuButton_);
    menu->addAction(QStringLiteral("Copy Body"), this, &RequestInspectorView::copyBody);
    menu->addAction(QStringLiteral("Copy Headers"), this, &RequestInspectorView::copyHeaders);
    menu->addAction(QStringLiteral("Copy URL"), this, &RequestInspectorView::copyURL);
    menu->addAction(QStringLiteral("Copy as cURL"), this, &RequestInspectorView::copyCurl);
    copyMenuButton_->setMenu(menu);

    separator_->setFrameShape(QFrame::HLine);
    separator_->setFrameShadow(QFrame::Plain);
    separator_->setForegroundRole(QPalette::Mid);

    closeButton_->setIcon(symbolIcon(QStringLiteral("xmark"), 11, QFont::DemiBold,
                                     Theme::shared().color(SemanticColor::secondaryLabel)));
    closeButton_->setAccessibleName(QStringLiteral("Close"));
    closeButton_->setToolTip(QStringLiteral("Close (Esc)"));
    closeButton_->setAutoRaise(true);
    connect(closeButton_, &QToolButton::clicked, this, [this] {
        if (onClose)
            onClose();
    });
    closeButton_->hide();

    imageView_->setAlignment(Qt::AlignCenter);
    placeholder_->setFont(Theme::systemFont(13));
    placeholder_->setTextColor(SemanticColor::secondaryLabel);
    placeholder_->setAlignment(Qt::AlignCenter);

    // Stacking order as added: the header row, controls, content, then the close button on top.
    closeButton_->raise();
    setAutoFillBackground(true);
    // Nothing shown yet: the first show() with a request draws.
    refresh();
}

RequestInspectorView::~RequestInspectorView() = default;

void RequestInspectorView::setClosable(bool closable) {
    closeButton_->setVisible(closable);
    setNeedsLayout();
}

QString RequestInspectorView::placeholderText() const {
    return placeholder_->text();
}

void RequestInspectorView::show(const std::optional<RequestEvent>& request) {
    const bool redraw = needsRefresh(request_, request);
    request_ = request;
    if (redraw)
        refresh();
}

std::optional<RequestSide> RequestInspectorView::chosenSide() const {
    if (!request_)
        return std::nullopt;
    return requestSide(*request_, sideControl_->selectedSegment() == 1);
}

void RequestInspectorView::refresh() {
    // Whatever a running decode would show is no longer what was asked for.
    imageTask_.reset();
    const bool has = request_.has_value();
    for (QWidget* w :
         std::initializer_list<QWidget*>{methodBadge_, urlLabel_, statusBadge_, metaLabel_,
                                         sideControl_, partControl_, copyMenuButton_, separator_})
        w->setVisible(has);
    if (!has) {
        formatControl_->hide();
        showMessage(QStringLiteral("Select a request"));
        setNeedsLayout();
        return;
    }
    const RequestEvent& event = *request_;
    methodBadge_->set(qs(uppercased(event.method)), methodBadgeColor(event.method));
    // The label elides in the middle: it gets the URL's start and end, never megabytes to measure.
    urlLabel_->setText(qs(boundedLine(event.url, lineTextLimit, ElidePosition::middle)));
    setSafeToolTip(urlLabel_, qs(boundedLine(event.url)));
    const BadgeText status = tardigon::statusBadge(event);
    statusBadge_->set(qs(status.text), status.color);
    metaLabel_->setText(qs(metaLine(event, timeOfDay(event.startedAt).toStdString())));
    // The line ends with what was cut of the request, which a narrow pane elides first.
    setSafeToolTip(metaLabel_, metaLabel_->text());

    const RequestSide side = *chosenSide();
    const auto query = side.isResponse ? std::vector<NamePair>() : queryPairs(event.url);
    const RequestPart part = updateParts(side.isResponse, offersBody(event, side), query.size());
    switch (part) {
    case RequestPart::query:
        formatControl_->hide();
        headersView_->setHeaders(query);
        showContentKind(ContentKind::pairs);
        break;
    case RequestPart::headers:
        formatControl_->hide();
        if (side.headers.empty()) {
            showMessage(QStringLiteral("No headers"));
        } else {
            headersView_->setHeaders(side.headers);
            showContentKind(ContentKind::pairs);
        }
        break;
    case RequestPart::body: {
        BodyContent content = bodyContent(event, side);
        formatControl_->setVisible(content.kind == BodyContent::Kind::json);
        if (content.kind == BodyContent::Kind::json) {
            if (formatControl_->selectedSegment() == 1) {
                const auto pretty = content.json->pretty("  ");
                textView_->setText(qs(pretty.text), colourRuns(pretty));
                showContentKind(ContentKind::text);
            } else {
                treeView_->show(std::move(*content.json));
                showContentKind(ContentKind::tree);
            }
        } else if (content.kind == BodyContent::Kind::message) {
            showMessage(qs(content.text));
        } else if (content.kind == BodyContent::Kind::image) {
            showImageBody(qs(event.id) + (side.isResponse ? QStringLiteral("/response")
                                                          : QStringLiteral("/request")),
                          *side.body, qs(content.text));
        } else {
            textView_->setText(qs(content.text));
            showContentKind(ContentKind::text);
        }
        break;
    }
    }
    setNeedsLayout();
}

RequestPart RequestInspectorView::updateParts(bool isResponse, bool hasBody,
                                              std::size_t queryCount) {
    std::vector<RequestPart> parts = requestParts(isResponse, hasBody, queryCount);
    if (parts != parts_) {
        parts_ = std::move(parts);
        partControl_->setSegmentCount(static_cast<int>(parts_.size()));
        setNeedsLayout();
    }
    for (std::size_t i = 0; i < parts_.size(); ++i)
        partControl_->setLabel(static_cast<int>(i), qs(partTitle(parts_[i], queryCount)));
    // More or wider segments can raise the minimum width the split must leave the pane.
    updateGeometry();
    const RequestPart shown = partToShow(parts_, chosenPart_);
    const auto at = std::find(parts_.begin(), parts_.end(), shown) - parts_.begin();
    partControl_->setSelectedSegment(static_cast<int>(at));
    return shown;
}

void RequestInspectorView::controlChanged(SegmentedControl* sender) {
    if (sender == partControl_) {
        const int segment = partControl_->selectedSegment();
        if (segment >= 0 && segment < static_cast<int>(parts_.size()))
            chosenPart_ = parts_[static_cast<std::size_t>(segment)];
    }
    refresh();
}

void RequestInspectorView::showImageBody(const QString& key, const Bytes& body,
                                         const QString& fallbackText) {
    if (key == imageKey_ && !image_.isNull()) {
        showContentKind(ContentKind::image);
        return;
    }
    // Decoding a large image takes seconds: it happens on the image queue, scaled down to what
    // the pane can show, while the placeholder says so.
    showMessage(QStringLiteral("Loading…"));
    imageKey_ = key;
    QPointer<RequestInspectorView> self(this);
    imageTask_ = ImageTask::start([body] { return decodeRasterImage(body, paneImageDecodeSide); },
                                  [self, key, fallbackText](DecodedImage decoded) {
                                      if (!self || self->imageKey_ != key)
                                          return;
                                      self->imageTask_.reset();
                                      if (decoded.image.isNull()) {
                                          // Not an image after all, or one too large to decode: its
                                          // bytes as text.
                                          self->textView_->setText(fallbackText);
                                          self->showContentKind(ContentKind::text);
                                      } else {
                                          self->showContentKind(ContentKind::image);
                                          self->image_ = std::move(decoded.image);
                                      }
                                      self->setNeedsLayout();
                                  });
}

void RequestInspectorView::scaleImage(QSize size) {
    scalingTo_ = size;
    if (size == image_.size()) {
        scaleTask_.reset();
        imageView_->setPixmap(QPixmap::fromImage(image_));
        pixmapSize_ = size;
        scalingTo_ = QSize();
        return;
    }
    QPointer<RequestInspectorView> self(this);
    // Replacing the task drops a scaling for a size the pane has already left.
    scaleTask_ = ImageTask::start(
        [source = image_, size] {
            DecodedImage scaled;
            // `size` keeps the aspect ratio already; fitting it again would lose a few pixels.
            scaled.image = source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            return scaled;
        },
        [self, size](DecodedImage scaled) {
            if (!self || self->image_.isNull())
                return;
            self->scaleTask_.reset();
            self->scalingTo_ = QSize();
            self->pixmapSize_ = size;
            self->imageView_->setPixmap(QPixmap::fromImage(scaled.image));
        });
}

void RequestInspectorView::showMessage(const QString& text) {
    placeholder_->setText(text);
    setSafeToolTip(placeholder_, text);
    showContentKind(ContentKind::message);
}

void RequestInspectorView::showContentKind(ContentKind kind) {
    contentKind_ = kind;
    treeView_->setVisible(kind == ContentKind::tree);
    textView_->setVisible(kind == ContentKind::text);
    imageView_->setVisible(kind == ContentKind::image);
    headersView_->setVisible(kind == ContentKind::pairs);
    placeholder_->setVisible(kind == ContentKind::message);
    if (kind != ContentKind::image) {
        image_ = QImage();
        imageKey_.clear();
        imageView_->clear();
        scaleTask_.reset();
        pixmapSize_ = QSize();
        scalingTo_ = QSize();
    }
}

QSize RequestInspectorView::minimumSizeHint() const {
    // The format control wraps below when it does not fit, so only the first row counts.
    const int row = 16 + sideControl_->sizeHint().width() + 10 + partControl_->sizeHint().width() +
                    12 + copyMenuButton_->sizeHint().width() + 16;
    const int format = 16 + formatControl_->sizeHint().width() + 16;
    return {std::max(row, format), 0};
}

void RequestInspectorView::layoutSubviews() {
    FlippedView::layoutSubviews();
    const int W = width();
    const int H = height();
    const int cw = W - 32;
    auto fit = [](QWidget* w) { return w->sizeHint(); };

    const QSize method = methodBadge_->fittingSize();
    methodBadge_->setGeometry(16, 15, method.width(), 18);
    closeButton_->setGeometry(W - 34, 14, 20, 20);
    // Whether the pane offers closing, not whether it is on screen yet: a pane laid out just
    // before it is shown must leave the button its room.
    const int r = !closeButton_->isHidden() ? closeButton_->x() - 8 : W - 16;
    const QSize status = statusBadge_->fittingSize();
    statusBadge_->setGeometry(r - status.width(), 15, status.width(), 18);
    const int urlX = methodBadge_->geometry().right() + 1 + 8;
    urlLabel_->setGeometry(urlX, 15, std::max(0, statusBadge_->x() - 10 - urlX), 18);
    metaLabel_->setGeometry(16, 38, std::max(0, cw), 16);

    const QSize side = fit(sideControl_);
    sideControl_->setGeometry(16, 64, side.width(), side.height());
    const QSize part = fit(partControl_);
    partControl_->setGeometry(sideControl_->geometry().right() + 1 + 10, 64, part.width(),
                              part.height());
    const QSize copy = fit(copyMenuButton_);
    // Too narrow for the copy button beside the part control: it moves to the second row
    // rather than cover the control.
    const bool copyWraps = partControl_->geometry().right() + 1 + 8 > W - 16 - copy.width();
    copyMenuButton_->setGeometry(W - 16 - copy.width(), copyWraps ? 93 : 63, copy.width(),
                                 copy.height());
    const QSize format = fit(formatControl_);
    const int formatX = copyMenuButton_->x() - 10 - format.width();
    int top = copyWraps ? 124 : 94;
    if (!formatControl_->isHidden() &&
        (copyWraps || partControl_->geometry().right() + 1 + 12 > formatX)) {
        formatControl_->setGeometry(16, 94, format.width(), format.height());
        top = 124;
    } else {
        formatControl_->setGeometry(formatX, 64, format.width(), format.height());
    }
    // Tab follows the rows: the copy button comes first while it stays on the first row and the
    // format control has moved below it.
    // The segments are the focus widgets of a segmented control.
    std::vector<QWidget*> order;
    auto addSegments = [&order](SegmentedControl* control) {
        for (QWidget* segment : control->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
            order.push_back(segment);
    };
    addSegments(partControl_);
    if (!copyWraps && formatControl_->y() > copyMenuButton_->y() + copyMenuButton_->height() / 2) {
        order.push_back(copyMenuButton_);
        addSegments(formatControl_);
    } else {
        addSegments(formatControl_);
        order.push_back(copyMenuButton_);
    }
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
    separator_->setGeometry(0, top, W, 1);
    const QRect content(0, top + 1, W, std::max(H - top - 1, 0));
    treeView_->setGeometry(content);
    textView_->setGeometry(content);
    headersView_->setGeometry(content);
    const QRect imageArea = clampedInset(QRectF(content), 20, 20).toRect();
    imageView_->setGeometry(imageArea);
    if (!image_.isNull()) {
        // Scaled down to fit, never up; once per size, off the main thread.
        const QSize shown = image_.size().boundedTo(imageArea.size()).isEmpty()
                                ? QSize()
                                : image_.size().scaled(image_.size().boundedTo(imageArea.size()),
                                                       Qt::KeepAspectRatio);
        if (shown.isEmpty()) {
            scaleTask_.reset();
            imageView_->clear();
            pixmapSize_ = QSize();
            scalingTo_ = QSize();
        } else if (shown != pixmapSize_ && shown != scalingTo_) {
            scaleImage(shown);
        }
    }
    placeholder_->setGeometry(16, content.center().y() - 9, std::max(0, cw), 18);
}

void RequestInspectorView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && onClose && !closeButton_->isHidden()) {
        onClose();
        return;
    }
    if (event->key() == Qt::Key_Escape && onEscape) {
        onEscape();
        return;
    }
    FlippedView::keyPressEvent(event);
}

void RequestInspectorView::copyBody() {
    const auto side = chosenSide();
    if (!side)
        return;
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(qs(copiedBody(*side)));
}

void RequestInspectorView::copyHeaders() {
    const auto side = chosenSide();
    if (!side)
        return;
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(qs(copiedHeaders(*side)));
}

void RequestInspectorView::copyURL() {
    if (!request_)
        return;
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(qs(request_->url));
}

void RequestInspectorView::copyCurl() {
    if (!request_)
        return;
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(qs(request_->curlCommand()));
}

} // namespace tardigon
