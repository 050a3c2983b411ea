#pragma once

// The coloured box at the top of the rule editor that says whether the rule's simulator apps
// need a relaunch, are being relaunched, were relaunched or failed to, with a Relaunch button and
// a "Relaunch automatically" check box.

#include "viewmodels/mainwindow/RelaunchState.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace tardigon {

class ElidedLabel;
class Spinner;

class RelaunchBannerView : public QWidget {
    Q_OBJECT
public:
    explicit RelaunchBannerView(QWidget* parent = nullptr);

    std::function<void()> onRelaunch;
    std::function<void(bool)> onAutoRelaunchChange;

    // Shows `state` (hides the banner for hidden) and sets the check box.
    void update(const RelaunchState& state, bool autoRelaunch);
    const RelaunchState& state() const { return state_; }
    // Places the visible parts for `width` and answers the height they need.
    double heightForWidth(double width);

    QLabel* iconView() const { return iconView_; }
    Spinner* spinner() const { return spinner_; }
    ElidedLabel* titleLabel() const { return titleLabel_; }
    QLabel* messageLabel() const { return messageLabel_; }
    QLabel* footnoteLabel() const { return footnoteLabel_; }
    QPushButton* button() const { return button_; }
    QCheckBox* autoCheckbox() const { return autoCheckbox_; }
    // The colour of the box's fill and border (at 0.1 and 0.3 alpha).
    QColor tint() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    RelaunchState state_;
    RelaunchBannerTexts texts_;
    QLabel* iconView_;
    Spinner* spinner_;
    ElidedLabel* titleLabel_;
    QLabel* messageLabel_;
    QLabel* footnoteLabel_;
    QPushButton* button_;
    QCheckBox* autoCheckbox_;
};

} // namespace tardigon
