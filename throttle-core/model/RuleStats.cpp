#include "model/RuleStats.h"

namespace tardigon {

Json toJSON(const RuleStats& stats) {
    return ObjectWriter()
        .put("ruleID", stats.ruleID)
        .put("elapsedSeconds", stats.elapsedSeconds)
        .put("current", stats.current)
        .put("bytesUploaded", stats.bytesUploaded)
        .put("bytesDownloaded", stats.bytesDownloaded)
        .put("activeFlows", stats.activeFlows)
        .put("droppedDatagrams", stats.droppedDatagrams)
        .put("failedConnections", stats.failedConnections)
        .put("isOffline", stats.isOffline)
        .json();
}

void fromJSON(const Json& j, RuleStats& stats) {
    ObjectReader r(j);
    stats.ruleID = r.required<UUID>("ruleID");
    stats.elapsedSeconds = r.required<double>("elapsedSeconds");
    stats.current = r.required<NetworkConditions>("current");
    stats.bytesUploaded = r.required<std::uint64_t>("bytesUploaded");
    stats.bytesDownloaded = r.required<std::uint64_t>("bytesDownloaded");
    stats.activeFlows = r.required<std::int64_t>("activeFlows");
    stats.droppedDatagrams = r.required<std::uint64_t>("droppedDatagrams");
    // Written by extensions from before these two were counted.
    stats.failedConnections = r.value<std::uint64_t>("failedConnections", 0);
    stats.isOffline = r.value<bool>("isOffline", false);
}

} // namespace tardigon
