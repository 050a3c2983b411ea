#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "requests/RequestEvent.h"

namespace tardigon {

// Caches the lowercased text that plain search words are matched against, one per request
// state and response body length. Used on one thread by one owner; no lock.
class RequestSearchIndex {
public:
    // Past this many entries the cache is emptied wholesale before the next one is stored. As
    // many as the request log can hold (64 apps × 1,000 events), so a full log does not empty
    // it on every search.
    static constexpr std::size_t capacity = 64 * 1000;

    // The reference stays valid until the next call that stores a text.
    const std::string& text(const RequestEvent& request, const std::optional<std::string>& appName);

    std::size_t count() const { return texts_.size(); }

private:
    std::unordered_map<std::string, std::string> texts_;
    std::string key_; // reused so that a lookup allocates nothing
};

} // namespace tardigon
