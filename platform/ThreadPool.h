#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tardigon {

// A fixed set of threads running one Asio context. Serial queues, timers and connections are
// strands and I/O objects on such a pool, so a thousand relays cost no thread each.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threadCount);
    // Stops the threads after the work already queued has run. Must not run on a pool thread.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The process-wide pool (two to four threads), started on first use and never stopped.
    static ThreadPool& shared();

    asio::io_context& context() { return context_; }
    std::size_t threadCount() const { return threads_.size(); }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

} // namespace tardigon
