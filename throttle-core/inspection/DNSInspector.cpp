#include "inspection/DNSInspector.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "inspection/TrafficInspector.h"

namespace tardigon {

void DNSInspector::sawQuery(std::span<const std::uint8_t> datagram, double at,
                            ConnectionDetails& details) {
    auto message = TrafficInspector::dnsMessage(datagram);
    if (!message || message->isResponse || !message->questionName)
        return;
    pending[message->id] = at;
    if (!details.dns)
        details.dns = DNSLookup{*message->questionName, {}, {}, std::nullopt, std::nullopt};
    auto& types = details.dns->types;
    if (std::find(types.begin(), types.end(), *message->questionType) == types.end())
        types.push_back(*message->questionType);
}

void DNSInspector::sawResponse(std::span<const std::uint8_t> datagram, double at,
                               ConnectionDetails& details) {
    auto message = TrafficInspector::dnsMessage(datagram);
    if (!message || !message->isResponse || !message->questionName)
        return;
    DNSLookup lookup =
        details.dns
            ? std::move(*details.dns)
            : DNSLookup{
                  *message->questionName, {*message->questionType}, {}, std::nullopt, std::nullopt};

    // A set of what is there keeps a long-lived flow with many answers from going quadratic.
    std::unordered_set<std::string_view> known(lookup.answers.begin(), lookup.answers.end());
    std::vector<std::string> fresh;
    for (auto& answer : message->answers)
        if (known.insert(answer).second)
            fresh.push_back(answer);
    lookup.answers.insert(lookup.answers.end(), std::make_move_iterator(fresh.begin()),
                          std::make_move_iterator(fresh.end()));

    if (message->responseCode != "NOERROR")
        lookup.error = message->responseCode;
    if (auto query = pending.find(message->id); query != pending.end()) {
        double elapsed = at - query->second;
        pending.erase(query);
        lookup.responseTime = std::max(lookup.responseTime.value_or(0), elapsed);
    }
    details.dns = std::move(lookup);
}

} // namespace tardigon
