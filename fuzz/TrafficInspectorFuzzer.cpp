#include <cstdlib>
#include <span>

#include "inspection/TrafficInspector.h"
#include "model/Unicode.h"

using namespace tardigon;

namespace {

void expectText(const std::string& text) {
    if (!isValidUTF8(text))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto offered = TrafficInspector::offeredProtocols(bytes);
    if (offered.value)
        for (const auto& name : *offered.value)
            expectText(name);
    auto hello = TrafficInspector::serverHello(bytes);
    if (hello.value)
        expectText(hello.value->version);
    if (auto line = TrafficInspector::httpRequest(bytes); line.value)
        expectText(*line.value);
    if (auto line = TrafficInspector::httpStatus(bytes); line.value)
        expectText(*line.value);
    if (auto message = TrafficInspector::dnsMessage(bytes)) {
        if (message->questionName)
            expectText(*message->questionName);
        for (const auto& answer : message->answers)
            expectText(answer);
    }
    return 0;
}
