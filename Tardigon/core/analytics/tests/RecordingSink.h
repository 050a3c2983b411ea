#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/analytics/Analytics.h"

namespace tardigon::testing {

// Records what the application reports while it lives.
class RecordingSink : public AnalyticsSink {
public:
    using Event = std::pair<std::string, Properties>;

    void capture(const std::string& event, const Properties& properties) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, properties);
    }
    std::vector<Event> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_; // guards events_
    std::vector<Event> events_;
};

// Starts analytics with a recorder and stops it again at the end of the scope.
struct RecordedAnalytics {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    RecordedAnalytics() {
        Analytics::reset();
        Analytics::startWith(sink);
    }
    ~RecordedAnalytics() { Analytics::reset(); }
};

} // namespace tardigon::testing
