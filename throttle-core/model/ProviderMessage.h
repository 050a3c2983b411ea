#pragma once

#include <variant>
#include <vector>

#include "model/Coding.h"
#include "model/ConnectionActivity.h"
#include "model/ConnectionInfo.h"
#include "model/RuleStats.h"
#include "model/ThrottleConfiguration.h"
#include "model/UUID.h"

namespace tardigon {

// What the application asks of the extension while the proxy runs; one JSON object each way.
struct ProviderMessage {
    struct ApplyConfiguration {
        ThrottleConfiguration configuration;
        bool operator==(const ApplyConfiguration&) const = default;
    };
    struct RequestStats {
        bool operator==(const RequestStats&) const = default;
    };
    struct RequestConnections {
        UUID ruleID{};
        bool operator==(const RequestConnections&) const = default;
    };
    struct RequestActivity {
        UUID ruleID{};
        bool operator==(const RequestActivity&) const = default;
    };
    struct ClearActivity {
        UUID ruleID{};
        bool operator==(const ClearActivity&) const = default;
    };

    std::variant<ApplyConfiguration, RequestStats, RequestConnections, RequestActivity,
                 ClearActivity>
        value;

    bool operator==(const ProviderMessage&) const = default;
};

Json toJSON(const ProviderMessage& message);
void fromJSON(const Json& j, ProviderMessage& message);

// The extension's answer to one ProviderMessage.
struct ProviderReply {
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct Stats {
        std::vector<RuleStats> stats;
        bool operator==(const Stats&) const = default;
    };
    struct Connections {
        std::vector<ConnectionInfo> connections;
        bool operator==(const Connections&) const = default;
    };
    struct Activity {
        ConnectionActivity activity;
        bool operator==(const Activity&) const = default;
    };

    std::variant<Ok, Stats, Connections, Activity> value;

    bool operator==(const ProviderReply&) const = default;
};

Json toJSON(const ProviderReply& reply);
void fromJSON(const Json& j, ProviderReply& reply);

} // namespace tardigon
