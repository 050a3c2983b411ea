#pragma once

// The custom conditions sheet without widgets: the field texts for given conditions, and what
// the typed texts mean for the fields' colours, the message and the Apply button.

#include "model/NetworkConditions.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

// Download, Upload, Latency, Jitter, Loss.
enum class SheetField { download, upload, latency, jitter, loss };
inline constexpr std::size_t sheetFieldCount = 5;
using SheetTexts = std::array<std::string, sheetFieldCount>;

// Empty text for an unlimited bandwidth, numberText of every other value.
SheetTexts sheetTexts(const NetworkConditions& conditions);

struct SheetState {
    std::array<bool, sheetFieldCount> fieldValid{}; // false: shown red
    std::optional<NetworkConditions> conditions;    // set when every field is valid
    std::string applyTitle;                         // "Apply" or "Save & Apply"
    std::string message;                            // empty when there is nothing to say
    bool messageIsNote = false;                     // grey note instead of a red problem
    bool applyEnabled = false;
};

SheetState sheetState(const SheetTexts& texts, bool saveChecked, std::string_view name,
                      const std::vector<NetworkPreset>& saved);

} // namespace tardigon
