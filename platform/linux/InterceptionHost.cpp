#include "platform/linux/InterceptionHost.h"
#include "platform/AcceptCloseOnExec.h"
#include "platform/CloseOnExec.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <fcntl.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Logger.h"
#include "platform/linux/ConnectionTracking.h"
#include "platform/linux/Interception.h"
#include "platform/linux/InterceptionSupport.h"
#include "platform/linux/LinuxTcpFlow.h"
#include "platform/linux/ProcessIdentity.h"
#include "platform/linux/SocketOwners.h"
#include "platform/linux/TcpPassthrough.h"
#include "platform/linux/UdpHub.h"

namespace tardigon {

using namespace detail;

struct InterceptionHost::Impl : std::enable_shared_from_this<InterceptionHost::Impl> {
    Impl(std::weak_ptr<ProxyProvider> provider, ConfigurationSource configuration, ThreadPool& pool,
         std::optional<uid_t> servedUser)
        : provider(std::move(provider)), configuration(std::move(configuration)), pool(pool),
          servedUser(servedUser) {}

    std::weak_ptr<ProxyProvider> provider;
    ConfigurationSource configuration;
    ThreadPool& pool;
    const std::optional<uid_t> servedUser;

    // A flow needs descriptors for its app's socket, its owner's lookup and its way out; after a
    // shortage the listener takes connections one at a time until plenty are free again.
    static constexpr std::size_t descriptorsForAFlow = 8;
    static constexpr std::size_t plentyOfDescriptors = 64;

    std::mutex mutex; // guards what follows
    // A listener's acceptor is used on its strand only: the accept chain and the close at a
    // stop run on different threads, and each pending accept keeps its listener alive.
    struct Listener {
        // Set when an accept found no descriptor, cleared once plenty are free again.
        bool shortOfDescriptors = false;
        bool letOneIn = false; // the accept in flight came in on a count of spare descriptors
        explicit Listener(asio::io_context& context)
            : context(context), strand(context.get_executor()), acceptor(strand) {}
        asio::io_context& context;
        Strand strand;
        tcp::acceptor acceptor;
        tcp::endpoint address; // where it listens: every connection it takes arrives there
    };
    std::vector<std::shared_ptr<Listener>> acceptors;
    std::shared_ptr<UdpHub> udp;
    std::uint16_t tcpPort = 0;
    std::uint16_t udpPort = 0;
    bool installed = false;
    bool ownersTried = false;

    std::mutex ownersMutex; // guards what follows; taken alone or inside `mutex`, never around it
    std::shared_ptr<SocketOwners> owners;
    // What the provider's rules claim: unknown (every app) until it says; and while it changes
    // them, what the new ones will.
    ClaimableApps claimable;
    std::optional<ClaimableApps> changing;

    std::shared_ptr<SocketOwners> currentOwners() {
        std::lock_guard lock(ownersMutex);
        return owners;
    }

    // The kernel's record of socket owners, in force while the interception is.
    std::shared_ptr<SocketOwners> installOwners() {
        if (auto existing = currentOwners())
            return existing;
        std::string error;
        // Held throughout, so that no rule change falls between what the maps are made from
        // and the moment they are in place.
        std::unique_lock lock(ownersMutex);
        auto fresh = SocketOwners::install(error, claimable);
        if (fresh && changing)
            fresh->rulesChanging(*changing);
        owners = fresh;
        lock.unlock();
        if (!fresh && !ownersTried)
            hostLog().error(
                "Finding the process behind each flow falls back to scanning every process (" +
                error + "), and apps no rule names still pass through the daemon");
        if (fresh && !fresh->marksDeclined() && !ownersTried)
            hostLog().error("Apps no rule names still pass through the daemon (" +
                            fresh->marksError() + ")");
        if (fresh && fresh->marksDeclined() && !fresh->unnamedApps() && !ownersTried)
            hostLog().error("The first connection of each new process passes through the daemon (" +
                            fresh->unnamedError() + ")");
        if (fresh && !fresh->connectError().empty() && !ownersTried)
            hostLog().error("A socket made before a rule change follows the rules of its making (" +
                            fresh->connectError() + ")");
        ownersTried = true;
        return fresh;
    }

    std::optional<std::string> openTcp() {
        for (auto [address, v6] : {std::pair{asio::ip::make_address("127.0.0.1"), false},
                                   std::pair{asio::ip::make_address("::1"), true}}) {
            auto listener = std::make_shared<Listener>(pool.context());
            auto* acceptor = &listener->acceptor;
            asio::error_code error;
            acceptor->open(v6 ? tcp::v6() : tcp::v4(), error);
            if (!error)
                setCloseOnExec(acceptor->native_handle());
            if (!error)
                acceptor->set_option(tcp::acceptor::reuse_address(true), error);
            if (!error)
                acceptor->bind(tcp::endpoint(address, tcpPort), error);
            if (!error)
                acceptor->listen(1024, error);
            if (error) {
                if (v6)
                    continue; // no IPv6 here
                return "TCP listener: " + error.message();
            }
            listener->address = acceptor->local_endpoint(error);
            if (error)
                return "TCP listener: " + error.message();
            tcpPort = listener->address.port();
            asio::post(listener->strand,
                       [self = shared_from_this(), listener] { self->accept(listener); });
            acceptors.push_back(std::move(listener));
        }
        return std::nullopt;
    }

    // How many descriptors could be opened now, counting up to `wanted`.
    static std::size_t spareDescriptors(int fd, std::size_t wanted) {
        std::vector<int> opened;
        for (int spare; opened.size() < wanted && (spare = fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0;)
            opened.push_back(spare);
        for (int spare : opened)
            ::close(spare);
        return opened.size();
    }

    // Runs on the listener's strand.
    void accept(const std::shared_ptr<Listener>& listener) {
        if (!listener->acceptor.is_open())
            return;
        if (listener->shortOfDescriptors) {
            // A connection taken with the last descriptors would be reset, as its owner's lookup
            // and its way out need some too: it waits in the backlog until a flow's worth is free.
            // One is let in at a time, and takes its own before the next is.
            if (std::exchange(listener->letOneIn, false))
                return waitForDescriptors(listener);
            std::size_t spare =
                spareDescriptors(listener->acceptor.native_handle(), plentyOfDescriptors);
            if (spare >= plentyOfDescriptors)
                listener->shortOfDescriptors = false;
            else if (spare < descriptorsForAFlow)
                return waitForDescriptors(listener);
            else
                listener->letOneIn = true;
        }
        listener->acceptor.async_wait(
            tcp::acceptor::wait_read,
            asio::bind_executor(
                listener->strand, [self = shared_from_this(), listener](asio::error_code error) {
                    if (error == asio::error::operation_aborted || !listener->acceptor.is_open())
                        return;
                    tcp::socket socket(listener->context);
                    tcp::endpoint peer;
                    if (!error)
                        error = acceptCloseOnExec(listener->acceptor, socket, &peer);
                    if (nothingToAccept(error))
                        return self->accept(listener);
                    if (!error) {
                        // The next connection is accepted while this one's owner is looked up and
                        // the provider decides: arrivals do not queue behind each other.
                        self->accept(listener);
                        self->place(std::move(socket), listener->context, peer, listener->address);
                        return;
                    }
                    if (error == asio::error::no_descriptors) {
                        // Out of descriptors: waiting lets closing flows free some instead of
                        // spinning.
                        listener->shortOfDescriptors = true;
                        return self->waitForDescriptors(listener);
                    }
                    self->accept(listener);
                }));
    }

    void waitForDescriptors(const std::shared_ptr<Listener>& listener) {
        auto timer =
            std::make_shared<asio::steady_timer>(listener->strand, std::chrono::milliseconds(50));
        timer->async_wait(
            [self = shared_from_this(), listener, timer](const asio::error_code& waited) {
                if (!waited)
                    self->accept(listener);
            });
    }

    // A flow is looked up and relayed on one thread: the relay's queue, the app's socket and the
    // server connection share it, so moving a buffer never wakes another thread. That is the
    // accepting thread unless it already carries more flows than another; moving the socket
    // costs a wake-up there, which flows arriving one after another should not pay.
    void place(tcp::socket socket, asio::io_context& accepting, tcp::endpoint peer,
               tcp::endpoint localEndpoint) {
        auto& chosen = pool.placeFlow(accepting);
        auto held = pool.hold(chosen);
        // Already on the thread that keeps it: a hop to itself would only cost a turn of the
        // loop (and a look at the poller) per flow.
        if (&chosen == &accepting)
            return arrived(std::move(socket), std::move(held), peer, localEndpoint);
        asio::error_code error;
        int fd = socket.release(error);
        if (error || fd < 0)
            return;
        // Registering the descriptor can fail (no memory for the poller); that loses this flow,
        // not the thread.
        tcp::socket moved(chosen);
        moved.assign(peer.protocol(), fd, error);
        if (error) {
            ::close(fd);
            return;
        }
        asio::post(moved.get_executor(), [self = shared_from_this(), socket = std::move(moved),
                                          held = std::move(held), peer, localEndpoint]() mutable {
            self->arrived(std::move(socket), std::move(held), peer, localEndpoint);
        });
    }

    // `peer`: the app's address as the accept reported it; `localEndpoint`: the listener's.
    void arrived(tcp::socket socket, std::shared_ptr<void> held, const tcp::endpoint& peer,
                 const tcp::endpoint& localEndpoint) {
        sockaddr_storage original{};
        socklen_t length = sizeof original;
        int fd = socket.native_handle();
        asio::error_code error;
        // Non-blocking before the first operation, which would otherwise make it so itself and
        // leave the flow's first plain read to ask again.
        socket.non_blocking(true, error);
        if (error)
            return;
        bool v6 = localEndpoint.address().is_v6();
        int rc = v6 ? getsockopt(fd, SOL_IPV6, originalDestinationIPv6, &original, &length)
                    : getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &original, &length);
        if (rc != 0) {
            // Someone connected to the listener itself; nothing to relay.
            resetSocket(socket);
            return;
        }
        auto destination = endpointOf<tcp::endpoint>(original);
        auto local = storageOf(peer.address(), peer.port());
        auto owners = currentOwners();
        // Read before the provider decides, so that a declination never outlives a rule change.
        std::uint64_t epoch = owners ? owners->epoch() : 0;
        std::optional<SocketOwners::Owner> owner;
        std::optional<ProcessIdentity> identity;
        // The kernel filed the connection's owner under the addresses it was made with.
        if (owners) {
            if (auto filed = owners->ownerOfConnection(local, original)) {
                if ((identity = ProcessIdentity::forOwner(*filed, *owners)))
                    owner = filed;
            }
        }
        if (!identity) {
            // The redirect may have moved the app's source port; connection tracking knows its
            // own.
            if (auto tracked = ConnectionTracking::original(
                    IPPROTO_TCP, storageOf(localEndpoint.address(), localEndpoint.port()), local))
                local = tracked->source;
            identity =
                ProcessIdentity::forSocket(IPPROTO_TCP, local, &original, owners.get(), &owner);
        }
        if (owner)
            owners->learnCgroup(*owner);
        auto flow = std::make_shared<LinuxTcpFlow>(
            std::move(socket), metadataOf(identity),
            hostEndpointOf(destination.address(), destination.port()), std::move(held));
        auto target = provider.lock();
        if (target && target->handleNewFlow(flow))
            return;
        // No rule can name this process: its later connections go out without the daemon.
        if (target && owners && owner && !target->mightClaimFlowsOf(flow->metadata()))
            owners->decline(*owner, epoch);
        // Declined: the flow object never started, so its socket is still ours to pass on.
        flowDeclined(std::move(flow), destination);
    }

    void flowDeclined(std::shared_ptr<LinuxTcpFlow> flow, tcp::endpoint destination);

    // `closed` runs once every socket is closed: an acceptor closes on its own strand, after this
    // returns, and a caller that reports the outcome must not do so while a listener still stands.
    void closeSockets(std::function<void()> closed = {}) {
        auto remaining = std::make_shared<std::atomic<std::size_t>>(acceptors.size());
        auto done = std::make_shared<std::function<void()>>(std::move(closed));
        for (auto& listener : acceptors)
            asio::post(listener->strand, [listener, remaining, done] {
                asio::error_code ignored;
                listener->acceptor.close(ignored);
                if (remaining->fetch_sub(1) == 1 && *done)
                    (*done)();
            });
        if (acceptors.empty() && *done)
            asio::post(pool.context(), *done);
        acceptors.clear();
        if (udp)
            udp->close();
        udp.reset();
        tcpPort = udpPort = 0;
        std::lock_guard lock(ownersMutex);
        owners.reset();
    }
};

void InterceptionHost::Impl::flowDeclined(std::shared_ptr<LinuxTcpFlow> flow,
                                          tcp::endpoint destination) {
    auto held = flow->releaseHeld();
    std::make_shared<TcpPassthrough>(flow->releaseSocket(), destination, std::move(held))->start();
}

std::shared_ptr<InterceptionHost> InterceptionHost::make(std::weak_ptr<ProxyProvider> provider,
                                                         ConfigurationSource configuration,
                                                         ThreadPool& pool,
                                                         std::optional<uid_t> servedUser) {
    auto host = std::shared_ptr<InterceptionHost>(new InterceptionHost());
    host->impl_ =
        std::make_shared<Impl>(std::move(provider), std::move(configuration), pool, servedUser);
    return host;
}

InterceptionHost::~InterceptionHost() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->installed)
        Interception::remove();
    impl_->closeSockets();
}

void InterceptionHost::rulesChanging(const ClaimableApps& next) {
    std::lock_guard lock(impl_->ownersMutex);
    impl_->changing = next;
    if (impl_->owners)
        impl_->owners->rulesChanging(next);
}

void InterceptionHost::rulesChanged() {
    std::lock_guard lock(impl_->ownersMutex);
    if (impl_->changing)
        impl_->claimable = *std::exchange(impl_->changing, std::nullopt);
    if (impl_->owners)
        impl_->owners->rulesChanged(impl_->claimable);
}

std::optional<TunnelProviderProtocol> InterceptionHost::protocolConfiguration() const {
    return impl_->configuration ? impl_->configuration() : std::nullopt;
}

void InterceptionHost::applyNetworkSettings(std::optional<NetworkSettings> settings,
                                            SettingsCompletion completion) {
    auto report = [context = &impl_->pool.context(), completion = std::move(completion)](
                      std::optional<PlatformError> failure) mutable {
        asio::post(*context, [completion = std::move(completion), failure = std::move(failure)] {
            if (completion)
                completion(failure);
        });
    };
    {
        std::lock_guard lock(impl_->mutex);
        if (!settings) {
            if (impl_->installed)
                Interception::remove();
            impl_->installed = false;
            impl_->closeSockets();
        } else {
            Interception::Plan plan;
            for (const auto& rule : settings->includedNetworkRules) {
                if (rule.direction == NetworkRuleDirection::inbound)
                    continue;
                plan.tcp |= rule.protocol != NetworkRuleProtocol::udp;
                plan.udp |= rule.protocol != NetworkRuleProtocol::tcp;
            }
            for (const auto& rule : settings->excludedNetworkRules) {
                if (!rule.remoteNetwork || rule.direction == NetworkRuleDirection::inbound)
                    continue;
                plan.excluded.push_back(
                    {rule.remoteNetwork->hostname, rule.remotePrefix,
                     rule.protocol == NetworkRuleProtocol::tcp   ? Interception::Protocol::tcp
                     : rule.protocol == NetworkRuleProtocol::udp ? Interception::Protocol::udp
                                                                 : Interception::Protocol::any});
            }
            std::optional<std::string> error;
            auto owners = impl_->installOwners();
            if (plan.tcp && impl_->acceptors.empty())
                error = impl_->openTcp();
            if (!error && plan.udp && !impl_->udp) {
                auto hub = std::make_shared<UdpHub>(impl_->pool.context(), impl_->provider, owners);
                std::uint16_t port = 0;
                error = hub->open(port);
                if (!error) {
                    impl_->udp = hub;
                    impl_->udpPort = port;
                }
            }
            plan.tcpPort = impl_->tcpPort;
            plan.udpPort = impl_->udpPort;
            plan.user = impl_->servedUser;
            if (!error)
                error = Interception::install(plan);
            if (error) {
                hostLog().error("Couldn't intercept traffic: " + *error);
                Interception::remove();
                impl_->installed = false;
                PlatformError failure{std::string(appProxyErrorDomain),
                                      static_cast<std::int64_t>(AppProxyErrorCode::invalidArgument),
                                      *error};
                // The refusal is reported once the listeners opened for it are closed.
                impl_->closeSockets(
                    [report = std::make_shared<decltype(report)>(std::move(report)),
                     failure = std::move(failure)]() mutable { (*report)(failure); });
                return;
            } else {
                impl_->installed = true;
            }
        }
    }
    report(std::nullopt);
}

} // namespace tardigon
