// Input: the bytes a probe server sent back to the probe for GET /config. The framing reader
// either waits, fails, or gives a body within the limit; the configuration reader either refuses
// the body or gives failures whose mocks are no deeper than a copy can take.

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "ProbeConfig.h"
#include "ReportHTTP.h"

using namespace tardigon;

namespace {
int depthOf(const nlohmann::json& value) {
    // Iterative: the point is that nothing of the reply may recurse deeply.
    int deepest = 0;
    std::vector<std::pair<const nlohmann::json*, int>> stack{{&value, 1}};
    while (!stack.empty()) {
        auto [item, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        if (item->is_structured())
            for (const auto& child : *item)
                stack.emplace_back(&child, depth + 1);
    }
    return deepest;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t limit = 1 << 20;
    for (bool closed : {false, true}) {
        auto progress = readReportReply(bytes, closed, limit);
        if (progress.state == ReplyProgress::State::done &&
            (progress.reply.body.size() > limit || progress.reply.status < 0 ||
             progress.reply.status > 999))
            std::abort();
    }
    if (auto update = readConfigReply(200, bytes))
        for (const auto& failure : update->failures)
            if (depthOf(failure.mock) > 512)
                std::abort();
    return 0;
}
