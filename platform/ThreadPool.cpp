#include "platform/ThreadPool.h"

#include <algorithm>

namespace tardigon {

ThreadPool::ThreadPool(std::size_t threadCount)
    : context_(static_cast<int>(std::max<std::size_t>(threadCount, 1))),
      work_(asio::make_work_guard(context_)) {
    threadCount = std::max<std::size_t>(threadCount, 1);
    threads_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i)
        threads_.emplace_back([this] { context_.run(); });
}

ThreadPool::~ThreadPool() {
    work_.reset();
    // Timers that are still pending would keep run() going for their whole delay.
    context_.stop();
    for (auto& thread : threads_)
        thread.join();
}

ThreadPool& ThreadPool::shared() {
    // Leaked on purpose: work may still be queued while static objects are destroyed at exit.
    static ThreadPool* pool = [] {
        std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
        return new ThreadPool(n);
    }();
    return *pool;
}

} // namespace tardigon
