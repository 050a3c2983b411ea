#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "platform/BufferPool.h"
#include "platform/SerialQueue.h"
#include "platform/ThreadPool.h"

using namespace tardigon;

namespace {

template <class F> auto onContext(asio::io_context& context, F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    asio::post(context, [&task] { task(); });
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
}

} // namespace

// What a handler sets up stays on its thread (a flow's relay and connection with the flow),
// while new work from outside is spread over every thread.
TEST(ThreadPool, KeepsNewWorkOnTheCallersThreadAndSpreadsTheRest) {
    ThreadPool pool(3);
    std::set<asio::io_context*> spread;
    for (int i = 0; i < 3; ++i)
        spread.insert(&pool.context());
    EXPECT_EQ(spread.size(), 3u);
    EXPECT_EQ(pool.currentContext(), nullptr);

    asio::io_context& first = pool.nextContext();
    auto [own, current, next] = onContext(first, [&] {
        return std::tuple{&pool.context(), pool.currentContext(), &pool.nextContext()};
    });
    EXPECT_EQ(own, &first);
    EXPECT_EQ(current, &first);
    EXPECT_TRUE(spread.count(next));

    // Another pool's thread is not one of this pool's.
    ThreadPool other(1);
    EXPECT_EQ(onContext(other.nextContext(), [&] { return pool.currentContext(); }), nullptr);
}

// A queue made on a pool thread runs all its work on that one thread, however it is reached.
TEST(ThreadPool, QueueMadeOnAPoolThreadRunsOnThatThread) {
    ThreadPool pool(4);
    asio::io_context& context = pool.nextContext();
    auto [queue, home] = onContext(context, [&] {
        return std::pair{SerialQueue("test.home", pool), std::this_thread::get_id()};
    });
    std::vector<std::thread::id> ran(20);
    std::promise<void> done;
    for (std::size_t i = 0; i < ran.size(); ++i)
        queue.asyncAfter(i % 2 ? 0.001 : 0, [&, i] {
            ran[i] = std::this_thread::get_id();
            if (i + 1 == ran.size())
                done.set_value();
        });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    queue.sync([] {});
    for (auto id : ran)
        EXPECT_EQ(id, home);
}

// A new flow stays on the thread that found it (no hand-off) until that thread carries more
// than one flow above the least held one; a flow's count ends with its token.
TEST(ThreadPool, PlacesAFlowOnTheFindingThreadUnlessItCarriesMore) {
    struct Case {
        const char* name;
        std::vector<int> held; // per context; the first is the finding thread
        std::size_t placed;
    };
    for (const auto& c : {Case{"all free", {0, 0, 0}, 0}, Case{"one above", {1, 0, 0}, 0},
                          Case{"two above", {2, 0, 1}, 1}, Case{"least is last", {3, 2, 1}, 2},
                          Case{"others busier", {1, 3, 3}, 0}}) {
        SCOPED_TRACE(c.name);
        ThreadPool pool(c.held.size());
        std::vector<asio::io_context*> contexts;
        for (std::size_t i = 0; i < c.held.size(); ++i)
            contexts.push_back(&pool.nextContext());
        std::vector<std::shared_ptr<void>> tokens;
        for (std::size_t i = 0; i < c.held.size(); ++i)
            for (int k = 0; k < c.held[i]; ++k)
                tokens.push_back(pool.hold(*contexts[i]));
        EXPECT_EQ(&pool.placeFlow(*contexts[0]), contexts[c.placed]);
        tokens.clear();
        EXPECT_EQ(&pool.placeFlow(*contexts[0]), contexts[0]);
    }
}

TEST(BufferPool, ReusesAFreedBufferOnTheSameThreadWithoutKeepingOddSizes) {
    Bytes first = BufferPool::take(65536);
    ASSERT_EQ(first.size(), 65536u);
    const auto* storage = first.data();
    first.resize(100); // a short read
    BufferPool::give(std::move(first));
    EXPECT_TRUE(first.empty());

    Bytes again = BufferPool::take(65536);
    EXPECT_EQ(again.size(), 65536u);
    EXPECT_EQ(again.data(), storage);

    // Small and huge buffers are not kept: the kept one is still the next to be taken.
    BufferPool::give(std::move(again));
    BufferPool::give(Bytes(100));
    BufferPool::give(Bytes(BufferPool::largestKept * 2));
    Bytes next = BufferPool::take(65536);
    EXPECT_EQ(next.data(), storage);

    // Another thread has buffers of its own.
    BufferPool::give(std::move(next));
    std::thread([storage] {
        Bytes elsewhere = BufferPool::take(65536);
        EXPECT_NE(elsewhere.data(), storage);
    }).join();
    EXPECT_EQ(BufferPool::take(65536).data(), storage);
}

// A read lands in a full-sized buffer; what goes on holds the bytes read and no more room than
// they need, unless they fill a good part of it.
TEST(BufferPool, FitGivesAFewBytesABufferOfTheirOwnAndKeepsTheLargeOneForTheNextRead) {
    Bytes read = BufferPool::take(65536);
    const auto* storage = read.data();
    read[0] = 'x';
    read[1] = 'y';
    Bytes few = BufferPool::fit(std::move(read), 2);
    EXPECT_EQ(few, (Bytes{'x', 'y'}));
    EXPECT_LT(few.capacity(), 1024u);
    EXPECT_EQ(BufferPool::take(65536).data(), storage);

    Bytes large = BufferPool::take(65536);
    const auto* largeStorage = large.data();
    Bytes many = BufferPool::fit(std::move(large), 40000);
    EXPECT_EQ(many.size(), 40000u);
    EXPECT_EQ(many.data(), largeStorage);
    EXPECT_EQ(BufferPool::fit(Bytes(10), 0).size(), 0u);
}
