#pragma once

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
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

// Keeps the manager saved for one user in a file of the state directory named after that user,
// replaced atomically, so a daemon serving another user never finds it. The file an older daemon
// kept for whichever user it served (unownedFilePath) is never read: nothing says whose it is.
// No link is followed, at the folder's name or the files', and a folder that users other than
// root can change is neither read nor written: loads and saves fail with the reason.
class SavedProxyManagerStore {
public:
    SavedProxyManagerStore(std::string stateDirectory, uid_t owner);

    // None when nothing was saved; an error when the file cannot be read or decoded.
    std::optional<SavedProxyManager> load() const;
    void save(const SavedProxyManager& manager) const; // throws Error
    std::string filePath() const;
    std::string unownedFilePath() const;

private:
    std::string fileName() const;
    int openDirectory() const; // throws Error

    std::string directory_;
    uid_t owner_;
};

} // namespace tardigon
