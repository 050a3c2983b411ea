#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tardigon {

// The system calls a file replacement makes. Tests substitute a recorder to check the order in
// which the data, the syncs and the rename reach the disk.
class FileSystemCalls {
public:
    virtual ~FileSystemCalls() = default;
    static FileSystemCalls& system();

    // mkostemp: `pattern` ends in XXXXXX and is filled in.
    virtual int makeTemporary(std::string& pattern, int flags);
    virtual int openFile(const char* path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fchmod(int fd, mode_t mode);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
};

// Replaces `path` with `text` so that a reader or a power cut sees the old file or the new one,
// never a part: a temporary file beside it, written and synced with `mode`, then renamed over it,
// and the folder synced. The folder must exist. Returns why it failed, or nothing.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path,
                                               std::string_view text, mode_t mode,
                                               FileSystemCalls& calls = FileSystemCalls::system());

} // namespace tardigon
