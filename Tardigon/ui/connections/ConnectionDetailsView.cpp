#include "ui/connections/ConnectionDetailsView.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/FocusOrder.h"
#include "ui/common/SafeText.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "ui/connections/ConnectionViewHelpers.h"
#include "ui/requests/BadgeView.h"
#include "viewmodels/connections/ConnectionDetailsSections.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace tardigon {

namespace {

// A wrapping plain-text label in `role`, for values and the note. Named apart from the
// editor's wrappingLabel, which a batch of sources compiled together also sees.
QLabel* detailsLabel(const QString& text, double pixels, SemanticColor role, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(Theme::systemFont(pixels));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setProperty("colorRole", static_cast<int>(role));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::shared().color(role));
    label->setPalette(palette);
    return label;
}

} // namespace

ConnectionDetailsView::ConnectionDetailsView(QWidget* parent) : FlippedView(parent) {
    setObjectName(QStringLiteral("connectionDetails"));
    kindBadge_ = new BadgeView(this);
    hostLabel_ = new ElidedLabel(this);
    hostLabel_->setFont(Theme::systemFont(13, QFont::Medium));
    hostLabel_->setElideMode(Qt::ElideMiddle);
    hostLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusLabel_ = new ElidedLabel(this);
    statusLabel_->setFont(Theme::systemFont(12));
    statusLabel_->setTextColor(SemanticColor::secondaryLabel);

    closeButton_ = new QToolButton(this);
    closeButton_->setAutoRaise(true);
    closeButton_->setAccessibleName(QStringLiteral("Close"));
    closeButton_->setToolTip(QStringLiteral("Close (Esc)"));
    closeButton_->setFocusPolicy(Qt::NoFocus);
    connect(closeButton_, &QToolButton::clicked, this, [this] { closeClicked(); });

    separator_ = new QFrame(this);
    separator_->setFrameShape(QFrame::HLine);
    separator_->setFrameShadow(QFrame::Plain);

    content_ = new QWidget;
    content_->setObjectName(QStringLiteral("content"));
    scrollView_ = new QScrollArea(this);
    scrollView_->setWidget(content_);
    scrollView_->setWidgetResizable(false);
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollView_->viewport()->setAutoFillBackground(false);
    // A Tab stop, so that long details scroll by keys: named for a reader, ringed for the eye.
    scrollView_->setAccessibleName(QStringLiteral("Connection details"));
    attachFocusRing(scrollView_);
    content_->setAutoFillBackground(false);

    placeholder_ = new ElidedLabel(QStringLiteral("Select a connection"), this);
    placeholder_->setFont(Theme::systemFont(13));
    placeholder_->setTextColor(SemanticColor::secondaryLabel);
    placeholder_->setAlignment(Qt::AlignCenter);

    applyColors();
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] { applyColors(); });
    show(std::nullopt);
}

void ConnectionDetailsView::applyColors() {
    auto& theme = Theme::shared();
    closeButton_->setIcon(symbolIcon(QStringLiteral("xmark"), 11, QFont::DemiBold,
                                     theme.color(SemanticColor::secondaryLabel)));
    QPalette palette = separator_->palette();
    palette.setColor(QPalette::WindowText, theme.color(SemanticColor::separator));
    separator_->setPalette(palette);
    for (auto* label : content_->findChildren<QLabel*>()) {
        QVariant role = label->property("colorRole");
        if (!role.isValid())
            continue;
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, theme.color(static_cast<SemanticColor>(role.toInt())));
        label->setPalette(p);
    }
}

void ConnectionDetailsView::show(const std::optional<ConnectionInfo>& info) {
    if (hasDisplayed_ && info == connection_)
        return;
    hasDisplayed_ = true;
    connection_ = info;
    bool empty = !info.has_value();
    for (QWidget* widget : std::initializer_list<QWidget*>{kindBadge_, hostLabel_, statusLabel_,
                                                           separator_, scrollView_})
        widget->setHidden(empty);
    placeholder_->setHidden(!empty);

    for (auto* child : content_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        delete child;
    if (!info) {
        setNeedsLayout();
        return;
    }

    kindBadge_->set(qText(info->kind()), kindBadgeColor(info->kind()));
    QString host = QString::fromStdString(connectionDetailsHost(*info));
    hostLabel_->setText(host);
    setSafeToolTip(hostLabel_, host);
    auto status = connectionStatusLine(*info);
    statusLabel_->setText(QString::fromStdString(status.text));
    statusLabel_->setTextColor(status.color);

    for (const auto& section : connectionDetailsSections(*info))
        addSection(section.title, section.rows);
    auto* note = detailsLabel(QString::fromStdString(connectionDetailsNote(*info)), 11,
                              SemanticColor::secondaryLabel, content_);
    note->setObjectName(QStringLiteral("note"));
    note->show();
    setNeedsLayout();
}

void ConnectionDetailsView::addSection(
    const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows) {
    auto* heading = new ElidedLabel(QString::fromStdString(title), content_);
    heading->setObjectName(QStringLiteral("heading"));
    heading->setFont(Theme::systemFont(11, QFont::DemiBold));
    heading->setTextColor(SemanticColor::secondaryLabel);
    heading->show();
    for (const auto& [name, value] : rows) {
        auto* key = new ElidedLabel(QString::fromStdString(name), content_);
        key->setObjectName(QStringLiteral("key"));
        key->setFont(Theme::systemFont(12));
        key->setTextColor(SemanticColor::secondaryLabel);
        // Top-aligned like the wrapping value beside it, so both first lines share a baseline.
        key->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        key->show();
        auto* valueLabel =
            detailsLabel(QString::fromStdString(value), 12, SemanticColor::label, content_);
        valueLabel->setObjectName(QStringLiteral("value"));
        valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
        valueLabel->show();
    }
}

void ConnectionDetailsView::layoutSubviews() {
    auto header =
        layoutConnectionDetailsHeader(width(), height(), kindBadge_->label()->sizeHint().width());
    place(closeButton_, header.closeButton);
    place(kindBadge_, header.badge);
    place(hostLabel_, header.hostLabel);
    place(statusLabel_, header.statusLabel);
    place(separator_, header.separator);
    place(scrollView_, header.scrollView);
    place(placeholder_, header.placeholder);
    layoutContent();
    FlippedView::layoutSubviews();
}

void ConnectionDetailsView::layoutContent() {
    std::vector<QLabel*> labels;
    std::vector<DetailsLabelKind> kinds;
    for (auto* child : content_->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        QString name = child->objectName();
        labels.push_back(child);
        kinds.push_back(name == QLatin1String("heading") ? DetailsLabelKind::heading
                        : name == QLatin1String("key")   ? DetailsLabelKind::key
                        : name == QLatin1String("value") ? DetailsLabelKind::value
                                                         : DetailsLabelKind::note);
    }
    double width =
        scrollView_->viewport()->width() > 0 ? scrollView_->viewport()->width() : this->width();
    auto out = layoutConnectionDetailsContent(width, kinds, [&](std::size_t i, double w) {
        if (labels[i]->text().isEmpty())
            return kinds[i] == DetailsLabelKind::note ? 0.0 : 16.0;
        return static_cast<double>(labels[i]->heightForWidth(static_cast<int>(w)));
    });
    for (std::size_t i = 0; i < labels.size(); ++i)
        place(labels[i], out.frames[i]);
    double visible = scrollView_->viewport()->height();
    content_->resize(static_cast<int>(width), static_cast<int>(std::max(out.height, visible)));
}

void ConnectionDetailsView::closeClicked() {
    if (onClose)
        onClose();
}

void ConnectionDetailsView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && onClose) {
        onClose();
        return;
    }
    FlippedView::keyPressEvent(event);
}

} // namespace tardigon
