#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/Error.h"
#include "model/ThrottleProfile.h"

namespace tardigon {

// The line-based text form of a timeline's steps, one line per step:
//     10s ramp down=780 up=330 latency=200 jitter=20 loss=1.5
// Keys a line leaves out keep the value of the line before.
class TimelineScript {
public:
    TimelineScript() = delete;

    // The first fault of a script; what() reads "Line N: message".
    class ParseError : public Error {
    public:
        ParseError(int line, std::string message);
        int line;
        std::string message;
        friend bool operator==(const ParseError& a, const ParseError& b) {
            return a.line == b.line && a.message == b.message;
        }
    };

    static std::vector<TimelineStep> parse(std::string_view text);
    static std::string format(const std::vector<TimelineStep>& steps);
};

} // namespace tardigon
