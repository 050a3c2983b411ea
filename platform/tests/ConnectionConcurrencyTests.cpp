#include <gtest/gtest.h>

#include <future>

#include "TestNetwork.h"
#include "platform/TcpConnection.h"
#include "platform/UdpConnection.h"

using namespace tardigon;

// Many connections on the shared pool at once, each driven from its own queue while other
// threads issue sends and cancels: ThreadSanitizer watches the connection's internals.
TEST(ConnectionConcurrency, ManyConnectionsExchangeAndCancelFromOtherThreads) {
    constexpr int count = 40;
    std::uint16_t port = 0;
    int listener = testnet::listenOnLoopback(SOCK_STREAM, count, port);
    std::vector<std::thread> peers;
    std::thread acceptor([&] {
        for (int i = 0; i < count; ++i) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            peers.emplace_back([fd] {
                char buffer[4096];
                ssize_t n;
                while ((n = read(fd, buffer, sizeof buffer)) > 0)
                    testnet::writeAll(fd, std::string(buffer, static_cast<size_t>(n)));
                close(fd);
            });
        }
    });

    struct Peer {
        SerialQueue queue{"test.many"};
        std::unique_ptr<TcpConnection> connection;
        std::promise<std::string> echoed;
    };
    std::vector<Peer> clients(count);
    for (int i = 0; i < count; ++i) {
        auto& c = clients[i];
        c.connection = std::make_unique<TcpConnection>(NetworkEndpoint{"127.0.0.1", port});
        c.connection->setStateHandler([](const ConnectionState&) {});
        c.connection->start(c.queue);
    }
    // Sends from several threads at once; receives from each connection's queue.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = t; i < count; i += 4)
                clients[i].connection->send(Bytes{'h', 'i'});
        });
    for (auto& t : senders)
        t.join();
    for (auto& c : clients)
        c.connection->receive(2, 2, [&c](auto content, bool, auto error) {
            c.echoed.set_value(error ? error->text : std::string(content->begin(), content->end()));
        });
    for (auto& c : clients)
        EXPECT_EQ(c.echoed.get_future().get(), "hi");

    std::vector<std::thread> cancellers;
    for (int t = 0; t < 4; ++t)
        cancellers.emplace_back([&, t] {
            for (int i = t; i < count; i += 4)
                clients[i].connection->cancel();
        });
    for (auto& t : cancellers)
        t.join();
    for (auto& c : clients) {
        c.queue.sync([] {});
        EXPECT_EQ(c.connection->state().kind, ConnectionState::Kind::cancelled);
    }
    clients.clear();
    acceptor.join();
    for (auto& p : peers)
        p.join();
    close(listener);
}
