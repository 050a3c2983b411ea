#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/Coding.h"

namespace tardigon {

// The question and answers of the DNS traffic of one flow.
struct DNSLookup {
    std::string name;
    std::vector<std::string> types;
    std::vector<std::string> answers;
    std::optional<std::string> error;   // response code text of an answer that reported one
    std::optional<double> responseTime; // slowest answered query so far, seconds

    friend bool operator==(const DNSLookup&, const DNSLookup&) = default;
};

Json toJSON(const DNSLookup& lookup);
void fromJSON(const Json& j, DNSLookup& lookup);

// What passive inspection learned about one connection. Relays compare copies with == to know
// whether to push them, so equality is exact, field by field.
struct ConnectionDetails {
    std::optional<std::string> remoteAddress;
    std::optional<std::string> process;
    std::optional<double> connectTime;
    std::optional<double> firstByteTime;
    std::optional<std::string> tlsVersion;
    std::optional<std::string> negotiatedProtocol;
    // An empty list (the client offered none) is not the same as absent (nothing seen yet).
    std::optional<std::vector<std::string>> offeredProtocols;
    std::optional<std::string> httpRequest;
    std::optional<std::string> httpStatus;
    std::optional<DNSLookup> dns;

    friend bool operator==(const ConnectionDetails&, const ConnectionDetails&) = default;
};

Json toJSON(const ConnectionDetails& details);
void fromJSON(const Json& j, ConnectionDetails& details);

} // namespace tardigon
