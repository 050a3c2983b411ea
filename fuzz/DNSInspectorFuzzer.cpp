// Input: a series of datagrams, each a direction byte (bit 0 set: from the server; the other
// bits: milliseconds since the previous one), a two-byte length and the datagram.

#include <algorithm>
#include <cstdlib>
#include <set>
#include <span>

#include "inspection/DNSInspector.h"

using namespace tardigon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DNSInspector inspector;
    ConnectionDetails details;
    double now = 0;
    double slowest = 0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        std::uint8_t head = data[at];
        std::size_t length =
            std::min<std::size_t>(data[at + 1] * 256u + data[at + 2], size - at - 3);
        std::span<const std::uint8_t> datagram(data + at + 3, length);
        at += 3 + length;
        now += (head >> 1) / 1000.0;
        if (head & 1)
            inspector.sawResponse(datagram, now, details);
        else
            inspector.sawQuery(datagram, now, details);
        if (details.dns) {
            double time = details.dns->responseTime.value_or(0);
            if (time < slowest)
                std::abort(); // the response time never decreases
            slowest = time;
            const auto& answers = details.dns->answers;
            if (std::set(answers.begin(), answers.end()).size() != answers.size())
                std::abort(); // an answer is never repeated
        }
        if (inspector.pending.size() > 65536)
            std::abort();
    }
    return 0;
}
