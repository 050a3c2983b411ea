#include <cstdlib>
#include <span>
#include <string>

#include "inspection/ServerNameSniffer.h"

using namespace tardigon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto result = ServerNameSniffer::serverName(bytes);
    if (result.kind == ServerNameSniffer::Result::Kind::name && result.name.empty())
        std::abort();
    // Nothing past the cap is looked at.
    if (size > ServerNameSniffer::maximumLength &&
        !(ServerNameSniffer::serverName(bytes.first(ServerNameSniffer::maximumLength)) == result))
        std::abort();
    ServerNameSniffer::isIPAddress(
        std::string(bytes.begin(), bytes.begin() + std::min<std::size_t>(size, 64)));
    return 0;
}
