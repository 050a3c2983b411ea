#include "ui/editor/FailurePickerView.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/ViewHelpers.h"
#include "ui/editor/EditorControls.h"
#include "viewmodels/common/Formatters.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <cmath>

namespace tardigon {

FailurePickerView::FailurePickerView(QWidget* parent) : FlippedView(parent) {
    popUp_ = new QComboBox(this);
    for (FailurePickerModel::Item item : FailurePickerModel::allItems)
        popUp_->addItem(QString::fromUtf8(FailurePickerModel::title(item)));
    popUp_->setAccessibleName(QStringLiteral("Failure"));
    // activated fires for the user's picks only, also when the same item is picked again.
    connect(popUp_, &QComboBox::activated, this, [this](int index) { kindChanged(index); });
    for (int i = 0; i < 2; ++i) {
        fields_[i] = numberField(this);
        units_[i] = lineLabel({}, 13, QFont::Normal, SemanticColor::secondaryLabel, this);
        connect(fields_[i], &QLineEdit::textEdited, this, [this, i] { fieldEdited(i); });
        connect(fields_[i], &QLineEdit::editingFinished, this, [this] { model_.endTyping(); });
    }
    helpLabel_ = wrappingLabel({}, 11, SemanticColor::secondaryLabel, this);
    refreshFields();
}

void FailurePickerView::show(const std::optional<FailureMode>& failure) {
    model_.show(failure);
    refreshFields();
}

void FailurePickerView::kindChanged(int index) {
    if (index < 0 || index >= static_cast<int>(FailurePickerModel::allItems.size()))
        return;
    model_.select(FailurePickerModel::allItems[static_cast<std::size_t>(index)]);
    refreshFields();
    if (onChange)
        onChange(model_.currentFailure());
}

void FailurePickerView::fieldEdited(int field) {
    const std::optional<FailureMode> before = model_.currentFailure();
    const bool accepted = model_.edit(field, fields_[field]->text().toStdString());
    // Refused text turns red and stores nothing: the number from before the typing is back.
    setTextRole(fields_[field], accepted ? SemanticColor::label : SemanticColor::systemRed);
    if ((accepted || model_.currentFailure() != before) && onChange)
        onChange(model_.currentFailure());
}

void FailurePickerView::refreshFields() {
    popUp_->setCurrentIndex(static_cast<int>(model_.selected));
    helpLabel_->setText(QString::fromUtf8(model_.helpText()));
    const std::vector<FailurePickerModel::Field> shown = model_.fields();
    for (std::size_t i = 0; i < 2; ++i) {
        const bool visible = i < shown.size();
        fields_[i]->setVisible(visible);
        units_[i]->setVisible(visible);
        if (!visible)
            continue;
        fields_[i]->setText(QString::fromStdString(fieldNumberText(shown[i].number)));
        setTextRole(fields_[i], SemanticColor::label);
        units_[i]->setText(QString::fromUtf8(shown[i].unit));
        fields_[i]->setAccessibleName(units_[i]->text());
    }
    setNeedsLayoutUpwards(this);
}

double FailurePickerView::contentHeight(double width) const {
    return failurePickerLayout(width, unitWidths(), wrappedHeight(helpLabel_, width)).height;
}

std::vector<double> FailurePickerView::unitWidths() const {
    std::vector<double> widths;
    for (int i = 0; i < 2; ++i) {
        if (!fields_[i]->isHidden())
            widths.push_back(
                std::ceil(units_[i]->fontMetrics().horizontalAdvance(units_[i]->text())) + 2);
    }
    return widths;
}

void FailurePickerView::layoutSubviews() {
    FlippedView::layoutSubviews();
    const double width = this->width();
    const FailurePickerLayout layout =
        failurePickerLayout(width, unitWidths(), wrappedHeight(helpLabel_, width));
    popUp_->setGeometry(toQRectF(layout.popUp).toRect());
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        fields_[i]->setGeometry(toQRectF(layout.fields[i]).toRect());
        units_[i]->setGeometry(toQRectF(layout.units[i]).toRect());
    }
    helpLabel_->setGeometry(toQRectF(layout.help).toRect());
}

} // namespace tardigon
