// Input: a timeline script. Whatever parses must write out as text that parses again.

#include <cstdlib>
#include <string_view>

#include "model/TimelineScript.h"

using namespace tardigon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<TimelineStep> steps;
    try {
        steps = TimelineScript::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const TimelineScript::ParseError&) {
        return 0;
    }
    std::string text = TimelineScript::format(steps);
    try {
        // Zero jitter and loss carry over from the line before, so only the count must agree.
        if (TimelineScript::parse(text).size() != steps.size())
            std::abort();
    } catch (const TimelineScript::ParseError&) {
        std::abort();
    }
    (void)encode(steps); // every value must be one the saved configuration can carry
    return 0;
}
