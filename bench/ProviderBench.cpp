#include "AllocationCounter.h"

#include <future>
#include <memory>

#include "DelayLine.h"
#include "TransparentProxyProvider.h"
#include "platform/linux/ConnectionTracking.h"
#include "platform/linux/ProcessIdentity.h"
#include "platform/linux/SocketOwners.h"
#include "platform/memory/InMemoryFlows.h"
#include "shaping/MonotonicClock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tardigon {
namespace {

struct ClosingRelay : FlowRelay {
    explicit ClosingRelay(RelayCloseCallback close) : onClose(std::move(close)) {}
    void start() override { onClose(*this); }
    RelayCloseCallback onClose;
};

struct Admission {
    ProcessPathCache paths{
        [](const Bytes&) -> std::optional<std::string> { return "/usr/bin/example-app"; }};
    std::shared_ptr<TransparentProxyProvider> provider;
    std::shared_ptr<AppProxyFlow> flow;

    // Twenty rules for other apps, and one for `ruled` when given.
    explicit Admission(const std::string& signingIdentifier, const std::string& ruled = "") {
        TransparentProxyProvider::RelayFactory factory;
        factory.makeTCP = [](auto, auto, auto, auto, RelayCloseCallback onClose) {
            return std::make_shared<ClosingRelay>(std::move(onClose));
        };
        provider = TransparentProxyProvider::make(factory, paths);
        std::vector<AppRule> rules;
        for (int i = 0; i < 20; ++i) {
            AppRule rule;
            rule.id = UUID::random();
            rule.appIdentifier = "com.example.app" + std::to_string(i);
            rules.push_back(rule);
        }
        if (!ruled.empty()) {
            AppRule rule;
            rule.id = UUID::random();
            rule.appIdentifier = ruled;
            rules.push_back(rule);
        }
        provider->engine().apply({rules, std::nullopt}, MonotonicClock::now());
        InMemoryFlowOptions options;
        options.metadata = {signingIdentifier, Bytes(32, 1)};
        options.remoteHostname = "api.example.com";
        options.remoteEndpoint = HostEndpoint{"93.184.216.34", "443"};
        flow = std::make_shared<InMemoryTcpFlow>(options);
    }
};

// Every flow of the machine passes here: nearly all belong to apps no rule names ("declined");
// a targeted app's flow goes on to the cached process path, its source, the rule and the table.
void BM_Admission(benchmark::State& state, const char* signingIdentifier) {
    Admission admission(signingIdentifier);
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(admission.provider->handleNewFlow(admission.flow));
    reportAllocations(state, start);
}
BENCHMARK_CAPTURE(BM_Admission, declined, "org.unrelated.app");
BENCHMARK_CAPTURE(BM_Admission, claimed, "com.example.app7");

// One caught TCP flow's arrival as the host does it: the app's own address from connection
// tracking, who owns its socket (sock_diag for that one socket, then the kernel's record of the
// owner, as root; without that record the scan of /proc), the flow with its metadata, and the
// provider's decision: declined (no rule names the app) or claimed (up to the relay's creation).
void BM_OwnerLookupAndDecision(benchmark::State& state, bool claimed) {
    std::string error;
    auto owners = SocketOwners::install(error); // before the connection, so that it is recorded
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int server = accept(listener, nullptr, nullptr);
    sockaddr_storage local{}, remote{}, accepted{}, peer{};
    length = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    getpeername(client, reinterpret_cast<sockaddr*>(&remote), &length);
    length = sizeof accepted;
    getsockname(server, reinterpret_cast<sockaddr*>(&accepted), &length);
    length = sizeof peer;
    getpeername(server, reinterpret_cast<sockaddr*>(&peer), &length);

    auto self = ProcessIdentity::forProcess(getpid());
    Admission admission("unused", claimed && self ? self->signingIdentifier : "");
    long long start = gAllocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ConnectionTracking::original(IPPROTO_TCP, accepted, peer));
        std::optional<SocketOwners::Owner> owner;
        auto identity =
            ProcessIdentity::forSocket(IPPROTO_TCP, local, &remote, owners.get(), &owner);
        InMemoryFlowOptions options;
        if (identity) {
            options.metadata.sourceAppSigningIdentifier = identity->signingIdentifier;
            options.metadata.sourceAppAuditToken.assign(identity->auditToken.begin(),
                                                        identity->auditToken.end());
        }
        options.remoteEndpoint = HostEndpoint{"93.184.216.34", "443"};
        auto flow = std::make_shared<InMemoryTcpFlow>(options);
        benchmark::DoNotOptimize(admission.provider->handleNewFlow(flow));
    }
    reportAllocations(state, start);
    state.SetLabel(owners ? "kernel owner record" : "scan of /proc (" + error + ")");
    close(client);
    close(server);
    close(listener);
}
BENCHMARK_CAPTURE(BM_OwnerLookupAndDecision, declined, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_OwnerLookupAndDecision, claimed, true)->UseRealTime();

// What the identity cache spares each flow of a known process: every file of /proc/PID read.
void BM_ProcessIdentityUncached(benchmark::State& state) {
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(ProcessIdentity::forProcess(getpid()));
    reportAllocations(state, start);
}
BENCHMARK(BM_ProcessIdentityUncached)->UseRealTime();

// One relay direction under load: a batch of slices scheduled, then handed on by the timer.
void BM_DelayLineItems(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    SerialQueue queue("bench.delayline");
    auto line = queue.sync([&] { return std::make_shared<DelayLine>(queue); });
    long long start = gAllocations.load();
    for (auto _ : state) {
        std::promise<void> done;
        int left = batch;
        queue.async([&] {
            const double now = MonotonicClock::now();
            for (int i = 0; i < batch; ++i)
                line->schedule(now, [&] {
                    if (--left == 0)
                        done.set_value();
                });
        });
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    reportAllocations(state, start);
    queue.sync([&] { line.reset(); });
}
BENCHMARK(BM_DelayLineItems)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

} // namespace
} // namespace tardigon

BENCHMARK_MAIN();
