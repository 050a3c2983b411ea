#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "model/Bytes.h"
#include "model/Coding.h"

namespace tardigon {

// The proxy configuration the application saved with the daemon. A provider-configuration
// value is either bytes, written {"data":"<base64>"}, or text, written as a plain JSON string,
// so that "bytes, not text" survives the trip through JSON.
struct SavedProxyManager {
    using ConfigurationValue = std::variant<std::string, Bytes>;

    bool enabled = false;
    bool onDemandEnabled = false;
    std::string providerBundleIdentifier;
    std::string serverAddress;
    std::string localizedDescription;
    std::map<std::string, ConfigurationValue> providerConfiguration;

    bool operator==(const SavedProxyManager&) const = default;
};

Json toJSON(const SavedProxyManager& manager);
void fromJSON(const Json& j, SavedProxyManager& manager);

// Keeps the saved manager in one file of the state directory, replaced atomically.
class SavedProxyManagerStore {
public:
    explicit SavedProxyManagerStore(std::string stateDirectory);

    // None when nothing was saved; an error when the file cannot be read or decoded.
    std::optional<SavedProxyManager> load() const;
    void save(const SavedProxyManager& manager) const; // throws Error
    std::string filePath() const;

private:
    std::string directory_;
};

} // namespace tardigon
