#include "viewmodels/editor/ConditionsPickerModel.h"

#include "viewmodels/common/Formatters.h"

#include <algorithm>
#include <cmath>

namespace tardigon {

namespace {

std::optional<NetworkPreset> matchedPreset(const NetworkConditions& conditions,
                                           const std::vector<NetworkPreset>& saved) {
    for (const auto* list : {&NetworkConditions::presets(), &saved}) {
        for (const NetworkPreset& preset : *list) {
            if (preset.conditions == conditions)
                return preset;
        }
    }
    return std::nullopt;
}

std::string segmentValue(std::optional<double> kbps, CapsuleSegment::Tone& tone) {
    if (!kbps) {
        tone = CapsuleSegment::Tone::unlimited;
        return "Unlimited";
    }
    if (*kbps == 0) {
        tone = CapsuleSegment::Tone::blocked;
        return "Blocked";
    }
    tone = CapsuleSegment::Tone::normal;
    return bandwidthText(kbps);
}

} // namespace

PresetTile presetTile(const NetworkPreset& preset) {
    const NetworkConditions& c = preset.conditions;
    const std::string latency = numberText(roundedHalfAway(c.latencyMs));
    std::string detail =
        c.jitterMs > 0 ? latency + " \xC2\xB1" + numberText(roundedHalfAway(c.jitterMs)) + " ms"
                       : latency + " ms latency";
    if (c.lossPercent > 0)
        detail += " \xC2\xB7 " + numberText(c.lossPercent) + "% loss";
    PresetTile tile;
    tile.action = PresetTile::Action::preset;
    tile.title = preset.name;
    tile.detail = std::move(detail);
    tile.speeds = TileSpeeds{c.downloadKbps, c.uploadKbps};
    tile.conditions = c;
    return tile;
}

PickerTiles pickerTiles(const NetworkConditions& conditions, bool isAirplaneMode,
                        const std::vector<NetworkPreset>& saved) {
    const NetworkConditions unrestricted = NetworkConditions::unrestricted();
    const std::optional<NetworkPreset> matched =
        isAirplaneMode ? std::nullopt : matchedPreset(conditions, saved);

    PickerTiles tiles;
    tiles.wide.action = PresetTile::Action::noThrottling;
    tiles.wide.title = "No Throttling";
    tiles.wide.detail = "The speed isn't changed. Failures you choose still apply.";
    tiles.wide.isWide = true;
    tiles.wide.isSelected = !isAirplaneMode && conditions == unrestricted;

    PresetTile airplane;
    airplane.action = PresetTile::Action::airplaneMode;
    airplane.title = "Airplane Mode";
    airplane.detail = "No connections\nRequests fail at once";
    airplane.isSelected = isAirplaneMode;
    tiles.grid.push_back(std::move(airplane));

    for (const auto* list : {&NetworkConditions::presets(), &saved}) {
        for (const NetworkPreset& preset : *list) {
            if (preset.conditions == unrestricted)
                continue;
            PresetTile tile = presetTile(preset);
            tile.isSelected = matched && *matched == preset;
            if (std::find(saved.begin(), saved.end(), preset) != saved.end())
                tile.deletable = preset;
            tiles.grid.push_back(std::move(tile));
        }
    }

    if (!matched && !isAirplaneMode && conditions != unrestricted) {
        PresetTile custom = presetTile({"Custom", conditions});
        custom.action = PresetTile::Action::custom;
        custom.isSelected = true;
        custom.toolTip = "Edit these values, or save them as a preset.";
        tiles.grid.push_back(std::move(custom));
    } else {
        PresetTile placeholder;
        placeholder.action = PresetTile::Action::custom;
        placeholder.title = "Custom\xE2\x80\xA6";
        placeholder.detail = "Your own values\nSave them as a preset";
        placeholder.isPlaceholder = true;
        tiles.grid.push_back(std::move(placeholder));
    }
    return tiles;
}

std::string tileAccessibleName(const PresetTile& tile) {
    if (!tile.speeds)
        return tile.title;
    return tile.title + ", down " + bandwidthText(tile.speeds->download) + ", up " +
           bandwidthText(tile.speeds->upload) + ", " + tile.detail;
}

std::vector<CapsuleSegment> capsuleSegments(const TileSpeeds& speeds) {
    const bool bothUnlimited = !speeds.download && !speeds.upload;
    const bool bothBlocked =
        speeds.download && speeds.upload && *speeds.download == 0 && *speeds.upload == 0;
    std::vector<CapsuleSegment> segments;
    if (bothUnlimited || bothBlocked) {
        CapsuleSegment both{"\xE2\x86\x93\xE2\x86\x91", {}, {}};
        both.value = segmentValue(speeds.download, both.tone);
        segments.push_back(std::move(both));
        return segments;
    }
    CapsuleSegment down{"\xE2\x86\x93", {}, {}};
    down.value = segmentValue(speeds.download, down.tone);
    CapsuleSegment up{"\xE2\x86\x91", {}, {}};
    up.value = segmentValue(speeds.upload, up.tone);
    segments.push_back(std::move(down));
    segments.push_back(std::move(up));
    return segments;
}

int pickerColumns(double width) {
    const double columns = std::floor((width + 10) / 160);
    if (!(columns >= 1))
        return 1;
    return static_cast<int>(std::min(columns, 4.0));
}

Rect wideTileFrame(double width) {
    return {0, 0, width, 52};
}

Rect headingFrame(double width) {
    return {2, 68, width, 14};
}

Rect gridTileFrame(int index, double width) {
    const int columns = pickerColumns(width);
    const double tileWidth = std::floor((width - (columns - 1) * 10) / columns);
    const int column = index % columns;
    const int row = index / columns;
    return {column * (tileWidth + 10), 92.0 + row * 88, tileWidth, 78};
}

double pickerHeight(double width, int tileCount) {
    const int columns = pickerColumns(width);
    const int rows = (std::max(tileCount, 0) + columns - 1) / columns;
    return 92 + rows * 78 + (rows > 0 ? (rows - 1) * 10 : 0);
}

TileLayout tileLayout(double width, double height, bool isWide, bool hasSpeeds, bool isSelected) {
    TileLayout layout;
    if (isWide) {
        layout.checkmark = {width - 24, (height - 14) / 2, 14, 14};
        layout.title = {10, 9, layout.checkmark.x - 18, 17};
        layout.detail = {10, 27, layout.checkmark.x - 18, 15};
        return layout;
    }
    layout.checkmark = {width - 24, 11, 14, 14};
    layout.title = {10, 9, isSelected ? layout.checkmark.x - 14 : width - 20, 17};
    layout.detail = hasSpeeds ? Rect{10, 55, width - 20, 15} : Rect{10, 30, width - 20, 30};
    return layout;
}

} // namespace tardigon
