#include "model/FailureMode.h"

#include <cmath>
#include <limits>

#include "model/Numbers.h"

namespace tardigon {

namespace {

// Whole numbers as plain integers, others with one decimal. A whole number that no 64-bit
// integer holds (1e300) is shortened rather than written out; infinities read "∞".
std::string titleNumber(double value) {
    if (std::isinf(value))
        return value > 0 ? "\xE2\x88\x9E" : "-\xE2\x88\x9E";
    if (value == std::trunc(value)) {
        if (auto whole = checkedInt64(value))
            return std::to_string(*whole);
        return formatShortened(value);
    }
    return formatFixed(value, 1);
}

} // namespace

bool FailureMode::isAirplane() const {
    const auto* refuse = as<RefuseConnections>();
    return refuse && refuse->percent == 100;
}

std::string FailureMode::title() const {
    struct Visitor {
        std::string operator()(const RefuseConnections& c) const {
            if (c.percent == 100)
                return "Airplane Mode";
            if (c.percent < 100)
                return "Refuse " + titleNumber(c.percent) + "% of connections";
            return "Refuse connections";
        }
        std::string operator()(const NoResponse&) const { return "Requests time out"; }
        std::string operator()(const DropConnections& c) const {
            return "Drop connections after " + titleNumber(c.afterSeconds) + " s";
        }
        std::string operator()(const Outages& c) const {
            // Two huge finite lengths add up to infinity; the cycle reads as the largest number.
            double cycle = c.onlineSeconds + c.offlineSeconds;
            if (std::isinf(cycle) && std::isfinite(c.onlineSeconds) &&
                std::isfinite(c.offlineSeconds))
                cycle = std::copysign(std::numeric_limits<double>::max(), cycle);
            return "Offline " + titleNumber(c.offlineSeconds) + " s every " + titleNumber(cycle) +
                   " s";
        }
    };
    return std::visit(Visitor{}, value);
}

bool FailureMode::isOffline(double elapsed) const {
    const auto* outages = as<Outages>();
    if (!outages)
        return false;
    double off = outages->offlineSeconds;
    if (!(off > 0))
        return false;
    double up = outages->onlineSeconds > 0 ? outages->onlineSeconds : 0;
    double phase = std::fmod(elapsed, up + off);
    return phase >= up;
}

Json toJSON(const FailureMode& failure) {
    struct Visitor {
        Json operator()(const FailureMode::RefuseConnections& c) const {
            return encodeUnion("refuseConnections",
                               ObjectWriter().put("percent", c.percent).json());
        }
        Json operator()(const FailureMode::NoResponse&) const { return encodeUnion("noResponse"); }
        Json operator()(const FailureMode::DropConnections& c) const {
            return encodeUnion("dropConnections",
                               ObjectWriter().put("afterSeconds", c.afterSeconds).json());
        }
        Json operator()(const FailureMode::Outages& c) const {
            return encodeUnion("outages", ObjectWriter()
                                              .put("onlineSeconds", c.onlineSeconds)
                                              .put("offlineSeconds", c.offlineSeconds)
                                              .json());
        }
    };
    return std::visit(Visitor{}, failure.value);
}

void fromJSON(const Json& j, FailureMode& failure) {
    auto found = decodeUnion(j, {"refuseConnections", "noResponse", "dropConnections", "outages"});
    ObjectReader r(found.payload);
    switch (found.index) {
    case 0:
        failure = FailureMode::RefuseConnections{r.required<double>("percent")};
        break;
    case 1:
        failure = FailureMode::NoResponse{};
        break;
    case 2:
        failure = FailureMode::DropConnections{r.required<double>("afterSeconds")};
        break;
    default:
        failure = FailureMode::Outages{r.required<double>("onlineSeconds"),
                                       r.required<double>("offlineSeconds")};
        break;
    }
}

} // namespace tardigon
