#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "platform/ThreadPool.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

// A serial queue: work submitted to it runs one piece at a time, in submission order, on a
// thread of its pool. It is a strand, so thousands of queues share a few threads. Timed work of
// one queue runs in the order of its times (work for the same time in submission order); work
// whose time has already come when it is submitted runs at the next turn like async(), but
// never before timed work of the queue that fell due earlier. Copies refer to the same queue.
// Plain work runs even when every copy is gone; timed work still waiting then is dropped, since
// nothing can tell it apart from work whose owner is gone (a relay's watchdog would otherwise
// wake a thread long after its relay closed). Work that can block (a child process, a file on a
// slow disk) belongs on a pool of its own: every queue sharing its thread waits with it.
class SerialQueue {
public:
    using Executor = asio::strand<asio::io_context::executor_type>;
    using Work = std::function<void()>;

    explicit SerialQueue(std::string label, ThreadPool& pool = ThreadPool::shared());

    const std::string& label() const;
    Executor executor() const;
    // True while the calling thread runs work of this queue.
    bool isCurrent() const { return executor().running_in_this_thread(); }

    // Runs `work` later, never inside this call.
    void async(Work work) const;
    // Runs `work` inside this call when that saves a turn of the thread's loop and cannot
    // re-enter the queue: the caller runs on the queue's thread, not inside work of this queue,
    // and nothing of the queue waits. Otherwise like async(). For a caller that has finished
    // with its own state, such as a completion handing its result over to its owner's queue.
    void dispatch(Work work) const;
    // Runs `work` once `seconds` have passed; zero or less (or NaN) means at the next turn.
    void asyncAfter(double seconds, Work work) const;
    // Runs `work` when MonotonicClock reaches `at` (seconds), never before; a time already
    // past runs at the next turn of the queue, never inside this call.
    void schedule(double at, Work work) const;

    // Runs `work` on the queue and waits for its result; runs it directly when already on the
    // queue, so it cannot deadlock on itself. For tests and start-up, not for relays.
    template <class F> auto sync(F&& work) const -> std::invoke_result_t<F&> {
        // From other work on this queue's context, too: its one thread is the caller, so waiting
        // would never end, and no work of this queue can run while the caller runs this. The
        // work then runs ahead of what is already queued here.
        if (isCurrent() || executor().get_inner_executor().running_in_this_thread())
            return work();
        using Result = std::invoke_result_t<F&>;
        std::packaged_task<Result()> task(std::forward<F>(work));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

    // The steady-clock point of a monotonic time, rounded up so that a timer never fires early.
    static asio::steady_timer::time_point deadline(double at);

private:
    struct Impl;
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

// A cancellable, reusable timer on a serial queue: at most one pending piece of work, which
// schedule() replaces and cancel() withdraws. Use it from its queue only; there a cancelled
// piece of work is guaranteed not to run. Destroying the timer cancels it.
class Timer {
public:
    explicit Timer(const SerialQueue& queue);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void schedule(double at, std::function<void()> work);
    void scheduleAfter(double seconds, std::function<void()> work);
    void cancel();
    bool isPending() const;

private:
    struct State;
    SerialQueue queue_;
    std::shared_ptr<State> state_;
};

} // namespace tardigon
