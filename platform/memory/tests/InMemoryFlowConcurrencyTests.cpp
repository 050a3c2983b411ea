#include <gtest/gtest.h>

#include <future>

#include "platform/SerialQueue.h"
#include "platform/memory/InMemoryFlows.h"

using namespace tardigon;

// An echoing relay on its own queue against an app on the test thread: completions arrive on
// pool threads and hop onto the queue, as real relays do, while the app sends and receives.
TEST(InMemoryFlowConcurrency, EchoRelayAgainstAnAppOnAnotherThread) {
    auto flow = std::make_shared<InMemoryTcpFlow>(InMemoryFlowOptions{});
    SerialQueue queue("test.echo");
    std::function<void()> readNext;
    std::promise<void> finished;
    readNext = [&] {
        flow->read([&](std::optional<Bytes> data, std::optional<PlatformError> error) {
            queue.async([&, data = std::move(data), error] {
                if (error || !data || data->empty()) {
                    flow->closeRead(error);
                    flow->closeWrite(error);
                    finished.set_value();
                    return;
                }
                flow->write(*data, [&](std::optional<PlatformError> e) {
                    queue.async([&, e] {
                        if (!e)
                            readNext();
                    });
                });
            });
        });
    };
    flow->setWritesCompleteWhenReceived(true);
    flow->open(std::nullopt, [&](auto) { queue.async([&] { readNext(); }); });

    constexpr int chunks = 3000;
    std::thread app([&] {
        for (int i = 0; i < chunks; ++i)
            flow->appSend(std::to_string(i % 10));
        flow->appFinishSending();
    });
    std::string echoed;
    while (echoed.size() < static_cast<size_t>(chunks)) {
        auto got = flow->appReceive(1, 10);
        if (got.empty())
            break;
        echoed.append(got.begin(), got.end());
    }
    app.join();
    finished.get_future().wait();
    EXPECT_TRUE(flow->waitUntilClosed(5));
    ASSERT_EQ(echoed.size(), static_cast<size_t>(chunks));
    for (int i = 0; i < chunks; ++i)
        ASSERT_EQ(echoed[i], '0' + i % 10) << i;
    EXPECT_EQ(flow->writeClosure(), FlowClosure{});
}
