#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tardigon {

// Runs a command without a shell and collects what it prints. Both pipes are drained together,
// so a child that fills one of them never blocks; a child that outlives the time limit is killed.
struct ProcessResult {
    int exitStatus = -1; // the exit code, or -1 when it did not exit normally or could not start
    bool timedOut = false;
    std::string standardOutput;
    std::string standardError;
    bool succeeded() const { return exitStatus == 0 && !timedOut; }
};

class ProcessRunner {
public:
    static ProcessResult run(const std::vector<std::string>& arguments,
                             const std::string& standardInput = {},
                             std::chrono::milliseconds timeLimit = std::chrono::seconds(10));
};

} // namespace tardigon
