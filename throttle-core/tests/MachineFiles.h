#pragma once

// Files that the machine already has (JSON documents of installed packages and the like), so
// that readers are tried on inputs nobody on the project wrote.

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tardigon::test_support {

// Regular files below `roots` with the given extension and smaller than `maximumSize`, sorted.
inline std::vector<std::filesystem::path> machineFiles(std::initializer_list<const char*> roots,
                                                       const std::string& extension,
                                                       std::uintmax_t maximumSize) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const char* root : roots) {
        std::error_code error;
        for (fs::recursive_directory_iterator
                 it(root, fs::directory_options::skip_permission_denied, error),
             end;
             it != end; it.increment(error)) {
            if (error)
                break;
            if (it->is_regular_file(error) && it->path().extension() == extension &&
                it->file_size(error) < maximumSize)
                files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A fresh, empty directory for one test process.
inline std::filesystem::path freshTemporaryDirectory(const std::string& prefix) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

} // namespace tardigon::test_support
