#include "platform/MainQueue.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace tardigon {

namespace {
struct Installed {
    std::mutex mutex; // guards backend
    std::shared_ptr<MainQueueBackend> backend;
};
// Never destroyed: threads still running while the process exits (a connection failing on the
// pool) may still post to the main queue.
Installed& installed() {
    static auto* state = new Installed;
    return *state;
}
} // namespace

void MainQueue::setBackend(std::shared_ptr<MainQueueBackend> backend) {
    std::lock_guard lock(installed().mutex);
    installed().backend = std::move(backend);
}

std::shared_ptr<MainQueueBackend> MainQueue::backend() {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    if (!state.backend) {
        auto loop = std::make_shared<AsioMainQueue>();
        loop->startThread();
        state.backend = loop;
    }
    return state.backend;
}

void MainQueue::async(Work work) {
    backend()->post(std::move(work));
}

void MainQueue::asyncAfter(double seconds, Work work) {
    if (!(seconds > 0)) {
        async(std::move(work));
        return;
    }
    backend()->postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::duration<double>(std::min(seconds, 1e9))),
                         std::move(work));
}

bool MainQueue::isCurrent() {
    return backend()->isCurrent();
}

void MainQueue::precondition(const char* what) {
    if (isCurrent())
        return;
    std::fprintf(stderr, "%s must run on the main queue\n", what);
    std::abort();
}

NotificationQueue MainQueue::notificationQueue() {
    return [](std::function<void()> work) { MainQueue::async(std::move(work)); };
}

AsioMainQueue::AsioMainQueue() : work_(asio::make_work_guard(context_)) {}

AsioMainQueue::~AsioMainQueue() {
    work_.reset();
    context_.stop();
    if (thread_.joinable())
        thread_.join();
}

void AsioMainQueue::post(Work work) {
    asio::post(context_, std::move(work));
}

void AsioMainQueue::postAfter(std::chrono::nanoseconds delay, Work work) {
    auto timer = std::make_shared<asio::steady_timer>(context_, delay);
    timer->async_wait([timer, work = std::move(work)](const std::error_code& error) {
        if (!error)
            work();
    });
}

bool AsioMainQueue::isCurrent() const {
    return context_.get_executor().running_in_this_thread();
}

void AsioMainQueue::run() {
    context_.restart();
    context_.run();
}

void AsioMainQueue::runFor(std::chrono::nanoseconds duration) {
    context_.restart();
    context_.run_for(duration);
}

bool AsioMainQueue::runUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
    context_.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Looks at `done` at least every 10 ms, also when no work comes: tests wait for outside
        // events (files, processes) this way.
        context_.run_one_for(
            std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(10)));
        if (context_.stopped())
            context_.restart();
    }
    return true;
}

void AsioMainQueue::stop() {
    context_.stop();
}

void AsioMainQueue::startThread() {
    if (thread_.joinable())
        return;
    thread_ = std::thread([this] { context_.run(); });
}

} // namespace tardigon
