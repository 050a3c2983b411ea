#include "core/store/PresetStore.h"

#include <algorithm>

#include "core/store/StoreLog.h"
#include "model/Unicode.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace tardigon {

PresetStore& PresetStore::shared() {
    static PresetStore store(Defaults::standard());
    return store;
}

PresetStore::PresetStore(std::shared_ptr<Defaults> defaults) : defaults_(std::move(defaults)) {
    saved = load();
}

std::vector<NetworkPreset> PresetStore::load() const {
    auto data = defaults_->data(savedPresetsKey);
    if (!data)
        return {};
    try {
        return decodeText<std::vector<NetworkPreset>>(
            std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const std::exception&) {
        // Left in place until the next save replaces it.
        return {};
    }
}

void PresetStore::reload() {
    auto list = load();
    if (list == saved)
        return;
    saved = std::move(list);
    NotificationCenter::defaultCenter().post(std::string(didChangeNotification), this);
}

bool PresetStore::save(Saved done) {
    bool queued = false;
    try {
        std::string text = encodeText(saved);
        Defaults::Changes changes;
        changes.emplace_back(std::string(savedPresetsKey), Bytes(text.begin(), text.end()));
        queued = defaults_->change(std::move(changes), [weak = std::weak_ptr<PresetStore*>(self_),
                                                        done](const auto& error) {
            MainQueue::async([weak, done, error] {
                if (error) {
                    storeLog().error("Saved presets not stored: " + *error);
                    if (auto self = weak.lock())
                        (*self)->reload();
                }
                if (done)
                    done(error);
            });
        });
    } catch (const std::exception& e) {
        storeLog().error(std::string("Saved presets not stored: ") + e.what());
    }
    NotificationCenter::defaultCenter().post(std::string(didChangeNotification), this);
    return queued;
}

void PresetStore::remove(const NetworkPreset& preset) {
    std::erase(saved, preset);
    save();
}

void PresetStore::addOrReplace(std::string_view typedName, const NetworkConditions& conditions) {
    NetworkPreset preset{std::string(trimming(typedName, isWhiteSpace)), conditions};
    auto existing = std::find_if(saved.begin(), saved.end(), [&](const NetworkPreset& p) {
        return equalsIgnoringCase(p.name, preset.name);
    });
    if (existing != saved.end())
        *existing = std::move(preset);
    else
        saved.push_back(std::move(preset));
    save();
}

bool PresetStore::isBuiltInName(std::string_view name) {
    for (const auto& preset : NetworkConditions::presets())
        if (equalsIgnoringCase(preset.name, name))
            return true;
    return false;
}

} // namespace tardigon
