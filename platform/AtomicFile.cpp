#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tardigon {

FileSystemCalls& FileSystemCalls::system() {
    static FileSystemCalls calls;
    return calls;
}

int FileSystemCalls::makeTemporary(std::string& pattern, int flags) {
    return mkostemp(pattern.data(), flags);
}
int FileSystemCalls::openFile(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t FileSystemCalls::write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}
int FileSystemCalls::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int FileSystemCalls::fsync(int fd) {
    return ::fsync(fd);
}
int FileSystemCalls::close(int fd) {
    return ::close(fd);
}
int FileSystemCalls::rename(const char* from, const char* to) {
    return std::rename(from, to);
}
int FileSystemCalls::unlink(const char* path) {
    return ::unlink(path);
}

namespace {

bool writeAll(FileSystemCalls& calls, int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = calls.write(fd, text.data() + done, text.size() - done);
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
                                               std::string_view text, mode_t mode,
                                               FileSystemCalls& calls) {
    const std::filesystem::path directory = path.parent_path();
    // Appended piece by piece: GCC 12 at -O3 warns wrongly about "." + name.
    std::string name(1, '.');
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temporary = (directory / name).string();
    int fd = calls.makeTemporary(temporary, O_CLOEXEC);
    if (fd < 0)
        return std::string(std::strerror(errno));
    bool written = calls.fchmod(fd, mode) == 0 && writeAll(calls, fd, text) && calls.fsync(fd) == 0;
    std::string why = written ? std::string() : std::strerror(errno);
    if (calls.close(fd) != 0 && written) {
        written = false;
        why = std::strerror(errno);
    }
    if (written && calls.rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        why = std::strerror(errno);
    }
    if (!written) {
        calls.unlink(temporary.c_str());
        return why;
    }
    // The rename itself must reach the disk for the new file to survive a power cut.
    int folder = calls.openFile(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (folder < 0)
        return "the folder cannot be opened to sync it: " + std::string(std::strerror(errno));
    bool synced = calls.fsync(folder) == 0;
    why = synced ? std::string() : std::strerror(errno);
    calls.close(folder);
    if (!synced)
        return "the folder could not be synced: " + why;
    return std::nullopt;
}

} // namespace tardigon
