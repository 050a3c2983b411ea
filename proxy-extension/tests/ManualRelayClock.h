#pragma once

// A relay clock that moves only when the test moves it, so that pacing, watchdogs, refusal
// delays and idle expiry are checked as logic: nothing scheduled runs before the test has
// advanced the clock to its time, and then everything due runs in time order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "RelayClock.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

class ManualRelayClock final : public RelayClock {
public:
    // Starts at the real monotonic time, so that shapers and records made with
    // MonotonicClock::now() and with this clock agree on what "now" is.
    ManualRelayClock() : now_(MonotonicClock::now()) {}

    double now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void schedule(const SerialQueue& queue, double at, Work work) override {
        std::lock_guard lock(mutex_);
        if (!(at > now_)) {
            queue.async(std::move(work));
            return;
        }
        pending_.emplace(std::pair(at, sequence_++), Entry{queue, std::move(work)});
        scheduled_.notify_all();
    }

    // Moves the clock `seconds` ahead, running every piece of work that falls due on the way in
    // time order, each on its queue and to its end before the clock moves past it.
    void advance(double seconds) { advanceTo(now() + seconds); }

    void advanceTo(double target) {
        for (;;) {
            std::unique_lock lock(mutex_);
            auto first = pending_.begin();
            if (first == pending_.end() || first->first.first > target) {
                if (target > now_)
                    now_ = target;
                return;
            }
            if (first->first.first > now_)
                now_ = first->first.first;
            Entry entry = std::move(first->second);
            pending_.erase(first);
            lock.unlock();
            entry.queue.async(std::move(entry.work));
            entry.queue.sync([] {});
        }
    }

    // Drops every piece of work still waiting. Waiting work may hold its relay, and the relay
    // holds its clock: a test ends by letting go of both.
    void discardPending() {
        std::map<std::pair<double, std::uint64_t>, Entry> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
    }

    // Work waiting for a later time.
    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    // The time of the earliest waiting work, if any.
    std::optional<double> nextDue() const {
        std::lock_guard lock(mutex_);
        if (pending_.empty())
            return std::nullopt;
        return pending_.begin()->first.first;
    }
    // Waits (in real time, at most `seconds`) until some work waits for a time from `from` to
    // `to`: the sign that a relay has taken in what the test sent and put it on a timer.
    bool waitForWork(double from, double to, double seconds = 10) {
        std::unique_lock lock(mutex_);
        return scheduled_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            for (const auto& [key, entry] : pending_)
                if (key.first >= from && key.first <= to)
                    return true;
            return false;
        });
    }

private:
    struct Entry {
        SerialQueue queue;
        Work work;
    };

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable scheduled_;
    double now_;
    std::uint64_t sequence_ = 0;
    std::map<std::pair<double, std::uint64_t>, Entry> pending_;
};

} // namespace tardigon
