#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "model/NetworkConditions.h"
#include "platform/Defaults.h"

namespace tardigon {

// The network conditions the user saved under a name, beside the built-in presets. Main thread
// only.
class PresetStore {
public:
    static constexpr std::string_view savedPresetsKey = "SavedPresets";
    static constexpr std::string_view didChangeNotification = "PresetStoreDidChange";

    // The one store, on the standard user defaults, created on first use.
    static PresetStore& shared();

    // Loads `saved`; a missing or unreadable list gives none.
    explicit PresetStore(std::shared_ptr<Defaults> defaults);

    const std::shared_ptr<Defaults>& defaults() const { return defaults_; }

    // In the order added; a replaced preset keeps its place. Callers change it, then save().
    std::vector<NetworkPreset> saved;

    // Writes `saved` and posts "PresetStoreDidChange". False when the list could not be
    // written; the notification is posted all the same.
    bool save();
    // Removes every saved preset equal to `preset` (name and conditions), then saves.
    void remove(const NetworkPreset& preset);
    // What the custom-conditions sheet does with a name typed by the user: trims white space
    // from both ends; the first saved preset with that name, ignoring letter case, is replaced in
    // place, else the preset is appended; then saves.
    void addOrReplace(std::string_view typedName, const NetworkConditions& conditions);
    // Whether the name is a built-in preset's, ignoring letter case, untrimmed.
    static bool isBuiltInName(std::string_view name);

private:
    std::shared_ptr<Defaults> defaults_;
};

} // namespace tardigon
