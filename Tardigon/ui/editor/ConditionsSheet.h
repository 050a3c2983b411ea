#pragma once

// The "Custom Conditions" sheet: bandwidths, latency, jitter and loss typed by hand, checked as
// they are typed, and optionally saved as a named preset.

#include "model/NetworkConditions.h"
#include "viewmodels/editor/ConditionsSheetModel.h"

#include <QDialog>

#include <array>
#include <functional>
#include <optional>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tardigon {

class ElidedLabel;
class FlippedView;
class PresetStore;

class ConditionsSheet : public QDialog {
    Q_OBJECT
public:
    // Applied conditions, and the preset saved with them when the user saved one.
    using Completion =
        std::function<void(const NetworkConditions&, const std::optional<NetworkPreset>&)>;

    // Fills the fields from `initial`; the caller opens the sheet. Cancelling calls nothing.
    ConditionsSheet(const NetworkConditions& initial, PresetStore& presets, Completion completion,
                    QWidget* parent = nullptr);

    QLineEdit* field(SheetField which) const { return fields_[static_cast<std::size_t>(which)]; }
    QCheckBox* saveCheckbox() const { return saveCheckbox_; }
    QLineEdit* nameField() const { return nameField_; }
    ElidedLabel* messageLabel() const { return messageLabel_; }
    QPushButton* applyButton() const { return applyButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }

    void apply();
    void cancel();

private:
    void refresh();
    SheetState currentState() const;
    void placeContent();

    PresetStore& presets_;
    Completion completion_;
    FlippedView* content_;
    std::array<QLineEdit*, sheetFieldCount> fields_{};
    QCheckBox* saveCheckbox_;
    QLineEdit* nameField_;
    ElidedLabel* messageLabel_;
    QPushButton* applyButton_;
    QPushButton* cancelButton_;
};

} // namespace tardigon
