#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/Coding.h"
#include "model/ConnectionInfo.h"

namespace tardigon {

// All connections of one rule to one host, closed ones since the last clear plus open ones.
struct HostActivity {
    std::string host;
    int connections = 0;
    int openConnections = 0;
    int failedConnections = 0;
    std::uint64_t bytesUploaded = 0;
    std::uint64_t bytesDownloaded = 0;
    double lastSeenAgo = 0; // seconds since the last connection closed; 0 while one is open

    const std::string& id() const { return host; }

    friend bool operator==(const HostActivity&, const HostActivity&) = default;
};

Json toJSON(const HostActivity& activity);
void fromJSON(const Json& j, HostActivity& activity);

struct ConnectionActivity {
    std::vector<ConnectionInfo> connections;
    std::vector<HostActivity> hosts;

    friend bool operator==(const ConnectionActivity&, const ConnectionActivity&) = default;
};

Json toJSON(const ConnectionActivity& activity);
void fromJSON(const Json& j, ConnectionActivity& activity);

} // namespace tardigon
