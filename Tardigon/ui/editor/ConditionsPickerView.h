#pragma once

// The grid of tiles in which a rule's network conditions are chosen: "No Throttling" on top,
// then "Airplane Mode", the built-in and saved presets, and a tile for custom values that opens
// the custom conditions sheet. It reports choices; the owner changes the rule and shows it again.

#include "model/NetworkConditions.h"
#include "platform/NotificationCenter.h"
#include "ui/common/FlippedView.h"

#include <functional>
#include <vector>

namespace tardigon {

class ConditionsSheet;
class ElidedLabel;
class PresetStore;
class PresetTileView;

class ConditionsPickerView : public FlippedView {
    Q_OBJECT
public:
    // Shows the presets of `presets` and follows its changes.
    explicit ConditionsPickerView(PresetStore& presets, QWidget* parent = nullptr);
    ~ConditionsPickerView() override;

    // The conditions the user chose (after the tiles were rebuilt for them).
    std::function<void(const NetworkConditions&)> onChange;
    // The user clicked "Airplane Mode"; the picker itself stays as it was.
    std::function<void()> onAirplaneMode;
    // The custom conditions sheet closed (applied or cancelled): the owner puts the keyboard
    // focus back where the user came from.
    std::function<void()> onSheetClosed;

    // What the owner shows; set them, then call rebuildTiles().
    NetworkConditions conditions;
    bool isAirplaneMode = false;

    void rebuildTiles();
    double heightForWidth(double width) const;
    // Removes every saved preset equal to `preset` from the store, without asking.
    void deletePreset(const NetworkPreset& preset);

    PresetTileView* fullSpeedTile() const { return fullSpeedTile_; }
    const std::vector<PresetTileView*>& tiles() const { return tiles_; }
    // The tile the keyboard starts on: the selected one, else "No Throttling".
    PresetTileView* focusTile() const;
    ElidedLabel* headingLabel() const { return headingLabel_; }
    // The custom conditions sheet that is open, if any (one for the whole application).
    static ConditionsSheet* openSheet();

protected:
    void layoutSubviews() override;

private:
    void clicked(const PresetTileView* tile);
    // Moves the keyboard focus from `from` to the nearest tile in the arrow key's direction.
    void moveFocus(const PresetTileView* from, int key);
    std::vector<PresetTileView*> allTiles() const;
    void openCustomSheet();

    PresetStore& presets_;
    NotificationObserverToken observer_;
    PresetTileView* fullSpeedTile_ = nullptr;
    std::vector<PresetTileView*> tiles_;
    ElidedLabel* headingLabel_;
};

} // namespace tardigon
