#include "ui/editor/ConditionsSheet.h"
#include "ui/common/Accessibility.h"

#include "core/store/PresetStore.h"
#include "model/Unicode.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/FlippedView.h"
#include "ui/common/SafeText.h"
#include "ui/editor/EditorControls.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tardigon {

namespace {

struct RowText {
    const char* name;
    const char* placeholder;
    const char* hint;
};

constexpr RowText rowTexts[sheetFieldCount] = {
    {"Download", "Unlimited", "kbps \xC2\xB7 empty for unlimited, 0 blocks"},
    {"Upload", "Unlimited", "kbps \xC2\xB7 empty for unlimited, 0 blocks"},
    {"Latency", "0", "ms added round trip"},
    {"Jitter", "0", "\xC2\xB1 ms of random variation"},
    {"Loss", "0", "% of packets"},
};

} // namespace

ConditionsSheet::ConditionsSheet(const NetworkConditions& initial, PresetStore& presets,
                                 Completion completion, QWidget* parent)
    : QDialog(parent), presets_(presets), completion_(std::move(completion)) {
    setWindowTitle(QStringLiteral("Custom Conditions"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    content_ = new FlippedView(this);
    outer->addWidget(content_);

    auto* title = lineLabel(QStringLiteral("Custom Conditions"), 15, QFont::DemiBold,
                            SemanticColor::label, content_);
    title->setGeometry(20, 20, 400, 20);

    const SheetTexts texts = sheetTexts(initial);
    for (std::size_t i = 0; i < sheetFieldCount; ++i) {
        const int y = 52 + static_cast<int>(i) * 32;
        auto* name = lineLabel(QString::fromUtf8(rowTexts[i].name), 13, QFont::Normal,
                               SemanticColor::label, content_);
        name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        name->setGeometry(20, y + 3, 80, 18);
        QLineEdit* field = numberField(content_);
        field->setText(QString::fromStdString(texts[i]));
        setFieldHint(field, QString::fromUtf8(rowTexts[i].placeholder));
        field->setAccessibleName(QString::fromUtf8(rowTexts[i].name));
        field->setGeometry(110, y, 100, 24);
        connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
        fields_[i] = field;
        auto* hint = lineLabel(QString::fromUtf8(rowTexts[i].hint), 11, QFont::Normal,
                               SemanticColor::secondaryLabel, content_);
        hint->setGeometry(218, y + 5, 202, 16);
        // The unit is read with the field, not left beside it.
        field->setAccessibleDescription(hint->text());
    }

    saveCheckbox_ = new QCheckBox(QStringLiteral("Save as preset named"), content_);
    connect(saveCheckbox_, &QCheckBox::toggled, this, [this] { refresh(); });
    nameField_ = new QLineEdit(content_);
    setFieldHint(nameField_, QStringLiteral("My Network"));
    nameField_->setAccessibleName(QStringLiteral("Preset name"));
    // Typing a name ticks the box; clearing it does not untick it.
    connect(nameField_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (!text.isEmpty() && !saveCheckbox_->isChecked())
            saveCheckbox_->setChecked(true);
        refresh();
    });

    messageLabel_ = lineLabel({}, 11, QFont::Normal, SemanticColor::systemRed, content_);
    applyButton_ = new QPushButton(QStringLiteral("Apply"), content_);
    applyButton_->setDefault(true);
    connect(applyButton_, &QPushButton::clicked, this, [this] { apply(); });
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), content_);
    cancelButton_->setAutoDefault(false);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
    // Tab follows the layout: Cancel sits left of Apply.
    setTabOrder(nameField_, cancelButton_);
    setTabOrder(cancelButton_, applyButton_);

    refresh();
    placeContent();
}

SheetState ConditionsSheet::currentState() const {
    SheetTexts texts;
    for (std::size_t i = 0; i < sheetFieldCount; ++i)
        texts[i] = fields_[i]->text().toStdString();
    return sheetState(texts, saveCheckbox_->isChecked(), nameField_->text().toStdString(),
                      presets_.saved);
}

void ConditionsSheet::refresh() {
    const SheetState state = currentState();
    for (std::size_t i = 0; i < sheetFieldCount; ++i)
        setTextRole(fields_[i],
                    state.fieldValid[i] ? SemanticColor::label : SemanticColor::systemRed);
    setSafeText(applyButton_, QString::fromStdString(state.applyTitle));
    messageLabel_->setText(QString::fromStdString(state.message));
    messageLabel_->setTextColor(state.messageIsNote ? SemanticColor::secondaryLabel
                                                    : SemanticColor::systemRed);
    applyButton_->setEnabled(state.applyEnabled);
    placeContent();
}

void ConditionsSheet::placeContent() {
    // "Save & Apply" is wider than "Apply"; the buttons keep their right edge.
    const QSize check = saveCheckbox_->sizeHint();
    saveCheckbox_->setGeometry(20, 221, check.width(), check.height());
    const int nameX = 20 + check.width() + 8;
    nameField_->setGeometry(nameX, 218, std::max(0, 440 - (20 + check.width()) - 28), 24);
    messageLabel_->setGeometry(20, 248, 400, 16);
    const QSize apply = applyButton_->sizeHint();
    const QSize cancelSize = cancelButton_->sizeHint();
    const int applyWidth = std::max(90, apply.width());
    const int cancelWidth = std::max(90, cancelSize.width());
    applyButton_->setGeometry(420 - applyWidth, 274, applyWidth, apply.height());
    cancelButton_->setGeometry(420 - applyWidth - 8 - cancelWidth, 274, cancelWidth,
                               cancelSize.height());
    setFixedSize(440, 274 + apply.height() + 20);
}

void ConditionsSheet::apply() {
    const SheetState state = currentState();
    if (!state.conditions || !state.applyEnabled)
        return;
    std::optional<NetworkPreset> saved;
    if (saveCheckbox_->isChecked()) {
        presets_.addOrReplace(nameField_->text().toStdString(), *state.conditions);
        const std::string name(trimming(nameField_->text().toStdString(), isWhiteSpace));
        auto it = std::find_if(presets_.saved.begin(), presets_.saved.end(),
                               [&](const NetworkPreset& p) { return p.name == name; });
        if (it != presets_.saved.end())
            saved = *it;
    }
    accept();
    if (completion_)
        completion_(*state.conditions, saved);
}

void ConditionsSheet::cancel() {
    reject();
}

} // namespace tardigon
