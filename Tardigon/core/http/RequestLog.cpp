#include "core/http/RequestLog.h"

#include <algorithm>
#include <compare>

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

bool RequestLog::NewestFirst::operator()(const Position& a, const Position& b) const {
    // A total order even for start times that are not numbers, so the map stays sound.
    if (const auto order = std::strong_order(a.startedAt, b.startedAt); order != 0)
        return order > 0;
    return a.sequence > b.sequence;
}

RequestLog::Prepared RequestLog::prepare(RequestEvent event) {
    auto text = std::make_shared<const search_text::WithoutAppName>(
        search_text::ofRequestWithoutAppName(event));
    return {std::make_shared<const RequestEvent>(std::move(event)), std::move(text)};
}

void RequestLog::replace(Stored& stored, Prepared event) {
    ordered_.erase(Position{stored.event->startedAt, stored.sequence});
    stored.event = std::move(event.event);
    stored.searchText = std::move(event.searchText);
    ordered_.emplace(Position{stored.event->startedAt, stored.sequence},
                     Prepared{stored.event, stored.searchText});
}

void RequestLog::forget(const std::deque<Stored>& list) {
    for (const auto& stored : list)
        ordered_.erase(Position{stored.event->startedAt, stored.sequence});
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
    if (auto list = requests_.find(oldest->first); list != requests_.end()) {
        forget(list->second);
        requests_.erase(list);
        snapshot_.reset();
    }
    lastSeen_.erase(oldest);
}

void RequestLog::trimBodies(std::deque<Stored>& list) {
    std::size_t total = 0;
    for (const auto& stored : list)
        total += (stored.event->requestBody ? stored.event->requestBody->size() : 0) +
                 (stored.event->responseBody ? stored.event->responseBody->size() : 0);
    // The oldest events lose their bodies first, the response body before the request body,
    // so the newest events stay whole.
    for (auto it = list.rbegin(); total > maximumBodyBytesPerKey && it != list.rend(); ++it) {
        if (!it->event->responseBody && !it->event->requestBody)
            continue;
        RequestEvent trimmed = *it->event;
        for (auto* body : {&trimmed.responseBody, &trimmed.requestBody}) {
            if (total <= maximumBodyBytesPerKey || !*body)
                continue;
            total -= (*body)->size();
            body->reset();
        }
        replace(*it, prepare(std::move(trimmed)));
    }
}

void RequestLog::record(const std::vector<RequestEvent>& events) {
    std::vector<Prepared> prepared;
    prepared.reserve(events.size());
    for (const auto& event : events)
        prepared.push_back(prepare(event));
    recordPrepared(std::move(prepared));
}

void RequestLog::recordPrepared(std::vector<Prepared> events) {
    for (auto& incoming : events) {
        const RequestEvent& event = *incoming.event;
        Key k = key(event.bundleID, event.device);
        markSeen(k);
        auto& list = requests_[k];
        auto same = std::find_if(list.begin(), list.end(), [&](const Stored& stored) {
            return stored.event->id == event.id;
        });
        if (same != list.end()) {
            // A late start report never overwrites a finished request.
            if (!(same->event->isFinished() && !event.isFinished()))
                replace(*same, std::move(incoming));
        } else {
            Stored stored{incoming.event, std::move(incoming.searchText), nextSequence_++};
            ordered_.emplace(Position{event.startedAt, stored.sequence},
                             Prepared{stored.event, stored.searchText});
            list.push_front(std::move(stored));
            while (list.size() > eventsPerKey) {
                ordered_.erase(Position{list.back().event->startedAt, list.back().sequence});
                list.pop_back();
            }
            if (list.size() > eventsWithResponseBody &&
                list[eventsWithResponseBody].event->responseBody) {
                RequestEvent withoutBody = *list[eventsWithResponseBody].event;
                withoutBody.responseBody.reset();
                replace(list[eventsWithResponseBody], prepare(std::move(withoutBody)));
            }
        }
        trimBodies(list);
        snapshot_.reset();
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
    std::erase_if(requests_, [&](const auto& entry) {
        if (!covers(entry.first, rule))
            return false;
        forget(entry.second);
        return true;
    });
    snapshot_.reset();
    post(didChangeNotification);
}

std::vector<RequestEvent> RequestLog::events(const AppRule& rule) const {
    std::vector<std::pair<Position, const RequestEvent*>> covered;
    for (const auto& [k, list] : requests_)
        if (covers(k, rule))
            for (const auto& stored : list)
                covered.emplace_back(Position{stored.event->startedAt, stored.sequence},
                                     stored.event.get());
    std::sort(covered.begin(), covered.end(),
              [](const auto& a, const auto& b) { return NewestFirst()(a.first, b.first); });
    std::vector<RequestEvent> out;
    out.reserve(covered.size());
    for (const auto& [position, event] : covered)
        out.push_back(*event);
    return out;
}

const std::shared_ptr<const RequestLog::Snapshot>& RequestLog::snapshot() const {
    if (!snapshot_) {
        auto snapshot = std::make_shared<Snapshot>();
        snapshot->events.reserve(ordered_.size());
        snapshot->searchTexts.reserve(ordered_.size());
        for (const auto& [position, stored] : ordered_) {
            snapshot->events.push_back(stored.event);
            snapshot->searchTexts.push_back(stored.searchText);
        }
        snapshot_ = std::move(snapshot);
    }
    return snapshot_;
}

std::shared_ptr<const RequestLog::SharedEvents> RequestLog::sharedEvents() const {
    const auto& shared = snapshot();
    return {shared, &shared->events};
}

std::shared_ptr<const RequestLog::SharedSearchTexts> RequestLog::sharedSearchTexts() const {
    const auto& shared = snapshot();
    return {shared, &shared->searchTexts};
}

std::vector<RequestEvent> RequestLog::allEvents() const {
    const auto shared = sharedEvents();
    std::vector<RequestEvent> out;
    out.reserve(shared->size());
    for (const auto& event : *shared)
        out.push_back(*event);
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
