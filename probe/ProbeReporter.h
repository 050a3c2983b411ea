#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "EventBatcher.h"
#include "ProbeConfig.h"
#include "ProbeIdentity.h"
#include "ReportBatches.h"

namespace tardigon {

struct ReportExchange;

// The one object in a monitored app that talks to the probe server: it posts request events in
// batches, reports the foreground state, polls /config every 2 s and holds its endpoint failures
// and offline switch. All talking happens on its own thread, over its own connections.
class ProbeReporter {
public:
    // The reporter of this process, started on first use. A forked child gets a fresh one: the
    // parent's thread does not exist there.
    static ProbeReporter& shared();
    // The reporter of this process if it has one already.
    static ProbeReporter* existing();
    // Forget the parent's reporter; called in the child right after fork.
    static void forgetAfterFork();

    // Returns at once; the event goes out with the next batch.
    void report(nlohmann::json event);
    bool isOffline() const { return offline_.load(std::memory_order_relaxed); }
    std::optional<ProbeEndpointFailure> failureMatching(std::string_view url) const;
    // Waits until the first /config exchange has ended (answered or failed), at most `limit`.
    void waitForFirstConfiguration(std::chrono::milliseconds limit);
    // Called once when the process ends: posts what is pending and "foreground" false, going on
    // while the server takes each request within a second, for ten seconds at most.
    void finishAtExit();
    // Called with the new state on every change of the offline switch, on the reporter thread.
    void addOfflineObserver(std::function<void(bool)> observer);

    const ProbeIdentity& identity() const { return identity_; }
    int port() const { return port_; }

private:
    ProbeReporter();
    ~ProbeReporter();
    // Sends the first /config request from the thread that starts the probe, without waiting
    // for anything, so the server is at work before the reporter's thread is.
    void startConfiguration();
    std::string configurationTarget() const;
    void run();
    void fetchConfiguration();
    void applyConfiguration(long status, const std::string& body);
    std::string foregroundBody(bool foreground);
    void postForeground(bool foreground, long timeoutMs);
    // Splits due events into batches the server takes and queues them for the thread.
    void queueBatches(std::vector<nlohmann::json> events);
    // Posts serialized events as one batch; one the server refuses is split and its halves
    // posted, so an event it cannot take loses no other. False once the server cannot be
    // reached in time. `timeoutMs` gives each request's time limit as it is sent.
    bool postEvents(std::span<const std::string> events, const std::function<long()>& timeoutMs);
    // Posts the two halves of a refused batch, as postEvents() does.
    bool postHalves(std::span<const std::string> events, const std::function<long()>& timeoutMs);
    static double now();

    const ProbeIdentity identity_;
    const int port_;
    const pid_t pid_;
    const bool reportsForeground_; // only the process the probe was installed in
    std::atomic<bool> offline_{false};

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable wake_;
    EventBatcher batcher_;
    std::deque<SerializedEvents> outgoing_; // batches due, not yet under way
    std::vector<ProbeEndpointFailure> failures_;
    std::vector<std::function<void(bool)>> offlineObservers_;
    std::optional<std::string> launch_;
    bool configAttempted_ = false;
    // The first /config exchange as the starting thread left it, for the reporter's thread.
    std::unique_ptr<ReportExchange> firstConfiguration_;
    bool firstConfigurationTried_ = false;
    bool busy_ = false;      // the thread is posting reports or the foreground state
    bool batching_ = false;  // the thread holds due events it is making into batches
    bool finishing_ = false; // the process is ending; the thread stops
};

} // namespace tardigon
