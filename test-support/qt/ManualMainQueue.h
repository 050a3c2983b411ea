#pragma once

// A main queue whose clock only moves when the test says so: work posted for now runs when the
// test pumps the queue, delayed work once the test has advanced past its time. Qt's own events
// are delivered while it pumps, so widgets and the main queue move together.

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/MainQueue.h"

namespace tardigon::qttest {

class ManualMainQueue : public MainQueueBackend {
public:
    // Installs a fresh queue as the main queue for the life of the returned pointer's scope.
    static std::shared_ptr<ManualMainQueue> install() {
        auto queue = std::make_shared<ManualMainQueue>();
        MainQueue::setBackend(queue);
        return queue;
    }

    // Work may be posted from other threads (the activator's answers).
    void post(Work work) override { postAfter(std::chrono::nanoseconds(0), std::move(work)); }
    void postAfter(std::chrono::nanoseconds delay, Work work) override {
        std::lock_guard lock(mutex_);
        double at = now_ + std::max(0.0, std::chrono::duration<double>(delay).count());
        items_.push_back({at, sequence_++, std::move(work)});
    }
    bool isCurrent() const override { return true; }

    double now() const { return now_; }
    // Runs Qt's events and everything due by now, until nothing is left to do.
    void pump() {
        for (;;) {
            QCoreApplication::processEvents();
            Item next;
            {
                std::lock_guard lock(mutex_);
                auto due = std::min_element(items_.begin(), items_.end(), [](auto& a, auto& b) {
                    return a.at < b.at || (a.at == b.at && a.sequence < b.sequence);
                });
                if (due == items_.end() || due->at > now_)
                    return;
                next = std::move(*due);
                items_.erase(due);
            }
            next.work();
        }
    }
    // Moves the clock by `seconds` in steps of the due work, running it in time order.
    void advance(double seconds) {
        double end = now_ + seconds;
        for (;;) {
            pump();
            double nextAt = end;
            {
                std::lock_guard lock(mutex_);
                for (const auto& item : items_)
                    nextAt = std::min(nextAt, item.at);
            }
            now_ = std::max(now_, nextAt);
            if (nextAt >= end) {
                now_ = end;
                pump();
                return;
            }
        }
    }
    // Pumps until `condition` holds or `timeout` of real time passes (for work from threads).
    bool pumpUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    struct Item {
        double at = 0;
        std::uint64_t sequence = 0;
        Work work;
    };
    mutable std::mutex mutex_; // guards items_ and sequence_
    std::vector<Item> items_;
    std::uint64_t sequence_ = 0;
    double now_ = 0;
};

} // namespace tardigon::qttest
