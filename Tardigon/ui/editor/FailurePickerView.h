#pragma once

// Chooses a rule's failure mode (none, refused connections, time-outs, dropped connections or
// outages) with the numbers the mode needs. It keeps no rule: it remembers the last number of
// each mode, so switching modes back and forth brings the earlier numbers back.

#include "model/FailureMode.h"
#include "ui/common/FlippedView.h"
#include "viewmodels/editor/FailurePickerModel.h"

#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;

namespace tardigon {

class ElidedLabel;

class FailurePickerView : public FlippedView {
    Q_OBJECT
public:
    explicit FailurePickerView(QWidget* parent = nullptr);

    // Told the new failure after every user change; show() never calls it.
    std::function<void(const std::optional<FailureMode>&)> onChange;

    // Shows a rule's failure.
    void show(const std::optional<FailureMode>& failure);
    std::optional<FailureMode> currentFailure() const { return model_.currentFailure(); }
    const FailurePickerModel& model() const { return model_; }
    // The height of the content at `width`: the controls' row and the help text.
    double contentHeight(double width) const;

    QComboBox* popUp() const { return popUp_; }
    QLineEdit* firstField() const { return fields_[0]; }
    QLineEdit* secondField() const { return fields_[1]; }
    ElidedLabel* firstUnit() const { return units_[0]; }
    ElidedLabel* secondUnit() const { return units_[1]; }
    QLabel* helpLabel() const { return helpLabel_; }

protected:
    void layoutSubviews() override;

private:
    void refreshFields();
    void kindChanged(int index);
    void fieldEdited(int field);
    std::vector<double> unitWidths() const;

    FailurePickerModel model_;
    QComboBox* popUp_;
    QLineEdit* fields_[2];
    ElidedLabel* units_[2];
    QLabel* helpLabel_;
};

} // namespace tardigon
