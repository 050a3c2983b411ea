#pragma once

// Small connection, host and request records for the connection list's tests.

#include <optional>
#include <string>

#include "model/ConnectionActivity.h"
#include "requests/RequestEvent.h"

namespace tardigon::fixtures {

inline ConnectionInfo connection(std::string host, std::string port,
                                 Transport transport = Transport::tcp) {
    ConnectionInfo info;
    info.id = UUID::random();
    info.host = std::move(host);
    info.port = std::move(port);
    info.transport = transport;
    return info;
}

inline ConnectionInfo closed(ConnectionInfo info, std::string outcome, bool failed) {
    info.outcome = std::move(outcome);
    info.failed = failed;
    return info;
}

inline ConnectionInfo dnsLookup(std::string server, std::string name) {
    auto info = connection(std::move(server), "53", Transport::udp);
    info.details.dns = DNSLookup{std::move(name), {"A", "AAAA"}, {}, std::nullopt, std::nullopt};
    return info;
}

inline ConnectionInfo tls(std::string host) {
    auto info = connection(std::move(host), "443");
    info.details.tlsVersion = "TLS 1.3";
    return info;
}

inline HostActivity host(std::string name, int connections = 1, int open = 0, int failed = 0) {
    HostActivity activity;
    activity.host = std::move(name);
    activity.connections = connections;
    activity.openConnections = open;
    activity.failedConnections = failed;
    return activity;
}

inline RequestEvent request(std::string id, std::string url,
                            std::optional<std::int64_t> status = 200, std::string method = "GET") {
    RequestEvent event;
    event.id = std::move(id);
    event.state = RequestEvent::State::finished;
    event.bundleID = "com.example.app";
    event.method = std::move(method);
    event.url = std::move(url);
    event.status = status;
    event.duration = 0.25;
    return event;
}

} // namespace tardigon::fixtures
