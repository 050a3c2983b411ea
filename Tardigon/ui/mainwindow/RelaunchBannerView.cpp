#include "ui/mainwindow/RelaunchBannerView.h"

#include "ui/common/Accessibility.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/Spinner.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "ui/editor/EditorControls.h"
#include "ui/mainwindow/MainWindowAccessibility.h"

#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace tardigon {

namespace {

SemanticColor tintRole(RelaunchBannerTexts::Tint tint) {
    switch (tint) {
    case RelaunchBannerTexts::Tint::secondary:
        return SemanticColor::secondaryLabel;
    case RelaunchBannerTexts::Tint::green:
        return SemanticColor::systemGreen;
    case RelaunchBannerTexts::Tint::red:
        return SemanticColor::systemRed;
    case RelaunchBannerTexts::Tint::orange:
        break;
    }
    return SemanticColor::systemOrange;
}

} // namespace

RelaunchBannerView::RelaunchBannerView(QWidget* parent) : QWidget(parent) {
    installMainWindowAccessibility();
    iconView_ = new QLabel(this);
    iconView_->setScaledContents(true);
    spinner_ = new Spinner(this);
    spinner_->setAccessibleName(QStringLiteral("Relaunching"));
    spinner_->hide();
    titleLabel_ = lineLabel({}, 13, QFont::DemiBold, SemanticColor::label, this);
    messageLabel_ = wrappingLabel({}, 12, SemanticColor::label, this);
    footnoteLabel_ = wrappingLabel({}, 11, SemanticColor::secondaryLabel, this);
    button_ = new QPushButton(QStringLiteral("Relaunch"), this);
    button_->setAutoDefault(false);
    button_->setToolTip(QStringLiteral("Quits and reopens the app in the simulator. Ends any "
                                       "Xcode debugging session for it."));
    connect(button_, &QPushButton::clicked, this, [this] {
        if (onRelaunch)
            onRelaunch();
    });
    autoCheckbox_ = new QCheckBox(QStringLiteral("Relaunch automatically"), this);
    QFont small = autoCheckbox_->font();
    small.setPixelSize(11);
    autoCheckbox_->setFont(small);
    autoCheckbox_->setToolTip(QStringLiteral("Relaunch simulator apps as soon as they need it. "
                                             "Ends any Xcode debugging session for them."));
    // clicked fires for the user's clicks only, not for update().
    connect(autoCheckbox_, &QCheckBox::clicked, this, [this](bool on) {
        if (onAutoRelaunchChange)
            onAutoRelaunchChange(on);
    });
    connect(&Theme::shared(), &Theme::appearanceChanged, this,
            [this] { update(state_, autoCheckbox_->isChecked()); });
    hide();
}

QColor RelaunchBannerView::tint() const {
    return Theme::shared().color(tintRole(texts_.tint));
}

void RelaunchBannerView::update(const RelaunchState& state, bool autoRelaunch) {
    state_ = state;
    autoCheckbox_->setChecked(autoRelaunch);
    if (state.isHidden()) {
        spinner_->setRunning(false);
        hide();
        return;
    }
    show();
    texts_ = relaunchBannerTexts(state);
    titleLabel_->setText(QString::fromStdString(texts_.title));
    messageLabel_->setText(QString::fromStdString(texts_.message));
    if (!texts_.buttonTitle.empty())
        button_->setText(QString::fromStdString(texts_.buttonTitle));
    if (texts_.symbol.empty()) {
        iconView_->hide();
        spinner_->show();
        spinner_->setRunning(true);
    } else {
        spinner_->setRunning(false);
        spinner_->hide();
        iconView_->setPixmap(
            QPixmap::fromImage(symbolImage(QString::fromStdString(texts_.symbol), 15, QFont::Normal,
                                           tint(), devicePixelRatioF())));
        iconView_->show();
        // Said as what it means: the title next to it does not say that it is a warning.
        iconView_->setAccessibleName(statusSymbolName(QString::fromStdString(texts_.symbol)));
    }
    button_->setVisible(texts_.showsControls);
    footnoteLabel_->setVisible(texts_.showsControls);
    autoCheckbox_->setVisible(texts_.showsControls);
    footnoteLabel_->setText(QString::fromUtf8(relaunchFootnote));
    heightForWidth(width());
    QWidget::update();
}

double RelaunchBannerView::heightForWidth(double w) {
    double right = w - 12;
    if (!button_->isHidden()) {
        const QSize size = button_->sizeHint();
        const int bw = std::max(96, size.width());
        button_->setGeometry(static_cast<int>(w - 12 - bw), 9, bw, size.height());
        right = button_->x() - 12;
    }
    const double t = std::max(50.0, right - 38);
    iconView_->setGeometry(14, 12, 18, 18);
    spinner_->setGeometry(15, 13, 16, 16);
    titleLabel_->setGeometry(38, 12, static_cast<int>(t), 18);
    const double message = wrappedHeight(messageLabel_, t);
    messageLabel_->setGeometry(QRectF(38, 32, t, message).toRect());
    double bottom = 32 + message;
    if (!footnoteLabel_->isHidden()) {
        const double fw = std::max(0.0, w - 50);
        const double footnote = wrappedHeight(footnoteLabel_, fw);
        footnoteLabel_->setGeometry(QRectF(38, bottom + 8, fw, footnote).toRect());
        const QSize check = autoCheckbox_->sizeHint();
        autoCheckbox_->setGeometry(36, static_cast<int>(bottom + 8 + footnote + 6), check.width(),
                                   check.height());
        bottom = autoCheckbox_->geometry().bottom() + 1;
    }
    if (!button_->isHidden())
        bottom = std::max(bottom, static_cast<double>(button_->geometry().bottom() + 1));
    return bottom + 12;
}

void RelaunchBannerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    heightForWidth(width());
}

void RelaunchBannerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = tint();
    QColor border = fill;
    fill.setAlphaF(fill.alphaF() * 0.1f);
    border.setAlphaF(border.alphaF() * 0.3f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, fill);
    painter.strokePath(path, QPen(border, 1));
}

} // namespace tardigon
