#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "requests/RequestEvent.h"

namespace tardigon {

// Caches the lowercased text that plain search words are matched against, one per stored
// request. Stored requests are immutable and shared: a new report of a request is a new object,
// so the object itself is the key, and whatever changed (URL, status, app) gets a new text. Used
// on one thread by one owner; no lock.
class RequestSearchIndex {
public:
    using SharedRequest = std::shared_ptr<const RequestEvent>;

    // A text holds a request's decoded bodies, so what the index keeps is counted in bytes.
    // Entries of requests that went are dropped once the index holds twice the bytes that were
    // alive at the last sweep (and at least this many): an owner that never says what left
    // keeps at most about twice what it shows. An owner that says so (forget, keepOnly) keeps
    // the texts of what it shows only.
    static constexpr std::size_t minimumSweepBytes = 1024 * 1024;

    // The reference stays valid until the next call that stores or drops a text.
    const std::string& text(const SharedRequest& request,
                            const std::optional<std::string>& appName);

    // The request left what the owner shows: its text goes now.
    void forget(const RequestEvent* request);
    // Only the texts of these requests stay (an owner's new list, or none).
    void keepOnly(const std::vector<SharedRequest>& requests);

    std::size_t count() const { return texts_.size(); }
    // About how many bytes of memory the texts and their entries take.
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        // Tells this request from a later one made at the same address after it went.
        std::weak_ptr<const RequestEvent> request;
        std::optional<std::string> appName;
        std::string text;
        std::size_t bytes = 0;
    };
    using Texts = std::unordered_map<const RequestEvent*, Entry>;
    static std::size_t footprint(const Entry& entry);
    void erase(Texts::iterator entry);
    void sweep();

    Texts texts_;
    std::size_t bytes_ = 0;
    std::size_t sweepAt_ = minimumSweepBytes;
};

} // namespace tardigon
