#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tardigon {

// A fixed set of threads, each running an Asio context of its own. Serial queues, timers and
// connections are strands and I/O objects on these contexts, so a thousand relays cost no
// thread each. Work of one context never leaves its thread: a hop between two queues of one
// context is a function call later on the same thread, not a wake-up of another thread, which
// is what a relay's every read and write would otherwise pay. Spreading comes from placing
// independent work (each new flow) on the contexts in turn.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threadCount);
    // Stops the threads (see stop()). Must not run on a pool thread.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool (two to four threads), started on first use and never destroyed.
    static ThreadPool& shared();

    // Ends the threads and waits for them: the handler running on each finishes, what is still
    // queued or pending never runs. A program stops the shared pool before main returns, since a
    // handler still running while static objects are destroyed uses objects already gone (the
    // error categories its error codes compare). Once stopped, work given to the pool is dropped.
    // Must not run on a pool thread; a second call does nothing.
    void stop();

    // The context for new work: on a thread of this pool its own context, so that what a
    // handler sets up (a flow's relay, its queue and its connection) stays on that thread;
    // elsewhere the next context in turn.
    asio::io_context& context();
    // The next context in turn, for work that should go to its own thread (a new flow).
    asio::io_context& nextContext();
    // The context whose thread is running the caller, or none.
    asio::io_context* currentContext();
    std::size_t threadCount() const { return workers_.size(); }

    // Counts one long-lived piece of work (a flow) on `context` for as long as the returned
    // token lives, so that placeFlow() can see where flows already run.
    std::shared_ptr<void> hold(asio::io_context& context);
    // Where a new flow should run: on `preferred` (the thread that found it, which then needs
    // no wake-up to hand it on) unless that thread already carries more than one flow above
    // the least held thread; then on that thread. Flows arriving one at a time stay on one
    // thread, long flows arriving together still get a thread each.
    asio::io_context& placeFlow(asio::io_context& preferred);

private:
    struct Worker {
        // Declared first so it outlives the context: handlers destroyed with the context may
        // still hold tokens that count down here.
        std::atomic<std::size_t> held{0};
        asio::io_context context{1}; // one thread: posts from it stay on it
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread;
    };
    Worker* workerOf(asio::io_context& context);
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

} // namespace tardigon
