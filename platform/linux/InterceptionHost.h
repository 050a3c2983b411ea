#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "platform/ProxyProvider.h"
#include "platform/ThreadPool.h"

namespace tardigon {

// Plays the operating system around a provider on Linux. When the provider's network settings
// arrive, the host opens a redirect listener and a transparent UDP socket on loopback and puts
// the kernel rules in force (linux/Interception.h); each caught TCP connection becomes an
// AppProxyTcpFlow and each UDP source address an AppProxyUdpFlow, with the process behind it in
// the metadata, and goes to the provider's handleNewFlow. A flow the provider declines is relayed
// untouched, as the operating system would. The process behind a flow is the one the kernel
// recorded when it connected (linux/SocketOwners.h); once the provider says no rule can name a
// process, its later sockets are marked in the kernel and never reach the daemon, until the
// rules change; and a process that no rule the provider announced (rulesChanging) can name is
// kept away from the daemon by the kernel from its first socket on. Settings of none withdraw the
// rules and close the sockets; flows already handed over live on.
class InterceptionHost : public ProviderHost,
                         public std::enable_shared_from_this<InterceptionHost> {
public:
    using ConfigurationSource = std::function<std::optional<TunnelProviderProtocol>()>;

    // `servedUser`: the one user whose programs are intercepted; none for every user's.
    static std::shared_ptr<InterceptionHost> make(std::weak_ptr<ProxyProvider> provider,
                                                  ConfigurationSource configuration,
                                                  ThreadPool& pool = ThreadPool::shared(),
                                                  std::optional<uid_t> servedUser = std::nullopt);
    ~InterceptionHost() override;

    void applyNetworkSettings(std::optional<NetworkSettings> settings,
                              SettingsCompletion completion) override;
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override;
    void rulesChanging(const ClaimableApps& next) override;
    void rulesChanged() override;

    // Seconds a UDP flow may stay silent in both directions before its app side ends.
    static constexpr double udpIdleSeconds = 120;

    struct Impl;

private:
    InterceptionHost() = default;
    std::shared_ptr<Impl> impl_;
};

} // namespace tardigon
