#include "model/ConnectionActivity.h"

namespace tardigon {

Json toJSON(const HostActivity& activity) {
    return ObjectWriter()
        .put("host", activity.host)
        .put("connections", activity.connections)
        .put("openConnections", activity.openConnections)
        .put("failedConnections", activity.failedConnections)
        .put("bytesUploaded", activity.bytesUploaded)
        .put("bytesDownloaded", activity.bytesDownloaded)
        .put("lastSeenAgo", activity.lastSeenAgo)
        .json();
}

void fromJSON(const Json& j, HostActivity& activity) {
    ObjectReader r(j);
    activity.host = r.required<std::string>("host");
    activity.connections = r.required<int>("connections");
    activity.openConnections = r.required<int>("openConnections");
    activity.failedConnections = r.required<int>("failedConnections");
    activity.bytesUploaded = r.required<std::uint64_t>("bytesUploaded");
    activity.bytesDownloaded = r.required<std::uint64_t>("bytesDownloaded");
    activity.lastSeenAgo = r.required<double>("lastSeenAgo");
}

Json toJSON(const ConnectionActivity& activity) {
    return ObjectWriter()
        .put("connections", activity.connections)
        .put("hosts", activity.hosts)
        .json();
}

void fromJSON(const Json& j, ConnectionActivity& activity) {
    ObjectReader r(j);
    activity.connections = r.required<std::vector<ConnectionInfo>>("connections");
    activity.hosts = r.required<std::vector<HostActivity>>("hosts");
}

} // namespace tardigon
