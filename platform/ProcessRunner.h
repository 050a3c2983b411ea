#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

// Runs a command without a shell and collects what it prints. Both pipes are drained together,
// so a child that fills one of them never blocks; a child that outlives the time limit is killed
// together with the processes it started (it runs in a process group of its own).
struct ProcessResult {
    int exitStatus = -1;          // the exit code, or -1 when it did not exit normally
    int terminatingSignal = 0;    // the signal that ended the child, 0 when it exited
    int startError = 0;           // errno when the child could not be started at all, else 0
    bool timedOut = false;        // killed for outliving its time limit
    bool outputTruncated = false; // a stream printed more than the cap; the rest was drained away
    std::string standardOutput;
    std::string standardError;

    bool started() const { return startError == 0; }
    bool succeeded() const { return started() && exitStatus == 0 && !timedOut; }
};

struct ProcessOptions {
    std::string standardInput; // written to the child, then its input is closed
    // Added to this process's environment for the child; a name given here replaces the
    // inherited variable. Empty: the child inherits the environment untouched.
    std::map<std::string, std::string> environment;
    std::chrono::milliseconds timeLimit = std::chrono::seconds(10);
    // Most bytes kept of each stream; what follows is read and dropped so the child never stalls.
    std::size_t outputLimit = std::size_t{64} << 20;
};

class ProcessRunner {
public:
    // arguments[0] is the program: a path when it holds a "/", else looked up on PATH.
    static ProcessResult run(const std::vector<std::string>& arguments,
                             const ProcessOptions& options);
    static ProcessResult run(const std::vector<std::string>& arguments,
                             const std::string& standardInput = {},
                             std::chrono::milliseconds timeLimit = std::chrono::seconds(10));

    // The executable file that `name` stands for: itself when it holds a "/", else the first
    // executable regular file of that name in the directories of `searchPath` (this process's
    // PATH when none is given; empty entries mean the current directory, as the shell reads it).
    static std::optional<std::string>
    findExecutable(std::string_view name,
                   std::optional<std::string_view> searchPath = std::nullopt);
};

} // namespace tardigon
