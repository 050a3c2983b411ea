#include "platform/ThreadPool.h"

#include <algorithm>

namespace tardigon {

namespace {
// The worker whose thread this is, so that context() can keep new work on it.
thread_local const void* currentPool = nullptr;
thread_local asio::io_context* currentWorkerContext = nullptr;
} // namespace

ThreadPool::ThreadPool(std::size_t threadCount) {
    threadCount = std::max<std::size_t>(threadCount, 1);
    workers_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i)
        workers_.push_back(std::make_unique<Worker>());
    for (auto& worker : workers_)
        worker->thread = std::thread([this, context = &worker->context] {
            currentPool = this;
            currentWorkerContext = context;
            context->run();
        });
}

ThreadPool::~ThreadPool() {
    stop();
}

void ThreadPool::stop() {
    for (auto& worker : workers_) {
        worker->work.reset();
        // Timers that are still pending would keep run() going for their whole delay.
        worker->context.stop();
    }
    for (auto& worker : workers_)
        if (worker->thread.joinable())
            worker->thread.join();
}

asio::io_context* ThreadPool::currentContext() {
    return currentPool == this ? currentWorkerContext : nullptr;
}

asio::io_context& ThreadPool::context() {
    if (auto* own = currentContext())
        return *own;
    return nextContext();
}

asio::io_context& ThreadPool::nextContext() {
    std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[index]->context;
}

ThreadPool::Worker* ThreadPool::workerOf(asio::io_context& context) {
    for (auto& worker : workers_)
        if (&worker->context == &context)
            return worker.get();
    return nullptr;
}

std::shared_ptr<void> ThreadPool::hold(asio::io_context& context) {
    Worker* worker = workerOf(context);
    if (!worker)
        return nullptr;
    worker->held.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<void>(
        nullptr, [worker](void*) { worker->held.fetch_sub(1, std::memory_order_relaxed); });
}

asio::io_context& ThreadPool::placeFlow(asio::io_context& preferred) {
    Worker* least = nullptr;
    std::size_t leastHeld = 0;
    for (auto& worker : workers_) {
        std::size_t held = worker->held.load(std::memory_order_relaxed);
        if (!least || held < leastHeld) {
            least = worker.get();
            leastHeld = held;
        }
    }
    Worker* own = workerOf(preferred);
    if (!own || own->held.load(std::memory_order_relaxed) > leastHeld + 1)
        return least->context;
    return preferred;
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
