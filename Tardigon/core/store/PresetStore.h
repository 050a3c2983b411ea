#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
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

    // Runs on the main queue once the list is on disk (none) or could not be saved (why).
    using Saved = std::function<void(const std::optional<std::string>& error)>;

    // Queues `saved` for writing (off the main thread) and posts "PresetStoreDidChange". False
    // when the list could not be encoded; the notification is posted all the same. A write that
    // fails is taken back: the list is reloaded from the user defaults and `done` says why.
    bool save(Saved done = {});
    // Reads the list again from the user defaults; posts the notification when it differs.
    void reload();
    // Removes every saved preset equal to `preset` (name and conditions), then saves.
    void remove(const NetworkPreset& preset);
    // What the custom-conditions sheet does with a name typed by the user: trims white space
    // from both ends; the first saved preset with that name, ignoring letter case, is replaced in
    // place, else the preset is appended; then saves.
    void addOrReplace(std::string_view typedName, const NetworkConditions& conditions);
    // Whether the name is a built-in preset's, ignoring letter case, untrimmed.
    static bool isBuiltInName(std::string_view name);

private:
    std::vector<NetworkPreset> load() const;

    std::shared_ptr<Defaults> defaults_;
    std::shared_ptr<PresetStore*> self_ = std::make_shared<PresetStore*>(this);
};

} // namespace tardigon
