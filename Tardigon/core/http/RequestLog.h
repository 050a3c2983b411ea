#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/AppRule.h"
#include "requests/EventBounds.h"
#include "requests/RequestEvent.h"
#include "requests/RequestOrder.h"
#include "requests/SearchText.h"

namespace tardigon {

// The in-memory store of the requests that the probe library reports from simulator apps, of the
// foreground app of each device, and of when each app last reported. Nothing of it is saved.
// Main thread only, like everything that reads it. Stored events are immutable and shared: a
// change stores a new event, so a list handed out never changes under its holder. Each stored
// event has its search text (without the app's name), made once, mostly before it arrives here.
class RequestLog {
public:
    using SharedEvent = std::shared_ptr<const RequestEvent>;
    using SharedEvents = std::vector<SharedEvent>;
    using SharedSearchText = std::shared_ptr<const search_text::WithoutAppName>;
    using SharedSearchTexts = std::vector<SharedSearchText>;

    // A reported event made ready to store, on any thread: cut to its bounds (EventBounds), the
    // note naming also what its sender says it cut, with its search text, the costly part.
    struct Prepared {
        SharedEvent event;
        SharedSearchText searchText;
    };
    static Prepared prepare(RequestEvent event, const EventBounds::Cuts& reportedCuts = {});

    struct Key {
        std::string bundleID;
        std::string device; // upper case; empty when the report named no device

        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };

    struct ForegroundApp {
        std::string bundleID;
        std::string device; // upper case, empty when none was reported
        std::string launch; // once per app process; empty when none was reported

        bool operator==(const ForegroundApp&) const = default;
    };

    static constexpr std::size_t eventsPerKey = 1000;
    static constexpr std::size_t eventsWithResponseBody = 200;
    static constexpr double reportingWindow = 10.0;
    // Reports come from outside the application, so what they can make it hold is bounded: the
    // least recently seen app beyond this many is forgotten, each event is cut on arrival to a
    // small share of the budget (EventBounds, in prepare), and a key's events, counted with
    // everything they keep (texts, headers, bodies, search text), stay within the byte budget.
    // Past it the oldest events give up their bodies, then their header fields beyond a small
    // allowance, the smallest kept; only when that is not enough do the oldest go whole. The
    // newest event of a key always stays.
    static constexpr std::size_t maximumKeys = 64;
    static constexpr std::size_t maximumBytesPerKey = 8 * 1024 * 1024;
    static constexpr std::size_t headerBytesKeptWhenTrimmed = 4096; // of each side's fields

    // About how many bytes of memory a stored event takes, search text included.
    static std::size_t footprint(const RequestEvent& event,
                                 const search_text::WithoutAppName& searchText);

    static constexpr std::string_view didChangeNotification = "RequestLogDidChange";
    static constexpr std::string_view foregroundDidChangeNotification =
        "RequestLogForegroundDidChange";

    // Posts a notification, with this log as its object, on the calling (main) thread.
    using Post = std::function<void(std::string_view name, const RequestLog& log)>;
    // Seconds on a steady clock, so a change of the wall clock does not break "reporting".
    using Clock = std::function<double()>;

    explicit RequestLog(Post post = nullptr, Clock clock = nullptr);

    void recordPrepared(std::vector<Prepared> events);
    // Prepares the events on the calling thread.
    void record(const std::vector<RequestEvent>& events);
    void setForeground(const std::string& bundleID, const std::optional<std::string>& device,
                       const std::optional<std::string>& launch, bool isForeground);
    void clear(const AppRule& rule);

    std::vector<RequestEvent> events(const AppRule& rule) const;
    std::vector<RequestEvent> allEvents() const;
    // Every event, newest first, without copying one: kept in order as events arrive and built
    // when first asked for after a change, so a reader of a full log pays for no copy and no
    // sort.
    std::shared_ptr<const SharedEvents> sharedEvents() const;
    // The events of every key the rule covers, newest first, shared rather than copied: the
    // whole list itself when the rule covers every stored key. Only then is the whole list made.
    std::shared_ptr<const SharedEvents> sharedEvents(const AppRule& rule) const;
    // The search texts of sharedEvents(), index for index, until the next change.
    std::shared_ptr<const SharedSearchTexts> sharedSearchTexts() const;

    // Where an event sorts: the newest start first; of equal starts the later arrival first. A
    // replaced event keeps its arrival.
    using Position = RequestPosition;
    using NewestFirst = NewestRequestFirst;
    // The whole log as one value: the events, newest first, with their search texts and
    // positions, index for index, as of a revision. A new listing, with a larger revision, after
    // every change; the same one until then. An event unchanged between two listings is the
    // same object in both, so a reader can carry over what it learnt about it.
    struct Listing {
        SharedEvents events;
        SharedSearchTexts searchTexts;
        std::vector<Position> positions;
        std::uint64_t revision = 0;
    };
    // Made anew when first asked for after a change: a reader that follows the log's changes
    // (changesSince) reads it only to start.
    std::shared_ptr<const Listing> listing() const;
    // The listing of the keys a rule covers: the whole listing when it covers every stored key.
    std::shared_ptr<const Listing> listing(const AppRule& rule) const;

    // Counts the changes of the stored events; every change makes it larger.
    std::uint64_t revision() const { return ordered_.revision(); }
    std::size_t count() const { return ordered_.size(); }
    using Change = RequestChange;
    // Every position that changes touched after `revision`, newest first, each once, with the
    // event there now (none: it went). A reader that kept a listing of that revision turns it
    // into the current one by these alone. None when the log no longer knows that far back (or
    // the revision is not one of this log's): the reader reads the listing anew.
    std::optional<std::vector<Change>> changesSince(std::uint64_t revision) const;
    // How many touched positions the log remembers.
    static constexpr std::size_t changesKept = 1 << 16;

    bool isReporting(const AppRule& rule) const;
    // The key as given: the device must already be upper case, or empty.
    bool isReporting(const std::string& bundleID, const std::string& device) const;

    // An app asked for its configuration: it counts as reporting.
    void markSeen(const Key& key);

    const std::optional<ForegroundApp>& foregroundApp() const { return foregroundApp_; }
    const std::map<std::string, ForegroundApp>& foregroundByDevice() const {
        return foregroundByDevice_;
    }

    static Key key(const std::string& bundleID, const std::optional<std::string>& device);
    static bool covers(const Key& key, const AppRule& rule);

private:
    struct Stored {
        SharedEvent event;
        SharedSearchText searchText;
        std::uint64_t sequence = 0; // arrival of the id; a replacement keeps it
        std::size_t bytes = 0;      // footprint()
    };
    // Every stored event by position, with the positions that the last changes touched.
    class Ordered {
    public:
        using Map = std::map<Position, Prepared, NewestFirst>;
        std::pair<Map::iterator, bool> emplace(const Position& position, Prepared prepared);
        std::size_t erase(const Position& position);
        Map::const_iterator begin() const { return map_.begin(); }
        Map::const_iterator end() const { return map_.end(); }
        Map::const_iterator find(const Position& position) const { return map_.find(position); }
        std::size_t size() const { return map_.size(); }
        std::uint64_t revision() const { return revision_; }
        // The positions touched after `revision`, oldest first, repeats kept; none when they
        // are no longer all kept.
        std::optional<std::vector<Position>> touchedSince(std::uint64_t revision) const;

    private:
        void touch(const Position& position);
        Map map_;
        std::deque<Position> touched_; // the last changesKept, oldest first
        std::uint64_t revision_ = 0;   // touches so far
    };
    void post(std::string_view name) const;
    void keepWithinBudget(std::deque<Stored>& list);
    // Takes off what the budget asks of one event, in the order above; the new total.
    std::size_t slim(Stored& stored, std::size_t total);
    bool isRecent(const Key& key, double now) const;
    void replace(Stored& stored, Prepared event);
    void forget(const std::deque<Stored>& list);
    // Whether the rule's events are all the stored events.
    bool coversEveryEvent(const AppRule& rule) const;
    // The stored events of the keys a rule covers, newest first.
    std::vector<std::pair<Position, const Stored*>> gather(const AppRule& rule) const;

    Post post_;
    Clock clock_;
    std::optional<ForegroundApp> foregroundApp_;
    std::map<std::string, ForegroundApp> foregroundByDevice_;
    std::unordered_map<Key, std::deque<Stored>, KeyHash> requests_; // newest arrival first
    Ordered ordered_;                                               // every stored event
    std::uint64_t nextSequence_ = 0;
    const std::shared_ptr<const Listing>& snapshot() const;
    mutable std::shared_ptr<const Listing> snapshot_; // stale when its revision is not current
    std::unordered_map<Key, double, KeyHash> lastSeen_;
};

} // namespace tardigon
