#include "model/FailureMode.h"

#include <cmath>

#include "model/Numbers.h"

namespace tardigon {

namespace {

// Whole numbers as plain integers, others with one decimal. A whole number that no 64-bit
// integer holds (1e300, infinity) falls back to its shortest form instead of overflowing.
std::string titleNumber(double value) {
    if (value == std::trunc(value)) {
        if (auto whole = checkedInt64(value))
            return std::to_string(*whole);
        return formatShortest(value);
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
            return "Offline " + titleNumber(c.offlineSeconds) + " s every " +
                   titleNumber(c.onlineSeconds + c.offlineSeconds) + " s";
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
