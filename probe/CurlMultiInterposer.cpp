// libcurl's multi interface as the monitored app sees it (curl -Z, event-loop apps). A taken
// handle is reported like an easy transfer; a made-up outcome points it at the stand-in
// responder, so libcurl itself delivers the answer through the app's usual calls. A delayed
// handle is held back and added to libcurl in the app's next multi call, on the app's thread.
#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "CurlApi.h"
#include "CurlGuard.h"
#include "CurlTransfer.h"
#include "ForkSafeMutex.h"
#include "ProbeEngine.h"
#include "RealCurl.h"
#include "StandInResponse.h"

namespace tardigon {

namespace {

using Clock = std::chrono::steady_clock;

struct Tracked {
    CURL* easy = nullptr;
    std::unique_ptr<CurlTransfer> transfer;
    ProbeOutcome outcome;
    Clock::time_point due; // for a held handle
};

using TimerFunction = int (*)(CURLM*, long, void*);

struct MultiState {
    std::vector<Tracked> held;    // waiting for their delay, not yet in libcurl
    std::vector<Tracked> running; // in libcurl, not yet reported
    // An event-loop app's timer: libcurl's requests pass through the probe, which asks for an
    // earlier wake-up when a held handle is due first.
    TimerFunction appTimer = nullptr;
    void* appTimerData = nullptr;
    std::optional<Clock::time_point> curlDeadline; // libcurl's current timer, if any
};

ForkSafeMutex tableMutex; // guards the table, never held while libcurl or the app runs
std::unordered_map<CURLM*, MultiState>* table = nullptr;

MultiState& stateLocked(CURLM* multi) {
    if (!table)
        table = new std::unordered_map<CURLM*, MultiState>();
    return (*table)[multi];
}

std::optional<Tracked> take(std::vector<Tracked>& list, CURL* easy) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Tracked& t) { return t.easy == easy; });
    if (it == list.end())
        return std::nullopt;
    Tracked found = std::move(*it);
    list.erase(it);
    return found;
}

// Hands a taken handle to libcurl, pointed at the stand-in when its outcome is made up.
CURLMcode start(CURLM* multi, Tracked tracked) {
    using Action = ProbeOutcome::Action;
    CurlTransfer& transfer = *tracked.transfer;
    const RealCurl& real = transfer.real();
    if (tracked.outcome.action != Action::send && !transfer.pointAtStandIn(tracked.outcome)) {
        // Nothing can be made up without a responder: the transfer goes out as it is.
        tracked.outcome = ProbeOutcome();
    }
    transfer.installTees();
    CURLMcode code = real.multiAdd(multi, tracked.easy);
    if (code != CURLM_OK) {
        transfer.restoreAppOptions();
        transfer.complete(CURLE_FAILED_INIT);
        return code;
    }
    std::lock_guard lock(tableMutex);
    stateLocked(multi).running.push_back(std::move(tracked));
    return CURLM_OK;
}

// Adds the held handles whose delay is over; called at the start of the app's multi calls.
void startDue(CURLM* multi) noexcept {
    std::vector<Tracked> due;
    try {
        std::lock_guard lock(tableMutex);
        if (!table)
            return;
        auto found = table->find(multi);
        if (found == table->end() || found->second.held.empty())
            return;
        auto now = Clock::now();
        auto& held = found->second.held;
        for (auto it = held.begin(); it != held.end();) {
            if (it->due <= now) {
                due.push_back(std::move(*it));
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    } catch (...) {
        return;
    }
    for (auto& tracked : due) {
        try {
            start(multi, std::move(tracked));
        } catch (...) {
        }
    }
}

int heldCount(CURLM* multi) {
    std::lock_guard lock(tableMutex);
    if (!table)
        return 0;
    auto found = table->find(multi);
    return found == table->end() ? 0 : static_cast<int>(found->second.held.size());
}

// The app's wait, shortened so that it ends when the next held handle is due.
int waitUntilNextDue(CURLM* multi, int timeoutMs) {
    std::lock_guard lock(tableMutex);
    if (!table)
        return timeoutMs;
    auto found = table->find(multi);
    if (found == table->end())
        return timeoutMs;
    auto now = Clock::now();
    for (const auto& tracked : found->second.held) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(tracked.due - now).count();
        left = std::clamp<long long>(left, 0, INT_MAX);
        if (timeoutMs < 0 || left < timeoutMs)
            timeoutMs = static_cast<int>(left);
    }
    return timeoutMs;
}

// The timeout for the app's timer: libcurl's own, or sooner when a held handle is due first;
// -1 for none. Under the table's lock.
long appTimeoutLocked(const MultiState& state) {
    std::optional<Clock::time_point> next = state.curlDeadline;
    for (const auto& tracked : state.held)
        if (!next || tracked.due < *next)
            next = tracked.due;
    if (!next)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<long>(std::clamp<long long>(left, 0, LONG_MAX));
}

// Tells an event-loop app when the probe next needs a multi call from it.
void rearmAppTimer(CURLM* multi) {
    TimerFunction timer = nullptr;
    void* data = nullptr;
    long timeout = -1;
    {
        std::lock_guard lock(tableMutex);
        if (!table)
            return;
        auto found = table->find(multi);
        if (found == table->end() || !found->second.appTimer || found->second.held.empty())
            return;
        timer = found->second.appTimer;
        data = found->second.appTimerData;
        timeout = appTimeoutLocked(found->second);
    }
    timer(multi, timeout, data);
}

int probeTimer(CURLM* multi, long timeoutMs, void*) {
    TimerFunction timer = nullptr;
    void* data = nullptr;
    long timeout = timeoutMs;
    {
        std::lock_guard lock(tableMutex);
        MultiState& state = stateLocked(multi);
        if (timeoutMs < 0)
            state.curlDeadline.reset();
        else
            state.curlDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        timer = state.appTimer;
        data = state.appTimerData;
        if (!state.held.empty())
            timeout = appTimeoutLocked(state);
    }
    return timer ? timer(multi, timeout, data) : 0;
}

} // namespace

void forgetInMultis(CURL* curl) noexcept {
    // The app frees a handle it never removed: its records go, with nothing reported.
    std::vector<Tracked> dropped;
    try {
        std::lock_guard lock(tableMutex);
        if (!table)
            return;
        for (auto& [multi, state] : *table)
            for (auto* list : {&state.held, &state.running})
                if (auto found = take(*list, curl))
                    dropped.push_back(std::move(*found));
    } catch (...) {
    }
}

void forgetMultisAfterFork() {
    tableMutex.reinitialiseAfterFork();
}

} // namespace tardigon

namespace tardigon {

CURLMcode multiAdd(const RealCurl* r, CURLM* multi, CURL* easy) {
    using Action = ProbeOutcome::Action;
    const RealCurl& real = *r;
    if (!real.multiAdd)
        return CURLM_INTERNAL_ERROR;
    if (easyInterfaceDepth > 0)
        return real.multiAdd(multi, easy);
    if (!multi)
        return CURLM_BAD_HANDLE;
    if (!easy)
        return CURLM_BAD_EASY_HANDLE;
    try {
        {
            std::lock_guard lock(tableMutex);
            if (table)
                if (auto found = table->find(multi); found != table->end())
                    for (auto* list : {&found->second.held, &found->second.running})
                        if (std::any_of(list->begin(), list->end(),
                                        [&](const Tracked& t) { return t.easy == easy; }))
                            return CURLM_ADDED_ALREADY;
        }
        std::unique_ptr<CurlTransfer> transfer = takeTransfer(real, easy);
        if (!transfer)
            return real.multiAdd(multi, easy);
        Tracked tracked;
        tracked.easy = easy;
        tracked.outcome = transfer->begin();
        tracked.transfer = std::move(transfer);
        bool delayed =
            tracked.outcome.action == Action::send || tracked.outcome.action == Action::respondMock;
        if (delayed && tracked.outcome.delay > 0) {
            tracked.due = deadlineAfter(Clock::now(), tracked.outcome.delay);
            {
                std::lock_guard lock(tableMutex);
                stateLocked(multi).held.push_back(std::move(tracked));
            }
            rearmAppTimer(multi);
            return CURLM_OK;
        }
        return start(multi, std::move(tracked));
    } catch (...) {
        return real.multiAdd(multi, easy);
    }
}

CURLMcode multiRemove(const RealCurl* r, CURLM* multi, CURL* easy) {
    const RealCurl& real = *r;
    if (!real.multiRemove)
        return CURLM_INTERNAL_ERROR;
    if (easyInterfaceDepth > 0)
        return real.multiRemove(multi, easy);
    std::optional<Tracked> held, running;
    try {
        std::lock_guard lock(tableMutex);
        if (table)
            if (auto found = table->find(multi); found != table->end()) {
                held = take(found->second.held, easy);
                running = take(found->second.running, easy);
            }
    } catch (...) {
    }
    if (held)
        return CURLM_OK; // the app's stop: its delayed outcome never happens
    CURLMcode code = real.multiRemove(multi, easy);
    if (running) {
        // Removed before libcurl reported it done: the app cancelled the transfer.
        running->transfer->restoreAppOptions();
        running->transfer->endMadeUp(running->outcome, CURLE_ABORTED_BY_CALLBACK);
    }
    return code;
}

CURLMsg* multiInfoRead(const RealCurl* r, CURLM* multi, int* queued) {
    const RealCurl& real = *r;
    if (!real.multiInfoRead)
        return nullptr;
    CURLMsg* message = real.multiInfoRead(multi, queued);
    if (!message || message->msg != CURLMSG_DONE || easyInterfaceDepth > 0)
        return message;
    std::optional<Tracked> done;
    try {
        std::lock_guard lock(tableMutex);
        if (table)
            if (auto found = table->find(multi); found != table->end())
                done = take(found->second.running, message->easy_handle);
    } catch (...) {
    }
    if (done) {
        done->transfer->restoreAppOptions();
        done->transfer->complete(message->data.result);
    }
    return message;
}

CURLMcode multiPerform(const RealCurl* r, CURLM* multi, int* running) {
    const RealCurl& real = *r;
    if (!real.multiPerform)
        return CURLM_INTERNAL_ERROR;
    if (easyInterfaceDepth == 0)
        startDue(multi);
    CURLMcode code = real.multiPerform(multi, running);
    if (running && code == CURLM_OK && easyInterfaceDepth == 0)
        *running += heldCount(multi); // a held handle is still the app's transfer
    return code;
}

CURLMcode multiSocketAction(const RealCurl* r, CURLM* multi, curl_socket_t socket, int mask,
                            int* running) {
    const RealCurl& real = *r;
    if (!real.multiSocketAction)
        return CURLM_INTERNAL_ERROR;
    if (easyInterfaceDepth == 0)
        startDue(multi);
    CURLMcode code = real.multiSocketAction(multi, socket, mask, running);
    if (easyInterfaceDepth == 0)
        rearmAppTimer(multi);
    if (running && code == CURLM_OK && easyInterfaceDepth == 0)
        *running += heldCount(multi);
    return code;
}

CURLMcode multiPoll(const RealCurl* r, CURLM* multi, curl_waitfd* extra, unsigned count,
                    int timeoutMs, int* ready) {
    const RealCurl& real = *r;
    if (!real.multiPoll)
        return CURLM_INTERNAL_ERROR;
    if (easyInterfaceDepth == 0)
        startDue(multi);
    return real.multiPoll(multi, extra, count, waitUntilNextDue(multi, timeoutMs), ready);
}

CURLMcode multiWait(const RealCurl* r, CURLM* multi, curl_waitfd* extra, unsigned count,
                    int timeoutMs, int* ready) {
    const RealCurl& real = *r;
    if (!real.multiWait)
        return CURLM_INTERNAL_ERROR;
    if (easyInterfaceDepth == 0)
        startDue(multi);
    return real.multiWait(multi, extra, count, waitUntilNextDue(multi, timeoutMs), ready);
}

CURLMcode multiSetopt(const RealCurl* r, CURLM* multi, CURLMoption option, ZROptionValue value) {
    const RealCurl& real = *r;
    int type = static_cast<int>(option) / 10000 * 10000;
    if (!real.multiSetopt)
        return CURLM_INTERNAL_ERROR;
    if (multi && (option == CURLMOPT_TIMERFUNCTION || option == CURLMOPT_TIMERDATA)) {
        try {
            bool install = false;
            {
                std::lock_guard lock(tableMutex);
                MultiState& state = stateLocked(multi);
                if (option == CURLMOPT_TIMERDATA) {
                    state.appTimerData = value.pointer;
                    return CURLM_OK; // the probe's timer hands it to the app's
                }
                install = value.function != nullptr;
                state.appTimer = reinterpret_cast<TimerFunction>(value.function);
            }
            if (!install)
                return real.multiSetopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
            real.multiSetopt(multi, CURLMOPT_TIMERDATA, nullptr);
            return real.multiSetopt(multi, CURLMOPT_TIMERFUNCTION, probeTimer);
        } catch (...) {
        }
    }
    if (type == CURLOPTTYPE_LONG)
        return real.multiSetopt(multi, option, value.number);
    if (type == CURLOPTTYPE_OFF_T)
        return real.multiSetopt(multi, option, value.offset);
    if (type == CURLOPTTYPE_FUNCTIONPOINT)
        return real.multiSetopt(multi, option, value.function);
    return real.multiSetopt(multi, option, value.pointer);
}

CURLMcode multiCleanup(const RealCurl* r, CURLM* multi) {
    const RealCurl& real = *r;
    if (!real.multiCleanup)
        return CURLM_INTERNAL_ERROR;
    std::optional<MultiState> state;
    try {
        std::lock_guard lock(tableMutex);
        if (table)
            if (auto found = table->find(multi); found != table->end()) {
                state = std::move(found->second);
                table->erase(found);
            }
    } catch (...) {
    }
    if (state)
        for (auto& tracked : state->running)
            tracked.transfer->restoreAppOptions(); // the handles outlive the multi
    return real.multiCleanup(multi);
}

} // namespace tardigon
