#include "model/EndpointFailure.h"

namespace tardigon {

std::string_view rawValue(EndpointFailure::Kind kind) {
    switch (kind) {
    case EndpointFailure::Kind::offline:
        return "offline";
    case EndpointFailure::Kind::timeout:
        return "timeout";
    case EndpointFailure::Kind::status:
        return "status";
    case EndpointFailure::Kind::delay:
        return "delay";
    case EndpointFailure::Kind::mock:
        return "mock";
    }
    return "offline";
}

std::optional<EndpointFailure::Kind> endpointFailureKind(std::string_view text) {
    for (auto kind : EndpointFailure::allKinds)
        if (rawValue(kind) == text)
            return kind;
    return std::nullopt;
}

Json toJSON(EndpointFailure::Kind kind) {
    return Json(std::string(rawValue(kind)));
}

void fromJSON(const Json& j, EndpointFailure::Kind& kind) {
    kind = decodeRawValue(j, endpointFailureKind, "Kind");
}

Json toJSON(const MockResponse& m) {
    return ObjectWriter()
        .put("status", m.status)
        .put("headers", m.headers)
        .put("body", m.body)
        .json();
}

void fromJSON(const Json& j, MockResponse& m) {
    ObjectReader r(j);
    m.status = r.required<std::int64_t>("status");
    m.headers = r.required<std::map<std::string, std::string>>("headers");
    m.body = r.required<std::string>("body");
}

Json toJSON(const EndpointFailure& f) {
    return ObjectWriter()
        .put("id", f.id)
        .put("pattern", f.pattern)
        .put("kind", f.kind)
        .put("value", f.value)
        .put("mock", f.mock)
        .json();
}

void fromJSON(const Json& j, EndpointFailure& f) {
    ObjectReader r(j);
    f.id = r.required<UUID>("id");
    f.pattern = r.required<std::string>("pattern");
    f.kind = r.required<EndpointFailure::Kind>("kind");
    f.value = r.required<double>("value");
    f.mock = r.optional<MockResponse>("mock");
}

Json toJSON(const ProbeConfiguration& c) {
    return ObjectWriter().put("failures", c.failures).put("offline", c.offline).json();
}

void fromJSON(const Json& j, ProbeConfiguration& c) {
    ObjectReader r(j);
    c.failures = r.required<std::vector<EndpointFailure>>("failures");
    c.offline = r.required<bool>("offline");
}

} // namespace tardigon
