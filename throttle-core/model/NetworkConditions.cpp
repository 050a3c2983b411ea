#include "model/NetworkConditions.h"

#include <algorithm>

namespace tardigon {

std::string_view rawValue(TrafficDirection direction) {
    return direction == TrafficDirection::upload ? "upload" : "download";
}

std::optional<TrafficDirection> trafficDirection(std::string_view rawValue) {
    if (rawValue == "upload")
        return TrafficDirection::upload;
    if (rawValue == "download")
        return TrafficDirection::download;
    return std::nullopt;
}

Json toJSON(TrafficDirection direction) {
    return Json(std::string(rawValue(direction)));
}

void fromJSON(const Json& j, TrafficDirection& direction) {
    std::string text = decodeString(j);
    auto value = trafficDirection(text);
    if (!value)
        throwDataCorrupted("Cannot read a traffic direction from \"" + text + "\".");
    direction = *value;
}

const std::vector<NetworkPreset>& NetworkConditions::presets() {
    // A function-local static: built once, safely, on first use.
    static const std::vector<NetworkPreset> table = {
        {"100% Loss", {0.0, 0.0, 0, 0, 0}},
        {"Edge", {240.0, 200.0, 840, 0, 0}},
        {"3G", {780.0, 330.0, 200, 0, 0}},
        {"DSL", {2000.0, 256.0, 10, 0, 0}},
        {"LTE", {50000.0, 10000.0, 100, 0, 0}},
        {"WiFi", {40000.0, 33000.0, 2, 0, 0}},
        {"Very Bad Network", {1000.0, 1000.0, 1000, 200, 10}},
        {"No Throttling", unrestricted()},
    };
    return table;
}

namespace {
std::optional<double> blendBandwidth(std::optional<double> from, std::optional<double> to,
                                     double t) {
    if (from && to)
        return *from + (*to - *from) * t;
    return t < 0.5 ? from : to;
}
} // namespace

NetworkConditions NetworkConditions::interpolated(const NetworkConditions& other,
                                                  double fraction) const {
    // A NaN fraction counts as 0 rather than spreading NaN into every field.
    double t = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
    NetworkConditions result;
    result.latencyMs = latencyMs + (other.latencyMs - latencyMs) * t;
    result.jitterMs = jitterMs + (other.jitterMs - jitterMs) * t;
    result.lossPercent = lossPercent + (other.lossPercent - lossPercent) * t;
    result.downloadKbps = blendBandwidth(downloadKbps, other.downloadKbps, t);
    result.uploadKbps = blendBandwidth(uploadKbps, other.uploadKbps, t);
    return result;
}

Json toJSON(const NetworkConditions& c) {
    return ObjectWriter()
        .put("downloadKbps", c.downloadKbps)
        .put("uploadKbps", c.uploadKbps)
        .put("latencyMs", c.latencyMs)
        .put("jitterMs", c.jitterMs)
        .put("lossPercent", c.lossPercent)
        .json();
}

void fromJSON(const Json& j, NetworkConditions& c) {
    ObjectReader r(j);
    c.downloadKbps = r.optional<double>("downloadKbps");
    c.uploadKbps = r.optional<double>("uploadKbps");
    c.latencyMs = r.required<double>("latencyMs");
    c.jitterMs = r.required<double>("jitterMs");
    c.lossPercent = r.required<double>("lossPercent");
}

Json toJSON(const NetworkPreset& preset) {
    return ObjectWriter().put("name", preset.name).put("conditions", preset.conditions).json();
}

void fromJSON(const Json& j, NetworkPreset& preset) {
    ObjectReader r(j);
    preset.name = r.required<std::string>("name");
    preset.conditions = r.required<NetworkConditions>("conditions");
}

} // namespace tardigon
