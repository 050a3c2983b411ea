#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "platform/ProxyProvider.h"
#include "platform/linux/InterceptionSupport.h"
#include "platform/linux/LinuxUdpFlow.h"
#include "platform/linux/SocketOwners.h"
#include "shaping/MonotonicClock.h"

namespace tardigon::detail {

// The transparent UDP side: one socket per address family receives what the kernel diverts,
// flows are found by the app's source address, and answers leave from a transparent socket
// bound to the address the app expects them from.
class UdpHub : public std::enable_shared_from_this<UdpHub> {
public:
    UdpHub(asio::io_context& context, std::weak_ptr<ProxyProvider> provider,
           std::shared_ptr<SocketOwners> owners);

    std::optional<std::string> open(std::uint16_t& port);

    // Stops catching new datagrams. Flows already handed over, and declined sources already
    // passed through, go on: their replies still reach the app, and the hub lives (its sweep
    // holds it) until the last of them has gone idle.
    void close();

    void sendToApp(const udp::endpoint& app, const HostEndpoint& from, const Bytes& data);

    void remove(const udp::endpoint& app, const LinuxUdpFlow* flow);

private:
    void receive(udp::socket& socket);
    void drain(udp::socket& socket);
    void dispatch(const udp::endpoint& app, const udp::endpoint& to, const sockaddr_storage& source,
                  Bytes data);

public:
    // A declined UDP source: its datagrams leave from one marked socket of ours, and what comes
    // back is handed to the app from the address it came from.
    class UdpPassthroughSession : public std::enable_shared_from_this<UdpPassthroughSession> {
    public:
        UdpPassthroughSession(asio::io_context& context, std::weak_ptr<UdpHub> hub,
                              udp::endpoint app);

        void send(Bytes data, const udp::endpoint& to);

        bool idle(double now) const;
        void close();

    private:
        void receive();

        udp::socket socket_;
        std::weak_ptr<UdpHub> hub_;
        udp::endpoint app_;
        udp::endpoint from_;
        std::array<std::uint8_t, 65536> buffer_{};
        double lastActivity_ = MonotonicClock::now();
    };

private:
    std::shared_ptr<udp::socket> replySocket(const udp::endpoint& from, const udp::endpoint& app);

    // Every 30 s: ends silent flows, forgets silent pass-through sessions and reply sockets.
    void sweep();

    struct Reply {
        std::shared_ptr<udp::socket> socket;
        double lastUsed = 0;
    };

    asio::io_context& context_;
    std::weak_ptr<ProxyProvider> provider_;
    std::shared_ptr<SocketOwners> owners_; // none once closed, or where the kernel has no hooks
    asio::steady_timer timer_;
    std::vector<std::unique_ptr<udp::socket>> sockets_;
    std::mutex mutex_; // guards flows_, passthroughs_, replies_, closed_ and the timer
    bool closed_ = false;
    std::map<udp::endpoint, std::shared_ptr<LinuxUdpFlow>> flows_;
    std::map<udp::endpoint, std::shared_ptr<UdpPassthroughSession>> passthroughs_;
    std::map<udp::endpoint, Reply> replies_;
};

} // namespace tardigon::detail
