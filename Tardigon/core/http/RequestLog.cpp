#include "core/http/RequestLog.h"

#include <algorithm>

#include "model/Unicode.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

std::size_t RequestLog::KeyHash::operator()(const Key& key) const {
    std::size_t h = std::hash<std::string>()(key.bundleID);
    return h ^ (std::hash<std::string>()(key.device) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

RequestLog::RequestLog(Post post, Clock clock)
    : post_(std::move(post)), clock_(clock ? std::move(clock) : Clock(&MonotonicClock::now)) {}

RequestLog::Key RequestLog::key(const std::string& bundleID,
                                const std::optional<std::string>& device) {
    return {bundleID, device ? uppercased(*device) : std::string()};
}

bool RequestLog::covers(const Key& key, const AppRule& rule) {
    if (!rule.simulator)
        return false;
    const std::string& app = rule.appIdentifier;
    bool appMatches = rule.matchesAnyApp() || key.bundleID == app ||
                      (key.bundleID.size() > app.size() && key.bundleID.starts_with(app) &&
                       key.bundleID[app.size()] == '.');
    if (!appMatches)
        return false;
    const auto& udid = rule.simulator->deviceUDID;
    return !udid || equalsIgnoringCase(key.device, *udid);
}

void RequestLog::post(std::string_view name) const {
    if (post_)
        post_(name, *this);
}

void RequestLog::markSeen(const Key& key) {
    lastSeen_[key] = clock_();
    if (lastSeen_.size() <= maximumKeys)
        return;
    auto oldest = lastSeen_.end();
    for (auto it = lastSeen_.begin(); it != lastSeen_.end(); ++it) {
        if (it->first == key)
            continue;
        if (oldest == lastSeen_.end() || it->second < oldest->second)
            oldest = it;
    }
    requests_.erase(oldest->first);
    lastSeen_.erase(oldest);
}

void RequestLog::trimBodies(std::deque<RequestEvent>& list) const {
    std::size_t total = 0;
    for (const auto& event : list)
        total += (event.requestBody ? event.requestBody->size() : 0) +
                 (event.responseBody ? event.responseBody->size() : 0);
    // The oldest events lose their bodies first, the response body before the request body,
    // so the newest events stay whole.
    for (auto it = list.rbegin(); total > maximumBodyBytesPerKey && it != list.rend(); ++it) {
        for (auto* body : {&it->responseBody, &it->requestBody}) {
            if (total <= maximumBodyBytesPerKey || !*body)
                continue;
            total -= (*body)->size();
            body->reset();
        }
    }
}

void RequestLog::record(const std::vector<RequestEvent>& events) {
    for (const auto& event : events) {
        Key k = key(event.bundleID, event.device);
        markSeen(k);
        auto& list = requests_[k];
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const RequestEvent& stored) { return stored.id == event.id; });
        if (same != list.end()) {
            // A late start report never overwrites a finished request.
            if (!(same->isFinished() && !event.isFinished()))
                *same = event;
        } else {
            list.push_front(event);
            while (list.size() > eventsPerKey)
                list.pop_back();
            if (list.size() > eventsWithResponseBody)
                list[eventsWithResponseBody].responseBody.reset();
        }
        trimBodies(list);
    }
    post(didChangeNotification);
}

void RequestLog::setForeground(const std::string& bundleID,
                               const std::optional<std::string>& device,
                               const std::optional<std::string>& launch, bool isForeground) {
    std::string deviceText = device ? uppercased(*device) : std::string();
    if (isForeground) {
        ForegroundApp app{bundleID, deviceText, launch.value_or("")};
        foregroundByDevice_[deviceText] = app;
        foregroundApp_ = app;
    } else if (auto it = foregroundByDevice_.find(deviceText);
               it != foregroundByDevice_.end() && it->second.bundleID == bundleID) {
        foregroundByDevice_.erase(it);
        if (foregroundApp_ && foregroundApp_->bundleID == bundleID &&
            foregroundApp_->device == deviceText) {
            if (foregroundByDevice_.empty())
                foregroundApp_.reset();
            else
                foregroundApp_ = foregroundByDevice_.begin()->second;
        }
    }
    post(foregroundDidChangeNotification);
}

void RequestLog::clear(const AppRule& rule) {
    std::erase_if(requests_, [&](const auto& entry) { return covers(entry.first, rule); });
    post(didChangeNotification);
}

namespace {
void sortNewestFirst(std::vector<RequestEvent>& events) {
    std::stable_sort(
        events.begin(), events.end(),
        [](const RequestEvent& a, const RequestEvent& b) { return a.startedAt > b.startedAt; });
}
} // namespace

std::vector<RequestEvent> RequestLog::events(const AppRule& rule) const {
    std::vector<RequestEvent> out;
    for (const auto& [k, list] : requests_)
        if (covers(k, rule))
            out.insert(out.end(), list.begin(), list.end());
    sortNewestFirst(out);
    return out;
}

std::vector<RequestEvent> RequestLog::allEvents() const {
    std::vector<RequestEvent> out;
    for (const auto& [k, list] : requests_)
        out.insert(out.end(), list.begin(), list.end());
    sortNewestFirst(out);
    return out;
}

bool RequestLog::isRecent(const Key& key, double now) const {
    auto it = lastSeen_.find(key);
    return it != lastSeen_.end() && now - it->second < reportingWindow;
}

bool RequestLog::isReporting(const AppRule& rule) const {
    double now = clock_();
    for (const auto& [k, seen] : lastSeen_)
        if (covers(k, rule) && now - seen < reportingWindow)
            return true;
    return false;
}

bool RequestLog::isReporting(const std::string& bundleID, const std::string& device) const {
    return isRecent({bundleID, device}, clock_());
}

} // namespace tardigon
