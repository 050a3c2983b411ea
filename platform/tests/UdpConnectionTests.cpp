#include <gtest/gtest.h>

#include <future>

#include "TestNetwork.h"
#include "platform/UdpConnection.h"

namespace udp_connection_tests {

using namespace tardigon;
using testnet::Received;
using Kind = ConnectionState::Kind;

namespace {

// Answers every datagram with "re:" and the datagram.
class UdpEcho {
public:
    UdpEcho() : fd_(testnet::listenOnLoopback(SOCK_DGRAM, 0, port_)) {
        thread_ = std::thread([this] {
            char buffer[70000];
            for (;;) {
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
                // After shutdown() reads return at once, with no sender.
                if (n < 0 || length == 0)
                    return;
                std::string reply = "re:" + std::string(buffer, static_cast<size_t>(n));
                sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       length);
            }
        });
    }
    ~UdpEcho() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    int fd_;
    std::thread thread_;
};

} // namespace

TEST(UdpConnection, DatagramsKeepTheirBoundariesBothWays) {
    UdpEcho echo;
    SerialQueue queue("test.udp");
    UdpConnection connection({"127.0.0.1", echo.port()});
    testnet::Inbox<ConnectionState> states;
    testnet::Inbox<Received> replies;
    connection.setStateHandler([&](const ConnectionState& s) { states.put(s); });
    auto receive = [&] {
        connection.receiveMessage([&](auto c, bool complete, auto e) {
            replies.put({std::move(c), complete, std::move(e)});
        });
    };
    connection.start(queue);
    std::vector<std::string> datagrams = {"first", "", std::string(60000, 'x'), "last"};
    testnet::Inbox<std::optional<PlatformError>> sent;
    for (const auto& d : datagrams) {
        receive();
        connection.send(Bytes(d.begin(), d.end()), [&](auto e) { sent.put(e); });
    }
    auto got = replies.waitFor(datagrams.size());
    ASSERT_EQ(got.size(), datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        ASSERT_TRUE(got[i].content);
        EXPECT_EQ(std::string(got[i].content->begin(), got[i].content->end()),
                  "re:" + datagrams[i]);
        EXPECT_TRUE(got[i].isComplete);
        EXPECT_FALSE(got[i].error);
    }
    for (auto& e : sent.waitFor(datagrams.size()))
        EXPECT_FALSE(e);
    EXPECT_EQ(connection.remoteEndpoint(), (NetworkEndpoint{"127.0.0.1", echo.port()}));
    EXPECT_EQ(states.now().at(0).kind, Kind::preparing);
    EXPECT_EQ(states.now().at(1).kind, Kind::ready);
}

TEST(UdpConnection, ClosedPortFailsTheConnectionWithECONNREFUSED) {
    std::uint16_t port = 0;
    close(testnet::listenOnLoopback(SOCK_DGRAM, 0, port));
    SerialQueue queue("test.udp.refused");
    UdpConnection connection({"127.0.0.1", port});
    std::promise<ConnectionState> failed;
    std::promise<Received> received;
    connection.setStateHandler([&](const ConnectionState& s) {
        if (s.kind == Kind::failed)
            failed.set_value(s);
    });
    connection.start(queue);
    connection.receiveMessage([&](auto c, bool complete, auto e) {
        received.set_value({std::move(c), complete, std::move(e)});
    });
    connection.send(Bytes{1, 2, 3});
    auto state = failed.get_future().get();
    ASSERT_TRUE(state.error);
    EXPECT_TRUE(state.error->isPOSIX(ECONNREFUSED)) << state.error->text;
    EXPECT_EQ(received.get_future().get().error, state.error);
}

TEST(UdpConnection, CancelEndsAPendingReceive) {
    UdpEcho echo;
    SerialQueue queue("test.udp.cancel");
    UdpConnection connection({"localhost", echo.port()});
    std::promise<Received> received;
    std::promise<ConnectionState> cancelled;
    connection.setStateHandler([&](const ConnectionState& s) {
        if (s.kind == Kind::cancelled)
            cancelled.set_value(s);
    });
    connection.start(queue);
    connection.receiveMessage([&](auto c, bool complete, auto e) {
        received.set_value({std::move(c), complete, std::move(e)});
    });
    connection.cancel();
    EXPECT_EQ(cancelled.get_future().get().kind, Kind::cancelled);
    auto got = received.get_future().get();
    EXPECT_TRUE(got.error && got.error->isPOSIX(ECANCELED));
}

} // namespace udp_connection_tests
