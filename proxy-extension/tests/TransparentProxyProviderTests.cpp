#include <gtest/gtest.h>

#include <future>
#include <set>
#include <variant>

#include "TransparentProxyProvider.h"
#include "model/Coding.h"
#include "model/ProviderMessage.h"
#include "platform/Logger.h"
#include "platform/memory/InMemoryFlows.h"
#include "shaping/LinkShaper.h"

using namespace tardigon;

namespace {

// A relay that only remembers how it was made; closes inside start() when asked to.
struct ObservedRelay : FlowRelay {
    enum class Kind { tcp, udp } kind;
    std::optional<RuleChoice> rule;     // TCP
    std::shared_ptr<LinkShaper> shaper; // UDP
    bool blocksQUIC = false;            // UDP
    std::optional<std::string> process;
    std::shared_ptr<ConnectionLog> log;
    RelayCloseCallback onClose;
    bool closesAtStart = false;
    int starts = 0;

    void start() override {
        ++starts;
        if (closesAtStart)
            onClose(*this);
    }
};

const UUID macRuleID = *UUID::fromString("11111111-1111-1111-1111-111111111111");
const UUID hostRuleID = *UUID::fromString("22222222-2222-2222-2222-222222222222");
const UUID simulatorRuleID = *UUID::fromString("33333333-3333-3333-3333-333333333333");
const UUID bundleRuleID = *UUID::fromString("44444444-4444-4444-4444-444444444444");

const std::string simulatorPath =
    "/home/dev/Library/Developer/CoreSimulator/Devices/0E8F7A4C-7A2B-4F3B-9C51-3C1D2E5F6A7B/"
    "data/Containers/Bundle/Application/5A1C/Sim.app/Sim";

ThrottleConfiguration configuration() {
    AppRule mac;
    mac.id = macRuleID;
    mac.appIdentifier = "com.example.app";
    NetworkConditions nothingUp;
    nothingUp.uploadKbps = 0;
    mac.profile = ThrottleProfile{ConstantShape{nothingUp}};
    AppRule hosted;
    hosted.id = hostRuleID;
    hosted.appIdentifier = "com.example.hosted";
    hosted.hosts = HostFilter{HostFilter::Mode::only, {"api.example.com"}};
    AppRule simulator;
    simulator.id = simulatorRuleID;
    simulator.appIdentifier = "com.example.sim";
    simulator.simulator = SimulatorScope{};
    AppRule bundle;
    bundle.id = bundleRuleID;
    bundle.appIdentifier = "com.example.tool";
    bundle.bundlePath = "/opt/Tool.app";
    return {{mac, hosted, simulator, bundle}, std::nullopt};
}

Bytes tokenFor(std::uint8_t process) {
    Bytes token(32, 0);
    token[20] = process;
    return token;
}

// Audit tokens of the flows below name these executables.
std::optional<std::string> pathOf(const Bytes& token) {
    switch (token.at(20)) {
    case 1:
        return "/usr/bin/example-app";
    case 2:
        return simulatorPath;
    case 3:
        return "/opt/Tool.app/Contents/MacOS/Tool Helper";
    case 4:
        return "/opt/My.app.agent";
    default:
        return std::nullopt; // the process is gone
    }
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class ProviderTest : public ::testing::Test {
protected:
    ProviderTest() : paths(pathOf) {
        TransparentProxyProvider::RelayFactory factory;
        factory.makeTCP = [this](std::shared_ptr<AppProxyTcpFlow>, RuleChoice rule,
                                 std::optional<std::string> process,
                                 std::shared_ptr<ConnectionLog> log,
                                 RelayCloseCallback onClose) -> std::shared_ptr<FlowRelay> {
            if (failTCP)
                return nullptr;
            auto relay = std::make_shared<ObservedRelay>();
            relay->kind = ObservedRelay::Kind::tcp;
            relay->rule = std::move(rule);
            relay->process = std::move(process);
            relay->log = std::move(log);
            relay->onClose = std::move(onClose);
            relay->closesAtStart = closeAtStart;
            made.push_back(relay);
            return relay;
        };
        factory.makeUDP =
            [this](std::shared_ptr<AppProxyUdpFlow>, std::shared_ptr<LinkShaper> shaper,
                   std::optional<std::string> process, std::shared_ptr<ConnectionLog> log,
                   bool blocksQUIC, RelayCloseCallback onClose) -> std::shared_ptr<FlowRelay> {
            auto relay = std::make_shared<ObservedRelay>();
            relay->kind = ObservedRelay::Kind::udp;
            relay->shaper = std::move(shaper);
            relay->process = std::move(process);
            relay->log = std::move(log);
            relay->blocksQUIC = blocksQUIC;
            relay->onClose = std::move(onClose);
            made.push_back(relay);
            return relay;
        };
        provider = TransparentProxyProvider::make(factory, paths);
        host = std::make_shared<InMemoryProviderHost>();
        provider->setHost(host);
        provider->engine().apply(configuration(), MonotonicClock::now());
    }

    std::shared_ptr<AppProxyFlow> tcpFlow(std::string signing, std::optional<std::string> name,
                                          std::string address, std::uint8_t process) {
        InMemoryFlowOptions options;
        options.metadata = {std::move(signing), tokenFor(process)};
        options.remoteHostname = std::move(name);
        options.remoteEndpoint = HostEndpoint{std::move(address), "443"};
        return std::make_shared<InMemoryTcpFlow>(options);
    }
    std::shared_ptr<AppProxyFlow> udpFlow(std::string signing, std::optional<std::string> name,
                                          std::uint8_t process) {
        InMemoryFlowOptions options;
        options.metadata = {std::move(signing), tokenFor(process)};
        options.remoteHostname = std::move(name);
        return std::make_shared<InMemoryUdpFlow>(options);
    }

    std::optional<ProviderReply> send(std::string_view message) {
        std::optional<Bytes> answer;
        bool called = false;
        provider->handleAppMessage(bytesOf(message), [&](std::optional<Bytes> reply) {
            called = true;
            answer = std::move(reply);
        });
        EXPECT_TRUE(called) << "the completion runs before handleAppMessage returns";
        if (!answer)
            return std::nullopt;
        return decodeText<ProviderReply>(textOf(*answer));
    }

    ProcessPathCache paths;
    std::shared_ptr<InMemoryProviderHost> host;
    std::shared_ptr<TransparentProxyProvider> provider;
    std::vector<std::shared_ptr<ObservedRelay>> made;
    bool failTCP = false;
    bool closeAtStart = false;
};

std::optional<UUID> chosenRule(const ObservedRelay& relay) {
    if (relay.kind == ObservedRelay::Kind::udp)
        return relay.shaper ? std::optional(relay.shaper->ruleID()) : std::nullopt;
    auto* chosen = std::get_if<RuleChoice::Chosen>(&relay.rule->value);
    return chosen ? std::optional(chosen->shaper->ruleID()) : std::nullopt;
}

} // namespace

TEST_F(ProviderTest, AdmitsFlowsAsTheRulesSay) {
    enum class Outcome { declined, chosen, deferred, udp };
    struct Case {
        const char* what;
        std::shared_ptr<AppProxyFlow> flow;
        Outcome outcome;
        std::optional<UUID> rule = std::nullopt;
        std::optional<std::string> process = "example-app"; // of TCP relays
    };
    const Case cases[] = {
        {"an app no rule names", tcpFlow("org.other", "example.com", "93.184.216.34", 1),
         Outcome::declined},
        {"a named host", tcpFlow("com.example.app", "example.com", "93.184.216.34", 1),
         Outcome::chosen, macRuleID, "example-app"},
        {"a child identifier", tcpFlow("com.example.app.helper", "example.com", "1.2.3.4", 1),
         Outcome::chosen, macRuleID, "example-app"},
        {"localhost in capitals", tcpFlow("com.example.app", "LocalHost", "127.0.0.1", 1),
         Outcome::declined},
        {"::1 as the endpoint", tcpFlow("com.example.app", std::nullopt, "::1", 1),
         Outcome::declined},
        {"127.0.0.1 after an empty name", tcpFlow("com.example.app", "", "127.0.0.1", 1),
         Outcome::declined},
        {"another loopback address", tcpFlow("com.example.app", std::nullopt, "127.0.0.2", 1),
         Outcome::chosen, macRuleID},
        {"a private address", tcpFlow("com.example.app", std::nullopt, "192.168.1.20", 1),
         Outcome::chosen, macRuleID},
        {"a process that is gone", tcpFlow("com.example.app", "example.com", "1.2.3.4", 9),
         Outcome::chosen, macRuleID, std::nullopt},
        {"a simulator app", tcpFlow("com.example.sim", "example.com", "1.2.3.4", 2),
         Outcome::chosen, simulatorRuleID, "Sim"},
        {"a simulator app whose process is gone",
         tcpFlow("com.example.sim", "example.com", "1.2.3.4", 9), Outcome::declined},
        {"a helper inside a bundle", tcpFlow("tool-helper", "example.com", "1.2.3.4", 3),
         Outcome::chosen, bundleRuleID, "Tool Helper"},
        {"\".app\" inside a name", tcpFlow("com.example.app", "example.com", "1.2.3.4", 4),
         Outcome::chosen, macRuleID, "My.agent"},
        {"a covered host name", tcpFlow("com.example.hosted", "api.example.com", "1.2.3.4", 1),
         Outcome::chosen, hostRuleID},
        {"a subdomain of it", tcpFlow("com.example.hosted", "v2.api.example.com", "1.2.3.4", 1),
         Outcome::chosen, hostRuleID},
        {"an uncovered host name", tcpFlow("com.example.hosted", "cdn.other.com", "1.2.3.4", 1),
         Outcome::declined},
        {"no host name, host rule", tcpFlow("com.example.hosted", std::nullopt, "1.2.3.4", 1),
         Outcome::deferred},
        {"UDP of a rule", udpFlow("com.example.app", std::nullopt, 1), Outcome::udp, macRuleID},
        {"UDP without a name, host rule", udpFlow("com.example.hosted", std::nullopt, 1),
         Outcome::udp},
        {"UDP named and covered", udpFlow("com.example.hosted", "api.example.com", 1), Outcome::udp,
         hostRuleID},
        {"UDP named, not covered", udpFlow("com.example.hosted", "other.com", 1),
         Outcome::declined},
        {"UDP to localhost", udpFlow("com.example.app", "localhost", 1), Outcome::declined},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        made.clear();
        const bool claimed = provider->handleNewFlow(c.flow);
        EXPECT_EQ(claimed, c.outcome != Outcome::declined);
        if (c.outcome == Outcome::declined) {
            EXPECT_TRUE(made.empty());
            continue;
        }
        ASSERT_EQ(made.size(), 1u);
        const ObservedRelay& relay = *made[0];
        EXPECT_EQ(relay.starts, 1);
        EXPECT_EQ(relay.kind == ObservedRelay::Kind::udp, c.outcome == Outcome::udp);
        if (c.outcome == Outcome::deferred)
            EXPECT_TRUE(std::holds_alternative<RuleChoice::Deferred>(relay.rule->value));
        else
            EXPECT_EQ(chosenRule(relay), c.rule);
        if (relay.kind == ObservedRelay::Kind::tcp) {
            EXPECT_EQ(relay.process, c.process);
        }
        EXPECT_EQ(relay.log.get(), &provider->engine().connectionLog());
    }
    EXPECT_EQ(provider->relayCount(), 14u);
}

TEST_F(ProviderTest, DeferredChoiceFollowsTheServerName) {
    ASSERT_TRUE(provider->handleNewFlow(tcpFlow("com.example.hosted", "", "93.184.216.34", 1)));
    auto& chooser = std::get<RuleChoice::Deferred>(made.at(0)->rule->value).chooser;
    ASSERT_TRUE(chooser("api.example.com"));
    EXPECT_EQ(chooser("api.example.com")->ruleID(), hostRuleID);
    EXPECT_EQ(chooser("www.other.com"), nullptr);
    // Without a name the flow's own host, an address here, is judged.
    EXPECT_EQ(chooser(std::nullopt), nullptr);
}

TEST_F(ProviderTest, UDPFlowsGetTheirShaperProcessAndQUICBlocking) {
    ASSERT_TRUE(provider->handleNewFlow(udpFlow("com.example.app", std::nullopt, 3 /* bundle */)));
    ASSERT_TRUE(provider->handleNewFlow(udpFlow("com.example.app", "dns.example", 1)));
    ASSERT_TRUE(provider->handleNewFlow(udpFlow("com.example.hosted", std::nullopt, 1)));
    EXPECT_FALSE(made[0]->blocksQUIC);
    EXPECT_FALSE(made[1]->blocksQUIC);
    EXPECT_EQ(made[0]->process, "Tool Helper");
    EXPECT_EQ(made[1]->process, "example-app");
    EXPECT_EQ(chosenRule(*made[0]), macRuleID);
    // A host-limited app without a name: QUIC blocked, unshaped.
    EXPECT_TRUE(made[2]->blocksQUIC);
    EXPECT_EQ(made[2]->shaper, nullptr);
}

TEST_F(ProviderTest, RelaysLeaveTheTableWhenTheyClose) {
    failTCP = true;
    EXPECT_FALSE(provider->handleNewFlow(tcpFlow("com.example.app", "example.com", "1.2.3.4", 1)));
    EXPECT_FALSE(
        provider->handleNewFlow(tcpFlow("com.example.hosted", std::nullopt, "1.2.3.4", 1)));
    failTCP = false;

    // Refused at once: already gone when handleNewFlow answers that it took the flow.
    closeAtStart = true;
    EXPECT_TRUE(provider->handleNewFlow(tcpFlow("com.example.app", "example.com", "1.2.3.4", 1)));
    EXPECT_EQ(provider->relayCount(), 0u);
    closeAtStart = false;

    ASSERT_TRUE(provider->handleNewFlow(tcpFlow("com.example.app", "example.com", "1.2.3.4", 1)));
    std::weak_ptr<ObservedRelay> relay = made.back();
    made.clear();
    EXPECT_EQ(provider->relayCount(), 1u);
    relay.lock()->onClose(*relay.lock());
    EXPECT_EQ(provider->relayCount(), 0u);
    EXPECT_TRUE(relay.expired()) << "the table held the last reference";

    // A relay that outlives its provider closes without effect.
    ASSERT_TRUE(provider->handleNewFlow(tcpFlow("com.example.app", "example.com", "1.2.3.4", 1)));
    auto survivor = made.back();
    auto log = survivor->log;
    provider.reset();
    survivor->onClose(*survivor);
    EXPECT_TRUE(log->connections(macRuleID, MonotonicClock::now()).empty());
}

TEST_F(ProviderTest, LogsAFlowWhoseProcessIsGone) {
    // Rules by identifier only, so that an unrelated app is declined before any lookup.
    auto rules = configuration();
    rules.rules.resize(2);
    provider->engine().apply(rules, MonotonicClock::now());
    ScopedLogCapture capture;
    provider->handleNewFlow(tcpFlow("com.example.app", "example.com", "1.2.3.4", 9));
    provider->handleNewFlow(tcpFlow("org.unrelated", "example.com", "1.2.3.4", 9));
    auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "com.orvendal.Tardigon.ProxyExtension");
    EXPECT_EQ(entries[0].category, "proxy");
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_EQ(entries[0].message, "Couldn't find the process behind a flow from com.example.app, "
                                  "so simulator rules can't match it");
}

TEST_F(ProviderTest, AnswersTheFiveMessages) {
    provider->engine().apply({}, MonotonicClock::now());
    const std::string unknown = "9C6B5D4A-0000-4000-8000-000000000001";

    auto stats = send(R"({"requestStats":{}})");
    ASSERT_TRUE(stats);
    EXPECT_EQ(encode(*stats), parseJSON(R"({"stats":{"_0":[]}})"));

    auto cleared = send(R"({"clearActivity":{"ruleID":")" + unknown + R"("}})");
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(std::holds_alternative<ProviderReply::Ok>(cleared->value));

    auto connections = send(R"({"requestConnections":{"ruleID":")" + unknown + R"("}})");
    ASSERT_TRUE(connections);
    EXPECT_EQ(encode(*connections), parseJSON(R"({"connections":{"_0":[]}})"));

    auto activity = send(R"({"requestActivity":{"ruleID":")" + unknown + R"("}})");
    ASSERT_TRUE(activity);
    EXPECT_TRUE(std::holds_alternative<ProviderReply::Activity>(activity->value));

    // Applying without a completion still changes the engine.
    ProviderMessage apply{ProviderMessage::ApplyConfiguration{configuration()}};
    provider->handleAppMessage(bytesOf(encodeText(apply)), nullptr);
    stats = send(R"({"requestStats":{}})");
    ASSERT_TRUE(stats);
    EXPECT_EQ(std::get<ProviderReply::Stats>(stats->value).stats.size(), 4u);

    // A connection recorded for a rule comes back in its listing and activity.
    provider->engine().connectionLog().open(macRuleID, "dns.example", "", Transport::udp,
                                            MonotonicClock::now());
    connections = send(R"({"requestConnections":{"ruleID":")" + macRuleID.uuidString() + R"("}})");
    ASSERT_TRUE(connections);
    EXPECT_EQ(std::get<ProviderReply::Connections>(connections->value).connections.size(), 1u);
    activity = send(R"({"requestActivity":{"ruleID":")" + macRuleID.uuidString() + R"("}})");
    ASSERT_TRUE(activity);
    EXPECT_EQ(std::get<ProviderReply::Activity>(activity->value).activity.connections.size(), 1u);
}

TEST_F(ProviderTest, AMessageThatDoesNotDecodeGetsNoBytes) {
    const std::string bad[] = {
        "not json",
        R"({"requestStatistics":{}})",
        R"({"requestStats":{},"clearActivity":{"ruleID":"9C6B5D4A-0000-4000-8000-000000000001"}})",
        R"({"clearActivity":{}})",
        R"({"applyConfiguration":{"_0":{"rules":"none"}}})",
        "\xff\xfe{}",
        "",
    };
    for (const std::string& message : bad) {
        SCOPED_TRACE(message);
        EXPECT_EQ(send(message), std::nullopt);
        provider->handleAppMessage(bytesOf(message), nullptr); // no completion: nothing happens
    }
    auto stats = send(R"({"requestStats":{}})");
    EXPECT_EQ(std::get<ProviderReply::Stats>(stats->value).stats.size(), 4u) << "engine untouched";
}

namespace {

Bytes configurationBytes() {
    return bytesOf(encodeText(configuration()));
}

std::optional<PlatformError> startAndWait(TransparentProxyProvider& provider) {
    std::promise<std::optional<PlatformError>> done;
    provider.startProxy({}, [&](std::optional<PlatformError> error) { done.set_value(error); });
    auto result = done.get_future();
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
}

} // namespace

TEST_F(ProviderTest, StartAppliesTheSavedConfigurationThenTheSettings) {
    struct Case {
        const char* what;
        std::optional<ProviderConfigurationValue> saved;
        std::size_t rules;
    };
    const Case cases[] = {
        {"bytes", configurationBytes(), 4},
        {"text instead of bytes", textOf(configurationBytes()), 0},
        {"bytes that are not a configuration", bytesOf(R"({"rule":[]})"), 0},
        {"nothing saved", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        made.clear();
        provider = TransparentProxyProvider::make({}, paths);
        host = std::make_shared<InMemoryProviderHost>();
        TunnelProviderProtocol protocol;
        if (c.saved)
            protocol.providerConfiguration["configuration"] = *c.saved;
        host->setProtocolConfiguration(protocol);
        provider->setHost(host);
        EXPECT_EQ(startAndWait(*provider), std::nullopt);
        EXPECT_EQ(provider->engine().stats(MonotonicClock::now()).size(), c.rules);
        ASSERT_EQ(host->appliedSettings().size(), 1u);
    }

    const NetworkSettings settings = *host->appliedSettings()[0];
    EXPECT_EQ(settings.tunnelRemoteAddress, "127.0.0.1");
    ASSERT_EQ(settings.includedNetworkRules.size(), 2u);
    EXPECT_EQ(settings.includedNetworkRules[0].protocol, NetworkRuleProtocol::tcp);
    EXPECT_EQ(settings.includedNetworkRules[1].protocol, NetworkRuleProtocol::udp);
    EXPECT_EQ(settings.includedNetworkRules[0].remoteNetwork, std::nullopt);
    const std::vector<std::pair<std::string, int>> excluded = {
        {"224.0.0.0", 4}, {"255.255.255.255", 32}, {"ff00::", 8}};
    ASSERT_EQ(settings.excludedNetworkRules.size(), excluded.size());
    for (std::size_t i = 0; i < excluded.size(); ++i) {
        const NetworkRule& rule = settings.excludedNetworkRules[i];
        EXPECT_EQ(rule.remoteNetwork, (HostEndpoint{excluded[i].first, "0"}));
        EXPECT_EQ(rule.remotePrefix, excluded[i].second);
        EXPECT_EQ(rule.protocol, NetworkRuleProtocol::any);
        EXPECT_EQ(rule.direction, NetworkRuleDirection::outbound);
    }
}

TEST_F(ProviderTest, RefusedSettingsAreLoggedAndHandedToTheStart) {
    ScopedLogCapture capture;
    host->failNetworkSettings(PlatformError::posix(EPERM));
    auto error = startAndWait(*provider);
    EXPECT_EQ(error, PlatformError::posix(EPERM));
    EXPECT_EQ(capture.sink().messages(LogLevel::error),
              std::vector<std::string>{"Failed to apply proxy settings: " +
                                       PlatformError::posix(EPERM).text});
}

TEST_F(ProviderTest, AfterStopNewFlowsAreDeclinedAndRunningRelaysGoOn) {
    ASSERT_TRUE(provider->handleNewFlow(tcpFlow("com.example.app", "example.com", "1.2.3.4", 1)));
    auto running = std::get<RuleChoice::Chosen>(made.at(0)->rule->value).shaper;
    auto upload = [&] {
        return running->schedule(1000, TrafficDirection::upload, false, MonotonicClock::now());
    };
    EXPECT_TRUE(std::holds_alternative<ShapingDecision::Blocked>(upload().value));
    ScopedLogCapture capture;
    bool stopped = false;
    provider->stopProxy(ProviderStopReason::userInitiated, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(capture.sink().messages(LogLevel::info),
              std::vector<std::string>{"Proxy stopping, reason 1"});

    EXPECT_FALSE(provider->handleNewFlow(tcpFlow("com.example.app", "example.com", "1.2.3.4", 1)));
    EXPECT_FALSE(provider->handleNewFlow(udpFlow("com.example.hosted", std::nullopt, 1)));
    EXPECT_EQ(made.size(), 1u);
    EXPECT_EQ(provider->relayCount(), 1u) << "the stop closes no relay";
    // The running relay keeps its shaper, now inactive: it lets everything pass.
    EXPECT_TRUE(std::holds_alternative<ShapingDecision::Deliver>(upload().value));
}

TEST_F(ProviderTest, TellsTheHostWhichAppsItCanNeverClaimAndWhenThatChanges) {
    FlowMetadata named{"com.example.app", tokenFor(1)};
    FlowMetadata unnamed{"com.example.nobody", tokenFor(2)};
    // A simulator rule could match an app of any name; without it only named apps remain.
    EXPECT_TRUE(provider->mightClaimFlowsOf(unnamed));
    auto onlyNamed = configuration();
    onlyNamed.rules.resize(1);
    provider->engine().apply(onlyNamed, MonotonicClock::now());
    EXPECT_TRUE(provider->mightClaimFlowsOf(named));
    EXPECT_FALSE(provider->mightClaimFlowsOf(unnamed));
    EXPECT_FALSE(
        provider->handleNewFlow(tcpFlow("com.example.nobody", "example.com", "1.2.3.4", 2)));

    int before = host->rulesChanges();
    ASSERT_TRUE(send(R"({"applyConfiguration":{"_0":{"rules":[]}}})"));
    EXPECT_EQ(host->rulesChanges(), before + 1);
    EXPECT_FALSE(provider->mightClaimFlowsOf(named));
    provider->stopProxy(ProviderStopReason::userInitiated, {});
    EXPECT_EQ(host->rulesChanges(), before + 2);
}

namespace {

// Notes what the provider announces before each rule change, and whether the rules then in force
// were still the old ones.
class AnnouncedHost : public InMemoryProviderHost {
public:
    void rulesChanging(const ClaimableApps& next) override {
        announced.push_back(next);
        oldRulesStillInForce.push_back(oldRulesInForce());
    }
    std::function<bool()> oldRulesInForce;
    std::vector<ClaimableApps> announced;
    std::vector<bool> oldRulesStillInForce;
};

} // namespace

TEST_F(ProviderTest, AnnouncesWhatNewRulesMayClaimBeforeTheyTakeEffect) {
    auto announcing = std::make_shared<AnnouncedHost>();
    provider->setHost(announcing);
    FlowMetadata app{"com.example.app", tokenFor(1)};
    auto onlyApp = configuration();
    onlyApp.rules.resize(1);
    provider->engine().apply(onlyApp, MonotonicClock::now());
    announcing->oldRulesInForce = [&] { return provider->mightClaimFlowsOf(app); };

    // A disabled rule claims nothing; an enabled one claims its app and those below it.
    auto apply = [&](const ThrottleConfiguration& rules) {
        return send(R"({"applyConfiguration":{"_0":)" + encodeText(rules) + "}}");
    };
    auto named = configuration();
    named.rules.resize(2);
    named.rules[0].appIdentifier = "org.example";
    named.rules[1].isEnabled = false;
    ASSERT_TRUE(apply(named));
    ASSERT_EQ(announcing->announced.size(), 1u);
    EXPECT_EQ(announcing->announced[0], (ClaimableApps{false, {"org.example"}}));
    EXPECT_TRUE(announcing->oldRulesStillInForce[0]);
    EXPECT_TRUE(announcing->announced[0].covers("org.example.child"));
    EXPECT_FALSE(announcing->announced[0].covers("org.examples"));
    EXPECT_FALSE(provider->mightClaimFlowsOf(app));

    // Rules of simulators or bundle paths may claim any app.
    announcing->oldRulesInForce = [] { return true; };
    ASSERT_TRUE(apply(configuration()));
    EXPECT_TRUE(announcing->announced.back().everyApp);
    provider->stopProxy(ProviderStopReason::userInitiated, {});
    EXPECT_EQ(announcing->announced.back(), (ClaimableApps{false, {}}));
    // A start without a saved configuration keeps, and announces, the rules in force.
    provider->startProxy({}, {});
    EXPECT_EQ(announcing->announced.back(), (ClaimableApps{false, {}}));
    EXPECT_EQ(announcing->announced.size(), 4u);
}
