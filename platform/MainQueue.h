#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/NotificationCenter.h"

namespace tardigon {

// What runs the main queue: the Qt event loop in the application, an Asio loop in tests and
// tools. Work posted to it runs one piece at a time, in order, on the loop's thread.
class MainQueueBackend {
public:
    using Work = std::function<void()>;
    virtual ~MainQueueBackend() = default;
    virtual void post(Work work) = 0;
    virtual void postAfter(std::chrono::nanoseconds delay, Work work) = 0;
    // True on the thread that runs the loop, while it runs it.
    virtual bool isCurrent() const = 0;
};

// The application's main queue. Until a backend is installed, the first use starts an Asio loop
// on a thread of its own (see AsioMainQueue::startThread).
class MainQueue {
public:
    using Work = MainQueueBackend::Work;

    // Runs `work` later on the main queue, never inside this call.
    static void async(Work work);
    // Runs `work` on the main queue once `seconds` have passed; zero or less means next turn.
    static void asyncAfter(double seconds, Work work);
    static bool isCurrent();
    // Stops the process with a message when the caller is not on the main queue.
    static void precondition(const char* what);
    // A queue for NotificationCenter observers that must run on the main queue.
    static NotificationQueue notificationQueue();

    static void setBackend(std::shared_ptr<MainQueueBackend> backend);
    static std::shared_ptr<MainQueueBackend> backend();
};

// The main queue as an Asio loop. Tests install one and drive it from the test's thread with
// runFor/runUntil, so the test thread plays the main thread; tools call startThread().
class AsioMainQueue : public MainQueueBackend, public std::enable_shared_from_this<AsioMainQueue> {
public:
    AsioMainQueue();
    ~AsioMainQueue() override;

    void post(Work work) override;
    void postAfter(std::chrono::nanoseconds delay, Work work) override;
    bool isCurrent() const override;

    // Runs the loop on the calling thread until stop().
    void run();
    // Runs what is due, for at most `duration`.
    void runFor(std::chrono::nanoseconds duration);
    // Runs the loop until `done` returns true (checked after each piece of work and every 10 ms)
    // or `timeout` passes; returns whether `done` became true.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::nanoseconds timeout = std::chrono::seconds(10));
    void stop();

    // Runs the loop on a new thread of its own until the queue is destroyed.
    void startThread();

    asio::io_context& context() { return context_; }

private:
    mutable asio::io_context context_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

} // namespace tardigon
