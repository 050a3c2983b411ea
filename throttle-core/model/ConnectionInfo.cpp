#include "model/ConnectionInfo.h"

namespace tardigon {

std::string_view rawValue(Transport transport) {
    return transport == Transport::tcp ? "TCP" : "UDP";
}

std::optional<Transport> transportFromRawValue(std::string_view text) {
    if (text == "TCP")
        return Transport::tcp;
    if (text == "UDP")
        return Transport::udp;
    return std::nullopt;
}

Json toJSON(const Transport& transport) {
    return Json(std::string(rawValue(transport)));
}

void fromJSON(const Json& j, Transport& transport) {
    std::string text = decodeString(j);
    auto value = transportFromRawValue(text);
    if (!value)
        throwDataCorrupted("Cannot initialize Transport from invalid String value " + text);
    transport = *value;
}

std::string_view ConnectionInfo::kind() const {
    if (details.dns)
        return "DNS";
    if (details.tlsVersion || details.offeredProtocols)
        return "HTTPS";
    if (details.httpRequest)
        return "HTTP";
    if (transport == Transport::tcp)
        return "TCP";
    // Compared as text: "0443" or "4433" are plain UDP.
    return port == "443" ? "QUIC" : "UDP";
}

const std::string& ConnectionInfo::displayHost() const {
    return details.dns ? details.dns->name : host;
}

Json toJSON(const ConnectionInfo& info) {
    return ObjectWriter()
        .put("id", info.id)
        .put("ruleID", info.ruleID)
        .put("host", info.host)
        .put("port", info.port)
        .put("transport", info.transport)
        .put("bytesUploaded", info.bytesUploaded)
        .put("bytesDownloaded", info.bytesDownloaded)
        .put("duration", info.duration)
        .put("outcome", info.outcome)
        .put("failed", info.failed)
        .put("details", info.details)
        .json();
}

void fromJSON(const Json& j, ConnectionInfo& info) {
    ObjectReader r(j);
    info.id = r.required<UUID>("id");
    info.ruleID = r.required<UUID>("ruleID");
    info.host = r.required<std::string>("host");
    info.port = r.required<std::string>("port");
    info.transport = r.required<Transport>("transport");
    info.bytesUploaded = r.required<std::uint64_t>("bytesUploaded");
    info.bytesDownloaded = r.required<std::uint64_t>("bytesDownloaded");
    info.duration = r.required<double>("duration");
    info.outcome = r.optional<std::string>("outcome");
    // No defaults when reading: a writer always puts these two.
    info.failed = r.required<bool>("failed");
    info.details = r.required<ConnectionDetails>("details");
}

} // namespace tardigon
