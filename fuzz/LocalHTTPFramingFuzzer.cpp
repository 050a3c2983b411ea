// Input: one byte choosing the size of the reads, then the bytes of a connection. Reading them
// piece by piece must frame the same request as reading them at once, and refusing or answering
// it must never throw.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/http/RequestFramer.h"

using namespace tardigon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::size_t step = data[0] % 16 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    RequestFramer framer;
    auto outcome = RequestFramer::Outcome::incomplete;
    for (std::size_t at = 0; at < bytes.size() && outcome == RequestFramer::Outcome::incomplete;
         at += step)
        outcome = framer.append(bytes.substr(at, step));

    auto whole = RequestFramer::parseRequest(bytes);
    if ((outcome == RequestFramer::Outcome::complete) != whole.has_value())
        std::abort();
    if (!whole)
        return 0;
    if (!(framer.request() == *whole))
        std::abort();

    // Worded as the automation server words them, so the method list is checked too.
    RequestRefusals refusals;
    refusals.methods = {"GET", "POST"};
    refusals.methodNotAllowed = Json{{"ok", false}, {"error", "method"}};
    refusals.forbidden = Json{{"ok", false}, {"error", "forbidden"}};
    refusals.badRequest = Json{{"ok", false}, {"error", "unreadable"}};
    auto refusal = requestRefusal(*whole, 47301, refusals);
    LocalHTTPResponse response = refusal ? *refusal : LocalHTTPResponse{200, Json::object()};
    if (!refusal) {
        response.json["method"] = whole->method;
        response.json["target"] = whole->target;
        response.json["body"] = whole->body; // any bytes: invalid UTF-8 is replaced when written
        for (const auto& [name, value] : whole->headers)
            response.json["headers"][name] = value;
    }
    std::string reply = responseBytes(response);
    auto headEnd = reply.find("\r\n\r\n");
    auto length = reply.find("Content-Length: ");
    if (headEnd == std::string::npos || length == std::string::npos)
        std::abort();
    std::size_t declared = std::strtoull(reply.c_str() + length + 16, nullptr, 10);
    if (declared != reply.size() - headEnd - 4)
        std::abort();
    return 0;
}
