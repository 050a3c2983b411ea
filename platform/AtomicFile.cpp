#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tardigon {

namespace {

bool writeAll(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path,
                                               std::string_view text, mode_t mode) {
    const std::filesystem::path directory = path.parent_path();
    // Appended piece by piece: GCC 12 at -O3 warns wrongly about "." + name.
    std::string name(1, '.');
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temporary = (directory / name).string();
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return std::string(std::strerror(errno));
    bool written = fchmod(fd, mode) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    std::string why = written ? std::string() : std::strerror(errno);
    if (close(fd) != 0 && written) {
        written = false;
        why = std::strerror(errno);
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        why = std::strerror(errno);
    }
    if (!written) {
        unlink(temporary.c_str());
        return why;
    }
    // The rename itself must reach the disk for the new file to survive a power cut.
    if (int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return std::nullopt;
}

} // namespace tardigon
