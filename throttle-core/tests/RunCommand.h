#pragma once

// Runs outside tools (python3 and the like) from tests, so that values can be checked against
// an implementation nobody on the project wrote.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace tardigon::test_support {

// Standard output of a shell command; throws when it cannot start or exits non-zero.
inline std::string runCommand(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot start: " + command);
    std::string out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
    return out;
}

// Standard output of a Python 3 script.
inline std::string runPython(const std::string& script) {
    char path[] = "/tmp/tardigon-test-XXXXXX.py";
    int fd = mkstemps(path, 3);
    if (fd < 0)
        throw std::runtime_error("cannot create a script file");
    close(fd);
    std::ofstream(path) << script;
    try {
        std::string out = runCommand(std::string("python3 ") + path);
        unlink(path);
        return out;
    } catch (...) {
        unlink(path);
        throw;
    }
}

} // namespace tardigon::test_support
