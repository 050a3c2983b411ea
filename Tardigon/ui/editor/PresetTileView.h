#pragma once

// One clickable tile of the conditions picker: a title, a detail line or two, a speed capsule,
// a checkmark when selected, and hover and pressed looks. Screen readers see a button.

#include "viewmodels/editor/ConditionsPickerModel.h"

#include <QWidget>

#include <functional>

class QLabel;

namespace tardigon {

class ElidedLabel;

class PresetTileView : public QWidget {
    Q_OBJECT
public:
    explicit PresetTileView(const PresetTile& tile, QWidget* parent = nullptr);

    // A completed click (press and release inside), Return, Space or an accessibility press.
    std::function<void()> onClick;
    // An arrow key pressed while the tile has the focus (Qt::Key_Left...): the grid moves on.
    std::function<void(int)> onArrowKey;

    const PresetTile& tile() const { return tile_; }
    bool isSelected() const { return tile_.isSelected; }
    bool isHovered() const { return hovered_; }
    bool isPressed() const { return pressed_; }
    ElidedLabel* titleLabel() const { return titleLabel_; }
    QLabel* detailLabel() const { return detailLabel_; }
    QLabel* checkmark() const { return checkmark_; }

    void press();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void updateAppearance();
    void paintCapsule(class QPainter& painter);

    PresetTile tile_;
    bool hovered_ = false;
    bool pressed_ = false;
    ElidedLabel* titleLabel_;
    QLabel* detailLabel_;
    QLabel* checkmark_;
};

} // namespace tardigon
