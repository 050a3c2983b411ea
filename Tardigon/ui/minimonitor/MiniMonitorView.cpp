#include "ui/minimonitor/MiniMonitorView.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"

#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

namespace tardigon {

namespace {

// The panel is a heads-up display: dark whatever the application's mode.
QColor dark(SemanticColor role) {
    return semanticColor(role, true, QPalette());
}

QColor toneColor(minimonitor::Tone tone) {
    using T = minimonitor::Tone;
    switch (tone) {
    case T::label:
        return dark(SemanticColor::label);
    case T::secondary:
        return dark(SemanticColor::secondaryLabel);
    case T::green:
        return dark(SemanticColor::systemGreen);
    case T::orange:
        return dark(SemanticColor::systemOrange);
    case T::red:
        return dark(SemanticColor::systemRed);
    case T::purple:
        return dark(SemanticColor::systemPurple);
    }
    return dark(SemanticColor::label);
}

QString cellText(const std::string& text) {
    return QString::fromStdString(text);
}

void paint(QWidget* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

ElidedLabel* elided(QWidget* parent, double size, QFont::Weight weight, const QColor& colour,
                    Qt::TextElideMode mode = Qt::ElideRight) {
    auto* label = new ElidedLabel(parent);
    label->setFont(Theme::systemFont(size, weight));
    label->setTextColor(colour);
    label->setElideMode(mode);
    return label;
}

// One row of the list: status, method, path and time; a click opens it.
class MiniRequestCell : public QWidget {
public:
    MiniRequestCell(const minimonitor::CellText& text, std::function<void()> open, QWidget* parent)
        : QWidget(parent), open_(std::move(open)) {
        setFixedHeight(34);
        setCursor(Qt::PointingHandCursor);
        method_ = elided(this, 10, QFont::Bold, dark(SemanticColor::secondaryLabel));
        status_ = elided(this, 11, QFont::DemiBold, toneColor(text.statusTone));
        path_ = elided(this, 12, QFont::Normal, toneColor(text.pathTone), Qt::ElideMiddle);
        time_ = elided(this, 11, QFont::Normal, dark(SemanticColor::secondaryLabel), Qt::ElideLeft);
        time_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        method_->setText(cellText(text.method));
        status_->setText(cellText(text.status));
        path_->setText(cellText(text.path));
        setSafeToolTip(path_, cellText(text.tooltip));
        time_->setText(cellText(text.time));
        setAccessibleName(cellText(text.method + " " + text.path + ", " + text.status));
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        int w = width();
        QSize method = method_->sizeHint();
        method_->setGeometry(12, 3, method.width(), method.height());
        int methodRight = 12 + method.width();
        status_->setGeometry(methodRight + 6, 2, std::max(0, w - methodRight - 6 - 116 - 12), 15);
        time_->setGeometry(w - 12 - 110, 2, 110, 15);
        path_->setGeometry(12, 17, std::max(0, w - 24), 16);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
            open_)
            open_();
    }

private:
    std::function<void()> open_;
    ElidedLabel *method_, *status_, *path_, *time_;
};

} // namespace

MiniMonitorView::MiniMonitorView(QWidget* parent) : QWidget(parent) {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 32));
    palette.setColor(QPalette::Base, QColor(44, 44, 46));
    palette.setColor(QPalette::Button, QColor(58, 58, 60));
    palette.setColor(QPalette::ButtonText, dark(SemanticColor::label));
    palette.setColor(QPalette::Text, dark(SemanticColor::label));
    palette.setColor(QPalette::WindowText, dark(SemanticColor::label));
    palette.setColor(QPalette::Highlight, dark(SemanticColor::accent));
    setPalette(palette);
    setAutoFillBackground(false);

    iconView = new QLabel(this);
    iconView->setAlignment(Qt::AlignCenter);
    nameLabel = elided(this, 13, QFont::DemiBold, dark(SemanticColor::label));
    deviceLabel = elided(this, 11, QFont::Normal, dark(SemanticColor::secondaryLabel));
    networkPopUp = new QComboBox(this);
    networkPopUp->setFont(Theme::systemFont(11));
    networkPopUp->setAccessibleName(QStringLiteral("Network"));
    connect(networkPopUp, &QComboBox::activated, this,
            [this](int index) { networkChanged(index); });
    noRuleLabel = new QLabel(
        QStringLiteral("Not throttled. Add it in Tardigon to change its network."), this);
    noRuleLabel->setWordWrap(true);
    noRuleLabel->setFont(Theme::systemFont(11));
    paint(noRuleLabel, dark(SemanticColor::secondaryLabel));
    scrollView = new QScrollArea(this);
    scrollView->setFrameShape(QFrame::NoFrame);
    scrollView->setWidgetResizable(true);
    scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView->viewport()->setAutoFillBackground(false);
    list_ = new QWidget;

    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(0);
    listLayout_->addStretch(1);
    scrollView->setWidget(list_);
    list_->setAutoFillBackground(false); // setWidget turned it on: the panel shows through
    emptyLabel = new QLabel(this);
    emptyLabel->setAlignment(Qt::AlignCenter);
    emptyLabel->setFont(Theme::systemFont(12));
    emptyLabel->setTextFormat(Qt::PlainText);
    paint(emptyLabel, dark(SemanticColor::secondaryLabel));
    summaryLabel = elided(this, 11, QFont::Normal, dark(SemanticColor::secondaryLabel));
    messageLabel = new QLabel(this);
    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setWordWrap(true);
    messageLabel->setFont(Theme::systemFont(13, QFont::Medium));
    messageLabel->setTextFormat(Qt::PlainText);
    paint(messageLabel, dark(SemanticColor::label));
    messageLabel->hide();
    closeButton = new QPushButton(QStringLiteral("×"), this);
    closeButton->setFlat(true);
    closeButton->setFocusPolicy(Qt::NoFocus);
    closeButton->setAccessibleName(QStringLiteral("Close"));
    closeButton->setFont(Theme::systemFont(15));
    connect(closeButton, &QPushButton::clicked, this, [this] {
        if (onClose)
            onClose();
    });
    resize(int(minimonitor::panelWidth), int(minimonitor::panelHeight));
    layoutContent();
}

void MiniMonitorView::setIcon(const QIcon& icon) {
    iconKey_.clear();
    iconView->setPixmap(icon.pixmap(QSize(32, 32), devicePixelRatioF()));
}

void MiniMonitorView::setIcon(const QString& key, const std::function<QIcon()>& make) {
    if (key == iconKey_)
        return;
    setIcon(make());
    iconKey_ = key;
}

void MiniMonitorView::showNetwork(const AppRule* rule) {
    networkPopUp->setVisible(rule != nullptr);
    noRuleLabel->setVisible(rule == nullptr);
    if (!rule) {
        layoutContent();
        return;
    }
    minimonitor::NetworkMenu menu = minimonitor::networkMenu(*rule, savedPresets);
    // The refresh runs every second: the menu is rebuilt only when its items change.
    std::vector<std::string> titles;
    for (const auto& item : menu.items)
        titles.push_back(item.separator ? std::string() : item.title);
    fillingMenu_ = true;
    if (titles != menuTitles_) {
        menuTitles_ = std::move(titles);
        networkPopUp->clear();
        choices_.clear();
        for (const auto& item : menu.items) {
            if (item.separator)
                networkPopUp->insertSeparator(networkPopUp->count());
            else
                networkPopUp->addItem(cellText(item.title));
            choices_.push_back(item.choice);
        }
    }
    networkPopUp->setCurrentIndex(static_cast<int>(menu.selected));
    fillingMenu_ = false;
    layoutContent();
}

void MiniMonitorView::networkChanged(int index) {
    if (fillingMenu_ || index < 0 || static_cast<std::size_t>(index) >= choices_.size())
        return;
    if (choices_[index] && onChooseNetwork)
        onChooseNetwork(*choices_[index]);
}

bool MiniMonitorView::setRows(std::vector<Row> rows) {
    std::vector<std::string> identities;
    for (const Row& row : rows)
        identities.push_back(
            std::visit([](const auto& value) { return minimonitor::rowIdentity(value); }, row));
    if (identities == identities_)
        return false;
    identities_ = std::move(identities);
    rows_ = std::move(rows);
    reloadRows();
    return true;
}

void MiniMonitorView::reloadRows() {
    ++reloads_;
    while (listLayout_->count() > 1) {
        QLayoutItem* item = listLayout_->takeAt(0);
        delete item->widget();
        delete item;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        minimonitor::CellText text = std::visit(
            [](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, RequestEvent>)
                    return minimonitor::requestCell(value);
                else
                    return minimonitor::connectionCell(value);
            },
            rows_[i]);
        QPointer<MiniMonitorView> guard(this);
        auto* cell = new MiniRequestCell(
            text,
            [guard, i] {
                if (guard && i < guard->rows_.size() && guard->onOpenRow)
                    guard->onOpenRow(guard->rows_[i]);
            },
            list_);
        listLayout_->insertWidget(static_cast<int>(i), cell);
    }
}

void MiniMonitorView::showMessage(const std::optional<std::string>& message) {
    messageLabel->setText(message ? cellText(*message) : QString());
    messageLabel->setVisible(message.has_value());
    scrollView->setVisible(!message);
    emptyLabel->setVisible(!message && rows_.empty() && !emptyLabel->text().isEmpty());
    layoutContent();
}

void MiniMonitorView::layoutContent() {
    const int w = width(), h = height();
    closeButton->setGeometry(6, 4, 22, 22);
    iconView->setGeometry(12, 30, 32, 32);
    nameLabel->setGeometry(52, 30, std::max(0, w - 64), 17);
    deviceLabel->setGeometry(52, 47, std::max(0, w - 64), 15);
    int listStart = 106;
    if (!networkPopUp->isHidden()) {
        QSize size = networkPopUp->sizeHint();
        networkPopUp->setGeometry(9, 72, std::max(150, size.width()), size.height());
        listStart = 72 + size.height() + 8;
    } else {
        noRuleLabel->setGeometry(12, 72, std::max(0, w - 24), 28);
    }
    int listHeight = std::max(0, h - listStart - 26);
    scrollView->setGeometry(0, listStart, w, listHeight);
    int middle = listStart + listHeight / 2;
    emptyLabel->setGeometry(0, middle - 8, w, 16);
    messageLabel->setGeometry(12, middle - 30, std::max(0, w - 24), 60);
    summaryLabel->setGeometry(12, h - 21, std::max(0, w - 24), 15);
}

void MiniMonitorView::resizeEvent(QResizeEvent*) {
    layoutContent();
}

void MiniMonitorView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, QColor(28, 28, 30, 242));
    painter.setPen(QColor(255, 255, 255, 30));
    painter.drawPath(path);
}

// Dragging the background moves the panel: the window manager's move when it offers one, else
// by hand (no window manager under Xvfb).
void MiniMonitorView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isWindow())
        return QWidget::mousePressEvent(event);
    if (onDragged)
        onDragged();
    if (QWindow* handle = windowHandle(); handle && handle->startSystemMove())
        return;
    dragOffset_ = event->globalPosition().toPoint() - pos();
}

void MiniMonitorView::mouseMoveEvent(QMouseEvent* event) {
    if (dragOffset_)
        move(event->globalPosition().toPoint() - *dragOffset_);
    QWidget::mouseMoveEvent(event);
}

void MiniMonitorView::mouseReleaseEvent(QMouseEvent* event) {
    dragOffset_.reset();
    QWidget::mouseReleaseEvent(event);
}

} // namespace tardigon
