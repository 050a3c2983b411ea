#include "platform/SerialQueue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

namespace tardigon {

namespace {

using Clock = asio::steady_timer::clock_type;
using TimePoint = asio::steady_timer::time_point;

// The steady clock of libstdc++ is CLOCK_MONOTONIC, the clock of MonotonicClock.
static_assert(std::is_same_v<Clock, std::chrono::steady_clock>);

TimePoint timePointAt(double seconds) {
    using Duration = asio::steady_timer::duration;
    // Far-away or infinite times saturate instead of overflowing the tick count.
    constexpr double limit = 4e18;
    double ns = std::ceil(seconds * 1e9);
    if (!(ns > 0))
        return TimePoint(Duration(0)); // also NaN: due at once
    if (!(ns < limit))
        return TimePoint(Duration(static_cast<Duration::rep>(limit)));
    return TimePoint(Duration(static_cast<Duration::rep>(ns)));
}

} // namespace

// Timed work waits in one heap per queue behind a single Asio timer. Giving each piece its own
// Asio timer would let pool threads complete two due timers of one queue in either order.
struct SerialQueue::Impl : std::enable_shared_from_this<Impl> {
    struct Entry {
        TimePoint deadline;
        std::uint64_t sequence;
        Work work;
        // Heap order: the earliest deadline, then the earliest submission, on top.
        bool operator<(const Entry& other) const {
            return deadline != other.deadline ? deadline > other.deadline
                                              : sequence > other.sequence;
        }
    };

    Impl(std::string label, ThreadPool& pool)
        : label(std::move(label)), strand(asio::make_strand(pool.context())), timer(strand) {}

    const std::string label;
    const Executor strand;

    std::mutex mutex; // guards everything below, the Asio timer included
    asio::steady_timer timer;
    std::vector<Entry> heap;
    std::uint64_t nextSequence = 0;
    bool armed = false;
    TimePoint armedFor;
    bool drainPosted = false;

    void add(TimePoint deadline, Work work) {
        std::lock_guard lock(mutex);
        auto now = Clock::now();
        // Due work joins the plain work in submission order, unless timed work that fell due
        // earlier still waits for its turn: then it queues behind that, in time order.
        if (deadline <= now && (heap.empty() || heap.front().deadline > now)) {
            asio::post(strand, std::move(work));
            return;
        }
        heap.push_back({deadline, nextSequence++, std::move(work)});
        std::push_heap(heap.begin(), heap.end());
        if (deadline <= now) {
            if (!drainPosted) {
                drainPosted = true;
                asio::post(strand, [self = shared_from_this()] { self->drain(true); });
            }
        } else if (!armed || deadline < armedFor) {
            armLocked(deadline);
        }
    }

    void armLocked(TimePoint deadline) {
        armed = true;
        armedFor = deadline;
        timer.expires_at(deadline); // withdraws a wait that was pending for a later item
        timer.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (error)
                return; // replaced by an earlier deadline, which has its own wait
            self->drain(false);
        });
    }

    // The last copy of the queue is gone: what waits for a time cannot be wanted any more.
    void dropTimed() {
        std::vector<Entry> dropped;
        {
            std::lock_guard lock(mutex);
            dropped.swap(heap);
            if (armed) {
                armed = false;
                timer.cancel();
            }
        }
        // The work's captures go outside the lock: their destructors may use other queues.
    }

    // Runs on the strand: takes every due item in order, re-arms for the rest, then runs them.
    void drain(bool fromPost) {
        std::vector<Work> due;
        {
            std::lock_guard lock(mutex);
            if (fromPost)
                drainPosted = false;
            else
                armed = false;
            auto now = Clock::now();
            while (!heap.empty() && heap.front().deadline <= now) {
                std::pop_heap(heap.begin(), heap.end());
                due.push_back(std::move(heap.back().work));
                heap.pop_back();
            }
            if (!heap.empty() && (!armed || heap.front().deadline < armedFor))
                armLocked(heap.front().deadline);
        }
        for (auto& work : due)
            work();
    }
};

// What the copies of a queue share; pending work holds the Impl only.
struct SerialQueue::Handle {
    explicit Handle(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}
    ~Handle() { impl->dropTimed(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    const std::shared_ptr<Impl> impl;
};

SerialQueue::SerialQueue(std::string label, ThreadPool& pool)
    : handle_(std::make_shared<Handle>(std::make_shared<Impl>(std::move(label), pool))) {}

const std::string& SerialQueue::label() const {
    return handle_->impl->label;
}

SerialQueue::Executor SerialQueue::executor() const {
    return handle_->impl->strand;
}

void SerialQueue::async(Work work) const {
    asio::post(handle_->impl->strand, std::move(work));
}

void SerialQueue::dispatch(Work work) const {
    if (isCurrent())
        return async(std::move(work));
    // A strand that is idle runs the work at once on its own context's thread; anywhere else,
    // or behind work already waiting, it queues it.
    asio::dispatch(handle_->impl->strand, std::move(work));
}

void SerialQueue::asyncAfter(double seconds, Work work) const {
    auto delay = std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 1e9) : 0));
    handle_->impl->add(Clock::now() + delay, std::move(work));
}

void SerialQueue::schedule(double at, Work work) const {
    // Due work goes through the heap too, behind earlier items whose timer has not run yet.
    handle_->impl->add(timePointAt(at), std::move(work));
}

TimePoint SerialQueue::deadline(double at) {
    return timePointAt(at);
}

struct Timer::State {
    // Bumped by every schedule and cancel; work runs only if it still holds the latest value.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> pending{false};
};

Timer::Timer(const SerialQueue& queue) : queue_(queue), state_(std::make_shared<State>()) {}

Timer::~Timer() {
    cancel();
}

void Timer::schedule(double at, std::function<void()> work) {
    auto generation = ++state_->generation;
    state_->pending = true;
    queue_.schedule(at, [state = state_, generation, work = std::move(work)] {
        if (state->generation != generation)
            return;
        state->pending = false;
        work();
    });
}

void Timer::scheduleAfter(double seconds, std::function<void()> work) {
    schedule(MonotonicClock::now() + (seconds > 0 ? seconds : 0), std::move(work));
}

void Timer::cancel() {
    ++state_->generation;
    state_->pending = false;
}

bool Timer::isPending() const {
    return state_->pending;
}

} // namespace tardigon
