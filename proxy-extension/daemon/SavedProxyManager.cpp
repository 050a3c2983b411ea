#include "daemon/SavedProxyManager.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "model/Base64.h"

namespace tardigon {

Json toJSON(const SavedProxyManager& manager) {
    Json configuration = Json::object();
    for (const auto& [key, value] : manager.providerConfiguration) {
        if (const auto* bytes = std::get_if<Bytes>(&value)) {
            Json data = Json::object();
            data["data"] = base64Encode(*bytes);
            configuration[key] = std::move(data);
        } else {
            configuration[key] = std::get<std::string>(value);
        }
    }
    return ObjectWriter()
        .put("enabled", manager.enabled)
        .put("onDemandEnabled", manager.onDemandEnabled)
        .put("providerBundleIdentifier", manager.providerBundleIdentifier)
        .put("serverAddress", manager.serverAddress)
        .put("localizedDescription", manager.localizedDescription)
        .putJSON("providerConfiguration", std::move(configuration))
        .json();
}

void fromJSON(const Json& j, SavedProxyManager& manager) {
    ObjectReader r(j);
    manager.enabled = r.required<bool>("enabled");
    manager.onDemandEnabled = r.value<bool>("onDemandEnabled", false);
    manager.providerBundleIdentifier = r.required<std::string>("providerBundleIdentifier");
    manager.serverAddress = r.value<std::string>("serverAddress", "");
    manager.localizedDescription = r.value<std::string>("localizedDescription", "");
    manager.providerConfiguration.clear();
    if (const Json* configuration = r.find("providerConfiguration");
        configuration && !configuration->is_null()) {
        if (!configuration->is_object())
            throwTypeMismatch("an object", *configuration);
        for (const auto& [key, value] : configuration->items()) {
            if (value.is_string()) {
                manager.providerConfiguration[key] = value.get<std::string>();
            } else {
                auto text = ObjectReader(value).required<std::string>("data");
                auto bytes = base64Decode(text);
                if (!bytes)
                    throwDataCorrupted("Provider configuration \"" + key +
                                       "\" is not valid Base64.");
                manager.providerConfiguration[key] = std::move(*bytes);
            }
        }
    }
}

SavedProxyManagerStore::SavedProxyManagerStore(std::string stateDirectory, uid_t owner)
    : directory_(std::move(stateDirectory)), owner_(owner) {}

std::string SavedProxyManagerStore::filePath() const {
    return directory_ + "/proxy-manager-" + std::to_string(owner_) + ".json";
}

std::string SavedProxyManagerStore::unownedFilePath() const {
    return directory_ + "/proxy-manager.json";
}

std::optional<SavedProxyManager> SavedProxyManagerStore::load() const {
    std::ifstream in(filePath(), std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return std::nullopt;
        throw Error("Couldn't read " + filePath() + ": " + std::strerror(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    return decodeText<SavedProxyManager>(text.str());
}

void SavedProxyManagerStore::save(const SavedProxyManager& manager) const {
    std::string text = encodeText(manager) + "\n";
    std::string temporary = filePath() + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Error("Couldn't write " + temporary + ": " + std::strerror(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = errno;
            close(fd);
            unlink(temporary.c_str());
            throw Error("Couldn't write " + temporary + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // The new file must be whole on disk before it takes the old one's place.
    bool synced = fsync(fd) == 0;
    bool closed = close(fd) == 0;
    if (!synced || !closed || rename(temporary.c_str(), filePath().c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        throw Error("Couldn't save " + filePath() + ": " + std::strerror(error));
    }
}

} // namespace tardigon
