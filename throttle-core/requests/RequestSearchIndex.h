#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "requests/RequestEvent.h"

namespace tardigon {

// Caches the lowercased text that plain search words are matched against, one per stored
// request. Stored requests are immutable and shared: a new report of a request is a new object,
// so the object itself is the key, and whatever changed (URL, status, app) gets a new text. Used
// on one thread by one owner; no lock.
class RequestSearchIndex {
public:
    using SharedRequest = std::shared_ptr<const RequestEvent>;

    // Entries of requests that went are dropped once the index holds twice as many as were
    // alive at the last sweep (and at least this many), so it stays within twice what its
    // owner keeps.
    static constexpr std::size_t minimumSweep = 1024;

    // The reference stays valid until the next call that stores a text.
    const std::string& text(const SharedRequest& request,
                            const std::optional<std::string>& appName);

    std::size_t count() const { return texts_.size(); }

private:
    struct Entry {
        // Tells this request from a later one made at the same address after it went.
        std::weak_ptr<const RequestEvent> request;
        std::optional<std::string> appName;
        std::string text;
    };
    void sweep();

    std::unordered_map<const RequestEvent*, Entry> texts_;
    std::size_t sweepAt_ = minimumSweep;
};

} // namespace tardigon
