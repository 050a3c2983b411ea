#include "model/ConnectionDetails.h"

namespace tardigon {

Json toJSON(const DNSLookup& lookup) {
    return ObjectWriter()
        .put("name", lookup.name)
        .put("types", lookup.types)
        .put("answers", lookup.answers)
        .put("error", lookup.error)
        .put("responseTime", lookup.responseTime)
        .json();
}

void fromJSON(const Json& j, DNSLookup& lookup) {
    ObjectReader r(j);
    lookup.name = r.required<std::string>("name");
    lookup.types = r.required<std::vector<std::string>>("types");
    lookup.answers = r.required<std::vector<std::string>>("answers");
    lookup.error = r.optional<std::string>("error");
    lookup.responseTime = r.optional<double>("responseTime");
}

Json toJSON(const ConnectionDetails& details) {
    return ObjectWriter()
        .put("remoteAddress", details.remoteAddress)
        .put("process", details.process)
        .put("connectTime", details.connectTime)
        .put("firstByteTime", details.firstByteTime)
        .put("tlsVersion", details.tlsVersion)
        .put("negotiatedProtocol", details.negotiatedProtocol)
        .put("offeredProtocols", details.offeredProtocols)
        .put("httpRequest", details.httpRequest)
        .put("httpStatus", details.httpStatus)
        .put("dns", details.dns)
        .json();
}

void fromJSON(const Json& j, ConnectionDetails& details) {
    ObjectReader r(j);
    details.remoteAddress = r.optional<std::string>("remoteAddress");
    details.process = r.optional<std::string>("process");
    details.connectTime = r.optional<double>("connectTime");
    details.firstByteTime = r.optional<double>("firstByteTime");
    details.tlsVersion = r.optional<std::string>("tlsVersion");
    details.negotiatedProtocol = r.optional<std::string>("negotiatedProtocol");
    details.offeredProtocols = r.optional<std::vector<std::string>>("offeredProtocols");
    details.httpRequest = r.optional<std::string>("httpRequest");
    details.httpStatus = r.optional<std::string>("httpStatus");
    details.dns = r.optional<DNSLookup>("dns");
}

} // namespace tardigon
