#pragma once

// The conditions picker without widgets: which tiles it shows for a rule's conditions, their
// texts and speed capsules, and the grid they are laid out in.

#include "model/NetworkConditions.h"
#include "viewmodels/common/ViewGeometry.h"

#include <optional>
#include <string>
#include <vector>

namespace tardigon {

// The bandwidths a tile's speed capsule shows, in kbps; absent is unlimited.
struct TileSpeeds {
    std::optional<double> download;
    std::optional<double> upload;
    bool operator==(const TileSpeeds&) const = default;
};

struct PresetTile {
    enum class Action { noThrottling, airplaneMode, preset, custom };
    Action action = Action::preset;
    std::string title;
    std::string detail;
    std::optional<TileSpeeds> speeds;
    bool isWide = false;
    bool isPlaceholder = false;
    bool isSelected = false;
    std::string toolTip;
    NetworkConditions conditions;           // what clicking a preset tile chooses
    std::optional<NetworkPreset> deletable; // a saved preset the tile's menu can delete
};

struct PickerTiles {
    PresetTile wide;              // "No Throttling"
    std::vector<PresetTile> grid; // "Airplane Mode", the presets, then the custom tile
};
PickerTiles pickerTiles(const NetworkConditions& conditions, bool isAirplaneMode,
                        const std::vector<NetworkPreset>& saved);

// The tile of one preset: its name, its latency (and jitter) and loss as detail, its speeds.
PresetTile presetTile(const NetworkPreset& preset);
// What a screen reader says for a tile.
std::string tileAccessibleName(const PresetTile& tile);

// One part of a speed capsule: the arrows and the value after them.
struct CapsuleSegment {
    enum class Tone { unlimited, blocked, normal }; // secondary text, red, label colour
    std::string arrows;                             // "↓", "↑" or both
    std::string value;
    Tone tone = Tone::normal;
    bool operator==(const CapsuleSegment&) const = default;
};
std::vector<CapsuleSegment> capsuleSegments(const TileSpeeds& speeds);

// Grid metrics of the picker at width `width`.
int pickerColumns(double width);
Rect wideTileFrame(double width);
Rect headingFrame(double width);
Rect gridTileFrame(int index, double width);
double pickerHeight(double width, int tileCount);

// Where a tile's parts go inside bounds `width` × `height`. Without the checkmark the title of a
// grid tile may use the checkmark's room too, so long preset names are cut less often.
struct TileLayout {
    Rect checkmark;
    Rect title;
    Rect detail;
};
TileLayout tileLayout(double width, double height, bool isWide, bool hasSpeeds,
                      bool isSelected = true);

} // namespace tardigon
