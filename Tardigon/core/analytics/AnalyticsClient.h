#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/analytics/Analytics.h"

namespace tardigon {

// Sends usage events in batches to the analytics host: POST <host>/batch with the project token
// as a bearer credential and {"batch":[{"event","properties","timestamp","distinctID"}]}. Events
// are queued in memory (at most `maximumQueued`, the oldest dropped beyond that) and sent on a
// thread of the client's own once `flushAt` are waiting or `flushInterval` has passed since the
// oldest was queued. HTTPS only, no redirects, a time limit per request; a failed batch is put
// back at the front of the queue while there is room. The token never appears in the log.
class AnalyticsClient : public AnalyticsSink {
public:
    static constexpr std::string_view defaultHost = "https://analytics.orvendal.com";

    struct Settings {
        std::string token;
        std::string host{defaultHost}; // "https://name[:port]" or a bare "name[:port]"
        std::size_t flushAt = 5;
        double flushInterval = 10; // seconds
        std::size_t maximumQueued = 1000;
        double timeout = 10; // seconds per request
        // Tests only: lets a loopback collector speak plain HTTP.
        bool allowsPlainHTTPForTesting = false;
    };

    // The host as a base URL without a trailing slash; none when it names another scheme
    // (plain HTTP only under the test switch) or is empty.
    static std::optional<std::string> baseURL(const std::string& host, bool allowsPlainHTTP);

    // None when the settings cannot work: no token, or a host that is not HTTPS.
    static std::shared_ptr<AnalyticsClient> make(Settings settings);
    ~AnalyticsClient() override;
    AnalyticsClient(const AnalyticsClient&) = delete;
    AnalyticsClient& operator=(const AnalyticsClient&) = delete;

    void capture(const std::string& event, const Properties& properties) override;
    // Sends what is queued without waiting for the batch to fill.
    void flush();

    // Batches that reached the host with a 2xx answer, and events dropped for lack of room.
    std::size_t sentBatches() const;
    std::size_t droppedEvents() const;

private:
    AnalyticsClient(Settings settings, std::string url);
    void run();
    bool send(const std::string& body); // on the client's thread, without mutex_

    struct Event {
        std::string json; // one element of the batch array, ready to send
        std::chrono::steady_clock::time_point queuedAt;
    };

    const Settings settings_;
    const std::string url_;
    const std::string distinctID_; // one per run: no person is ever identified
    mutable std::mutex mutex_;     // guards the fields below
    std::condition_variable wake_;
    std::deque<Event> queue_;
    bool flushRequested_ = false;
    bool stopping_ = false;
    std::atomic<bool> abort_{false};
    std::size_t sentBatches_ = 0;
    std::size_t droppedEvents_ = 0;
    std::thread thread_;
};

} // namespace tardigon
