#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Coding.h"

namespace tardigon {

// The two directions of a flow.
enum class TrafficDirection {
    upload,   // from the app to the remote side
    download, // from the remote side to the app
};

std::string_view rawValue(TrafficDirection direction);
// Exact match of "upload" or "download"; anything else is no direction.
std::optional<TrafficDirection> trafficDirection(std::string_view rawValue);

Json toJSON(TrafficDirection direction);
void fromJSON(const Json& j, TrafficDirection& direction);

struct NetworkPreset;

// The quality of a link. Bandwidths are in kbps (125 bytes per second each); an absent bandwidth
// is unlimited, a present one of 0 or below lets nothing pass. Latency is the round trip.
struct NetworkConditions {
    std::optional<double> downloadKbps;
    std::optional<double> uploadKbps;
    double latencyMs = 0;
    double jitterMs = 0;
    double lossPercent = 0;

    // No bandwidth limit, no latency, jitter or loss.
    static constexpr NetworkConditions unrestricted() { return {}; }
    // The built-in presets, in their fixed order.
    static const std::vector<NetworkPreset>& presets();

    std::optional<double> bandwidthKbps(TrafficDirection direction) const {
        return direction == TrafficDirection::upload ? uploadKbps : downloadKbps;
    }

    // The blend from this value (fraction 0) toward `other` (fraction 1). A bandwidth that is
    // absent on either side cannot be blended and switches over at fraction 0.5.
    NetworkConditions interpolated(const NetworkConditions& other, double fraction) const;

    bool operator==(const NetworkConditions&) const = default;
};

Json toJSON(const NetworkConditions& conditions);
void fromJSON(const Json& j, NetworkConditions& conditions);

struct NetworkPreset {
    std::string name;
    NetworkConditions conditions;

    bool operator==(const NetworkPreset&) const = default;
};

Json toJSON(const NetworkPreset& preset);
void fromJSON(const Json& j, NetworkPreset& preset);

} // namespace tardigon
