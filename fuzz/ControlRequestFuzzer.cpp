// Input: bytes a client wrote to the daemon's control socket, one request per line. Every line
// is either no request, refused with an Error, or an object whose answer is one line of JSON
// repeating its "id"; a "manager" is read as a save would read it.

#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/ControlRequest.h"
#include "daemon/SavedProxyManager.h"

using namespace tardigon;

namespace {
void checkAnswer(const std::string& line, const Json& id) {
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        std::abort();
    Json answer = Json::parse(line); // throws, and so fails, when it is not JSON
    if (!answer.is_object() || answer.begin().key() != "id" || answer["id"] != id)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

        Json id = nullptr;
        Json reply = Json::object();
        try {
            auto request = parseControlRequest(line);
            if (!request)
                continue;
            if (auto it = request->find("id"); it != request->end())
                id = *it;
            if (auto it = request->find("manager"); it != request->end()) {
                SavedProxyManager manager;
                try {
                    fromJSON(*it, manager);
                    reply["manager"] = toJSON(manager);
                } catch (const DecodingError& e) {
                    reply["error"] = e.what();
                }
            } else {
                reply = *request; // an echo: every value a request carries must write back
            }
        } catch (const Error& e) {
            reply = Json::object();
            reply["error"] = e.what();
        }
        checkAnswer(controlAnswerLine(id, reply), id);
    }
    return 0;
}
