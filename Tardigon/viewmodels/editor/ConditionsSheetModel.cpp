#include "viewmodels/editor/ConditionsSheetModel.h"

#include "model/Unicode.h"
#include "viewmodels/common/Formatters.h"
#include "viewmodels/editor/FieldNumber.h"

#include <algorithm>
#include <limits>

namespace tardigon {

namespace {

// The preset store's own rule ("No Throttling" counts); the store lives above the view models.
bool isBuiltInPresetName(std::string_view name) {
    const auto& presets = NetworkConditions::presets();
    return std::any_of(presets.begin(), presets.end(), [&](const NetworkPreset& preset) {
        return equalsIgnoringCase(preset.name, name);
    });
}

} // namespace

SheetTexts sheetTexts(const NetworkConditions& c) {
    auto bandwidth = [](std::optional<double> kbps) {
        return kbps ? fieldNumberText(*kbps) : std::string();
    };
    return {bandwidth(c.downloadKbps), bandwidth(c.uploadKbps), fieldNumberText(c.latencyMs),
            fieldNumberText(c.jitterMs), fieldNumberText(c.lossPercent)};
}

SheetState sheetState(const SheetTexts& texts, bool saveChecked, std::string_view name,
                      const std::vector<NetworkPreset>& saved) {
    SheetState state;
    state.applyTitle = saveChecked ? "Save & Apply" : "Apply";

    // Every field is read, so each shows its own colour even after an earlier one failed.
    std::array<std::optional<double>, sheetFieldCount> values;
    bool valid = true;
    for (std::size_t i = 0; i < sheetFieldCount; ++i) {
        if (trimmedSpacesAndTabs(texts[i]).empty()) {
            state.fieldValid[i] = true;
            continue;
        }
        const double maximum = i == static_cast<std::size_t>(SheetField::loss)
                                   ? 100
                                   : std::numeric_limits<double>::max();
        const FieldNumber number = parseFieldNumber(texts[i]);
        state.fieldValid[i] = number.isNumber() && number.value >= 0 && number.value <= maximum;
        if (state.fieldValid[i])
            values[i] = number.value;
        valid = valid && state.fieldValid[i];
    }

    if (!valid) {
        state.message = "Enter numbers of 0 or more; loss can't be over 100%.";
        return state;
    }
    NetworkConditions conditions;
    conditions.downloadKbps = values[0];
    conditions.uploadKbps = values[1];
    conditions.latencyMs = values[2].value_or(0);
    conditions.jitterMs = values[3].value_or(0);
    conditions.lossPercent = values[4].value_or(0);
    state.conditions = conditions;

    if (saveChecked) {
        const std::string_view trimmed = trimming(name, isWhiteSpace);
        if (trimmed.empty()) {
            state.message = "Name the preset to save it.";
        } else if (isBuiltInPresetName(trimmed)) {
            state.message = "\xE2\x80\x9C" + std::string(trimmed) +
                            "\xE2\x80\x9D is a built-in preset. Choose another name.";
        } else {
            for (const NetworkPreset& preset : saved) {
                if (equalsIgnoringCase(preset.name, trimmed)) {
                    state.message = "This replaces your saved \xE2\x80\x9C" + std::string(trimmed) +
                                    "\xE2\x80\x9D preset.";
                    state.messageIsNote = true;
                    state.applyEnabled = true;
                    return state;
                }
            }
        }
    }
    state.applyEnabled = state.message.empty();
    return state;
}

} // namespace tardigon
