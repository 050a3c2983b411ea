// Input: a /config reply as JSON text. Each mock in it becomes the reply the stand-in responder
// sends; that reply must frame exactly one response whose head no mock value can split, with
// the probe's own Content-Length and X-Tardigon.

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ProbeConfig.h"
#include "StandInResponse.h"

using namespace tardigon;

namespace {
void checkResponse(const std::string& response, std::string_view label) {
    std::size_t headEnd = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos)
        std::abort();
    std::string_view head(response.data(), headEnd + 2);
    std::string_view body(response.data() + headEnd + 4, response.size() - headEnd - 4);
    std::size_t lengths = 0, labels = 0;
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
        std::size_t end = head.find("\r\n", at);
        std::string_view line = head.substr(at, end - at);
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
            line.find(": ") == std::string_view::npos || line.find(": ") == 0)
            std::abort();
        if (line == "Content-Length: " + std::to_string(body.size()))
            ++lengths;
        else if (line.rfind("Content-Length:", 0) == 0)
            std::abort();
        if (line == "X-Tardigon: " + std::string(label))
            ++labels;
        at = end + 2;
    }
    if (lengths != 1 || labels != 1)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto update = readConfigReply(200, text);
    if (!update)
        return 0;
    for (const auto& failure : update->failures) {
        checkResponse(mockResponse(failure.mock), "mock");
        int mocked = mockStatus(failure.mock);
        if (mocked < 100 || mocked > 999)
            std::abort();
        double value = failure.value;
        int status =
            std::isfinite(value) && value > -1e9 && value < 1e9 ? static_cast<int>(value) : 500;
        checkResponse(statusResponse(status), "endpoint-failure");
    }
    return 0;
}
