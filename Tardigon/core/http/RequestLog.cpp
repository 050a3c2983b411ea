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

std::pair<RequestLog::Ordered::Map::iterator, bool>
RequestLog::Ordered::emplace(const Position& position, Prepared prepared) {
    auto placed = map_.emplace(position, std::move(prepared));
    if (placed.second)
        touch(position);
    return placed;
}

std::size_t RequestLog::Ordered::erase(const Position& position) {
    const std::size_t erased = map_.erase(position);
    if (erased)
        touch(position);
    return erased;
}

void RequestLog::Ordered::touch(const Position& position) {
    ++revision_;
    touched_.push_back(position);
    if (touched_.size() > changesKept)
        touched_.pop_front();
}

std::optional<std::vector<RequestLog::Position>>
RequestLog::Ordered::touchedSince(std::uint64_t revision) const {
    if (revision > revision_ || revision_ - revision > touched_.size())
        return std::nullopt;
    return std::vector<Position>(touched_.end() - static_cast<std::ptrdiff_t>(revision_ - revision),
                                 touched_.end());
}

RequestLog::Prepared RequestLog::prepare(RequestEvent event,
                                         const EventBounds::Cuts& reportedCuts) {
    EventBounds::apply(event, reportedCuts); // before the search text, which holds the texts again
    auto text = std::make_shared<const search_text::WithoutAppName>(
        search_text::ofRequestWithoutAppName(event));
    return {std::make_shared<const RequestEvent>(std::move(event)), std::move(text)};
}

void RequestLog::replace(Stored& stored, Prepared event) {
    ordered_.erase(Position{stored.event->startedAt, stored.sequence});
    stored.event = std::move(event.event);
    stored.searchText = std::move(event.searchText);
    stored.bytes = footprint(*stored.event, *stored.searchText);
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

namespace {

// The bytes of a side's header names and values.
std::size_t fieldBytes(const std::optional<RequestEvent::Headers>& headers) {
    std::size_t bytes = 0;
    if (headers)
        for (const auto& [name, value] : *headers)
            bytes += name.size() + value.size();
    return bytes;
}

// Keeps a side's smallest header fields up to the allowance; the larger ones go.
void keepSmallestHeaders(std::optional<RequestEvent::Headers>& headers, std::size_t allowance) {
    if (fieldBytes(headers) <= allowance)
        return;
    using Field = RequestEvent::Headers::iterator;
    std::vector<Field> fields;
    for (auto it = headers->begin(); it != headers->end(); ++it)
        fields.push_back(it);
    auto size = [](Field field) { return field->first.size() + field->second.size(); };
    std::stable_sort(fields.begin(), fields.end(),
                     [&](Field a, Field b) { return size(a) < size(b); });
    std::size_t kept = 0;
    for (Field field : fields) {
        kept += size(field);
        if (kept > allowance)
            headers->erase(field);
    }
}

} // namespace

std::size_t RequestLog::footprint(const RequestEvent& event,
                                  const search_text::WithoutAppName& searchText) {
    // The event, its search text, their two shared blocks and the nodes that hold them.
    constexpr std::size_t perEvent =
        sizeof(RequestEvent) + sizeof(search_text::WithoutAppName) + sizeof(Stored) + 4 * 64;
    constexpr std::size_t perField = 96; // a map node with two strings
    auto text = [](const std::optional<std::string>& value) { return value ? value->size() : 0; };
    std::size_t bytes = perEvent + event.id.size() + event.bundleID.size() + text(event.device) +
                        event.method.size() + event.url.size() + text(event.error) +
                        text(event.injected) + text(event.requestBody) + text(event.responseBody) +
                        text(event.cutNote) + searchText.text.size();
    for (const auto* headers : {&event.requestHeaders, &event.responseHeaders})
        if (*headers)
            for (const auto& [name, value] : **headers)
                bytes += perField + name.size() + value.size();
    return bytes;
}

std::size_t RequestLog::slim(Stored& stored, std::size_t total) {
    // Most events past the budget are slim already: they are passed without a copy.
    const RequestEvent& event = *stored.event;
    if (!event.responseBody && !event.requestBody &&
        fieldBytes(event.requestHeaders) <= headerBytesKeptWhenTrimmed &&
        fieldBytes(event.responseHeaders) <= headerBytesKeptWhenTrimmed)
        return total;
    RequestEvent trimmed = event;
    // A body's text is also in the search text when it is text: about 7/4 of its Base64 size.
    std::size_t estimate = total;
    for (auto* body : {&trimmed.responseBody, &trimmed.requestBody}) {
        if (estimate <= maximumBytesPerKey || !*body)
            continue;
        estimate -= std::min(estimate, (*body)->size() * 7 / 4);
        body->reset();
    }
    if (estimate > maximumBytesPerKey) {
        keepSmallestHeaders(trimmed.requestHeaders, headerBytesKeptWhenTrimmed);
        keepSmallestHeaders(trimmed.responseHeaders, headerBytesKeptWhenTrimmed);
    }
    if (trimmed == event)
        return total;
    total -= stored.bytes;
    replace(stored, prepare(std::move(trimmed)));
    return total + stored.bytes;
}

void RequestLog::keepWithinBudget(std::deque<Stored>& list) {
    std::size_t total = 0;
    for (const auto& stored : list)
        total += stored.bytes;
    // The oldest first, so the newest events stay whole.
    for (auto it = list.rbegin(); total > maximumBytesPerKey && it + 1 < list.rend(); ++it)
        total = slim(*it, total);
    while (total > maximumBytesPerKey && list.size() > 1) {
        total -= list.back().bytes;
        ordered_.erase(Position{list.back().event->startedAt, list.back().sequence});
        list.pop_back();
    }
    if (total > maximumBytesPerKey)
        slim(list.front(), total);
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
            std::size_t bytes = footprint(event, *incoming.searchText);
            Stored stored{incoming.event, std::move(incoming.searchText), nextSequence_++, bytes};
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
        keepWithinBudget(list);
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
    const auto shared = sharedEvents(rule);
    std::vector<RequestEvent> out;
    out.reserve(shared->size());
    for (const auto& event : *shared)
        out.push_back(*event);
    return out;
}

const std::shared_ptr<const RequestLog::Listing>& RequestLog::snapshot() const {
    if (!snapshot_ || snapshot_->revision != ordered_.revision()) {
        auto snapshot = std::make_shared<Listing>();
        snapshot->events.reserve(ordered_.size());
        snapshot->searchTexts.reserve(ordered_.size());
        snapshot->positions.reserve(ordered_.size());
        for (const auto& [position, stored] : ordered_) {
            snapshot->events.push_back(stored.event);
            snapshot->searchTexts.push_back(stored.searchText);
            snapshot->positions.push_back(position);
        }
        snapshot->revision = ordered_.revision();
        snapshot_ = std::move(snapshot);
    }
    return snapshot_;
}

std::shared_ptr<const RequestLog::Listing> RequestLog::listing() const {
    return snapshot();
}

bool RequestLog::coversEveryEvent(const AppRule& rule) const {
    for (const auto& [k, list] : requests_)
        if (!list.empty() && !covers(k, rule))
            return false;
    return rule.simulator || ordered_.size() == 0;
}

std::vector<std::pair<RequestLog::Position, const RequestLog::Stored*>>
RequestLog::gather(const AppRule& rule) const {
    // Only the covered keys' lists, sorted: a rule for one app reads its own events only.
    std::vector<std::pair<Position, const Stored*>> gathered;
    for (const auto& [k, list] : requests_)
        if (covers(k, rule))
            for (const auto& stored : list)
                gathered.emplace_back(Position{stored.event->startedAt, stored.sequence}, &stored);
    std::sort(gathered.begin(), gathered.end(),
              [](const auto& a, const auto& b) { return NewestFirst()(a.first, b.first); });
    return gathered;
}

std::shared_ptr<const RequestLog::Listing> RequestLog::listing(const AppRule& rule) const {
    if (coversEveryEvent(rule))
        return snapshot();
    const auto gathered = gather(rule);
    auto covered = std::make_shared<Listing>();
    covered->events.reserve(gathered.size());
    covered->searchTexts.reserve(gathered.size());
    covered->positions.reserve(gathered.size());
    for (const auto& [position, stored] : gathered) {
        covered->events.push_back(stored->event);
        covered->searchTexts.push_back(stored->searchText);
        covered->positions.push_back(position);
    }
    covered->revision = ordered_.revision();
    return covered;
}

std::optional<std::vector<RequestLog::Change>>
RequestLog::changesSince(std::uint64_t revision) const {
    auto touched = ordered_.touchedSince(revision);
    if (!touched)
        return std::nullopt;
    std::sort(touched->begin(), touched->end(), NewestFirst());
    touched->erase(std::unique(touched->begin(), touched->end()), touched->end());
    std::vector<Change> changes;
    changes.reserve(touched->size());
    for (const Position& position : *touched) {
        Change change{position, nullptr, nullptr};
        if (const auto found = ordered_.find(position); found != ordered_.end()) {
            change.request = found->second.event;
            change.searchText = found->second.searchText;
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

std::shared_ptr<const RequestLog::SharedEvents>
RequestLog::sharedEvents(const AppRule& rule) const {
    if (coversEveryEvent(rule)) {
        const auto& shared = snapshot();
        return {shared, &shared->events};
    }
    const auto gathered = gather(rule);
    auto covered = std::make_shared<SharedEvents>();
    covered->reserve(gathered.size());
    for (const auto& [position, stored] : gathered)
        covered->push_back(stored->event);
    return covered;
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
