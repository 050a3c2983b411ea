#include "daemon/SavedProxyManager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

std::string SavedProxyManagerStore::fileName() const {
    return "proxy-manager-" + std::to_string(owner_) + ".json";
}

std::string SavedProxyManagerStore::filePath() const {
    return directory_ + "/" + fileName();
}

std::string SavedProxyManagerStore::unownedFilePath() const {
    return directory_ + "/proxy-manager.json";
}

namespace {
// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// A save writes what one control request carried, and a request is at most 16 MiB; four times
// that leaves room for whatever the encoding adds, while a file far larger (or one that never
// ends) is no configuration of ours and would only hold up the start and take memory.
constexpr off_t maximumFileSize = off_t{64} << 20;

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode & 07777));
    return text;
}
} // namespace

// The folder, opened without following a link at its own name, and only while nobody but root
// (or the daemon's own user, where it runs as another in tests) can change what is in it:
// whoever can would choose what a daemon of root reads and where it writes.
int SavedProxyManagerStore::openDirectory() const {
    int fd = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            throw Error("Not using the state folder " + directory_ +
                        ": it is a link or not a folder.");
        throw Error("Couldn't open the state folder " + directory_ + ": " + std::strerror(errno));
    }
    struct stat folder {};
    if (fstat(fd, &folder) != 0) {
        int error = errno;
        close(fd);
        throw Error("Couldn't open the state folder " + directory_ + ": " + std::strerror(error));
    }
    if ((folder.st_uid != 0 && folder.st_uid != geteuid()) || (folder.st_mode & 022) != 0) {
        close(fd);
        throw Error("Not using the state folder " + directory_ +
                    ": users other than root can change it (owner uid " +
                    std::to_string(folder.st_uid) + ", mode " + octal(folder.st_mode) +
                    "); nothing is read from it or saved in it.");
    }
    return fd;
}

std::optional<SavedProxyManager> SavedProxyManagerStore::load() const {
    Descriptor directory(openDirectory());
    // A link at the name would hand out whatever file it points to, another user's included.
    // Without blocking: opening a FIFO for reading would wait for a writer, and the start with it.
    Descriptor file(
        openat(directory.fd, fileName().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            throw Error("Not reading " + filePath() + ": it is a link.");
        throw Error("Couldn't read " + filePath() + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0)
        throw Error("Couldn't read " + filePath() + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw Error("Not reading " + filePath() + ": it is not a regular file.");
    if (status.st_size > maximumFileSize)
        throw Error("Not reading " + filePath() + ": it holds " + std::to_string(status.st_size) +
                    " bytes, more than a saved configuration ever does (" +
                    std::to_string(maximumFileSize) + ").");
    std::string text;
    char buffer[8192];
    for (;;) {
        // A file that grows while it is read stops at the bound all the same.
        if (text.size() > static_cast<std::size_t>(maximumFileSize))
            throw Error("Not reading " + filePath() + ": it grew past " +
                        std::to_string(maximumFileSize) + " bytes while it was read.");
        ssize_t n = read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error("Couldn't read " + filePath() + ": " + std::strerror(errno));
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return decodeText<SavedProxyManager>(text);
}

void SavedProxyManagerStore::save(const SavedProxyManager& manager) const {
    std::string text = encodeText(manager) + "\n";
    Descriptor directory(openDirectory());
    std::string name = fileName();
    std::string temporaryName = name + ".tmp";
    std::string temporary = filePath() + ".tmp";
    // Whatever holds the temporary name (a file a crashed save left, a link) goes first, and the
    // file is made new: a write never goes through a link into a file elsewhere.
    unlinkat(directory.fd, temporaryName.c_str(), 0);
    int fd = openat(directory.fd, temporaryName.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
            unlinkat(directory.fd, temporaryName.c_str(), 0);
            throw Error("Couldn't write " + temporary + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    // The new file must be whole on disk before it takes the old one's place. The rename
    // replaces a link at the name rather than writing where it points.
    bool synced = fsync(fd) == 0;
    bool closed = close(fd) == 0;
    if (!synced || !closed ||
        renameat(directory.fd, temporaryName.c_str(), directory.fd, name.c_str()) != 0) {
        int error = errno;
        unlinkat(directory.fd, temporaryName.c_str(), 0);
        throw Error("Couldn't save " + filePath() + ": " + std::strerror(error));
    }
}

} // namespace tardigon
