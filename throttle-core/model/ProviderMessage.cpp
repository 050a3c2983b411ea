#include "model/ProviderMessage.h"

namespace tardigon {

namespace {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// clang 14 does not deduce aggregate template arguments by itself.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

Json ruleIDPayload(const UUID& ruleID) {
    return ObjectWriter().put("ruleID", ruleID).json();
}
UUID decodeRuleID(const Json& payload) {
    return ObjectReader(payload).required<UUID>("ruleID");
}

} // namespace

Json toJSON(const ProviderMessage& message) {
    using M = ProviderMessage;
    return std::visit(Overloaded{
                          [](const M::ApplyConfiguration& c) {
                              return encodeUnion("applyConfiguration",
                                                 unlabelled(encode(c.configuration)));
                          },
                          [](const M::RequestStats&) { return encodeUnion("requestStats"); },
                          [](const M::RequestConnections& c) {
                              return encodeUnion("requestConnections", ruleIDPayload(c.ruleID));
                          },
                          [](const M::RequestActivity& c) {
                              return encodeUnion("requestActivity", ruleIDPayload(c.ruleID));
                          },
                          [](const M::ClearActivity& c) {
                              return encodeUnion("clearActivity", ruleIDPayload(c.ruleID));
                          },
                      },
                      message.value);
}

void fromJSON(const Json& j, ProviderMessage& message) {
    using M = ProviderMessage;
    auto found = decodeUnion(j, {"applyConfiguration", "requestStats", "requestConnections",
                                 "requestActivity", "clearActivity"});
    switch (found.index) {
    case 0:
        message.value =
            M::ApplyConfiguration{decodeUnlabelled<ThrottleConfiguration>(found.payload)};
        break;
    case 1:
        message.value = M::RequestStats{};
        break;
    case 2:
        message.value = M::RequestConnections{decodeRuleID(found.payload)};
        break;
    case 3:
        message.value = M::RequestActivity{decodeRuleID(found.payload)};
        break;
    default:
        message.value = M::ClearActivity{decodeRuleID(found.payload)};
        break;
    }
}

Json toJSON(const ProviderReply& reply) {
    using R = ProviderReply;
    return std::visit(
        Overloaded{
            [](const R::Ok&) { return encodeUnion("ok"); },
            [](const R::Stats& c) { return encodeUnion("stats", unlabelled(encode(c.stats))); },
            [](const R::Connections& c) {
                return encodeUnion("connections", unlabelled(encode(c.connections)));
            },
            [](const R::Activity& c) {
                return encodeUnion("activity", unlabelled(encode(c.activity)));
            },
        },
        reply.value);
}

void fromJSON(const Json& j, ProviderReply& reply) {
    using R = ProviderReply;
    auto found = decodeUnion(j, {"ok", "stats", "connections", "activity"});
    switch (found.index) {
    case 0:
        reply.value = R::Ok{};
        break;
    case 1:
        reply.value = R::Stats{decodeUnlabelled<std::vector<RuleStats>>(found.payload)};
        break;
    case 2:
        reply.value = R::Connections{decodeUnlabelled<std::vector<ConnectionInfo>>(found.payload)};
        break;
    default:
        reply.value = R::Activity{decodeUnlabelled<ConnectionActivity>(found.payload)};
        break;
    }
}

} // namespace tardigon
