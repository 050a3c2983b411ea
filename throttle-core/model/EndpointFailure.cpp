#include "model/EndpointFailure.h"

#include <cstdio>

namespace tardigon {

namespace {

// "300 KB", "2.2 MB": sizes in the words of the limits above (1024 bytes to the kilobyte).
std::string sizeText(std::size_t bytes) {
    char text[32];
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%zu KB", (bytes + 1023) / 1024);
    else if (bytes % (1024 * 1024) == 0)
        std::snprintf(text, sizeof text, "%zu MB", bytes / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    return text;
}

// The served size of one entry alone in a configuration, less the configuration around it.
std::size_t entrySize(const EndpointFailure& failure) {
    static const std::size_t empty = probeConfigurationSize({});
    return probeConfigurationSize({{failure}, false}) - empty;
}

} // namespace

std::size_t probeConfigurationSize(const ProbeConfiguration& configuration) {
    return toJSON(configuration).dump(2, ' ', false, Json::error_handler_t::replace).size();
}

std::string mockSizeProblem(const EndpointFailure& mock) {
    const std::size_t size = entrySize(mock);
    if (size <= mockSizeLimit)
        return {};
    return "This mock is too large: it takes " + sizeText(size) + ", and a mock can take at most " +
           sizeText(mockSizeLimit) + ". Make its body smaller.";
}

std::string endpointListProblem(const std::vector<EndpointFailure>& failures) {
    // The offline switch is written as "false" or "true"; room for the longer one.
    const std::size_t size = probeConfigurationSize({failures, false}) + 1;
    if (size <= probeConfigurationLimit)
        return {};
    return "These endpoint rules are too large together: they take " + sizeText(size) +
           ", and an app reads at most " + sizeText(probeConfigurationLimit) +
           " of them. Remove a mock, or make one smaller.";
}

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
