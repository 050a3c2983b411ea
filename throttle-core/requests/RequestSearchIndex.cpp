#include "requests/RequestSearchIndex.h"

#include <algorithm>

#include "requests/SearchText.h"

namespace tardigon {

namespace {

bool sameOwner(const std::weak_ptr<const RequestEvent>& a,
               const std::shared_ptr<const RequestEvent>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

std::size_t RequestSearchIndex::footprint(const Entry& entry) {
    // The map's node and bucket beside the text and name buffers.
    constexpr std::size_t perEntry = sizeof(Texts::value_type) + 2 * sizeof(void*) + 16;
    return perEntry + entry.text.capacity() + (entry.appName ? entry.appName->capacity() : 0);
}

const std::string& RequestSearchIndex::text(const SharedRequest& request,
                                            const std::optional<std::string>& appName) {
    auto [found, added] = texts_.try_emplace(request.get());
    Entry& entry = found->second;
    if (!added && sameOwner(entry.request, request) && entry.appName == appName)
        return entry.text;
    bytes_ -= entry.bytes;
    entry.request = request;
    entry.appName = appName;
    entry.text = search_text::ofRequest(*request, appName);
    entry.text.shrink_to_fit();
    entry.bytes = footprint(entry);
    bytes_ += entry.bytes;
    // Elements of the map stay where they are while others go, and this one is alive.
    if (bytes_ >= sweepAt_)
        sweep();
    return entry.text;
}

void RequestSearchIndex::erase(Texts::iterator entry) {
    bytes_ -= entry->second.bytes;
    texts_.erase(entry);
}

void RequestSearchIndex::forget(const RequestEvent* request) {
    if (auto found = texts_.find(request); found != texts_.end())
        erase(found);
}

void RequestSearchIndex::keepOnly(const std::vector<SharedRequest>& requests) {
    if (texts_.empty())
        return;
    std::unordered_map<const RequestEvent*, const SharedRequest*> kept;
    kept.reserve(requests.size());
    for (const auto& request : requests)
        kept.emplace(request.get(), &request);
    for (auto it = texts_.begin(); it != texts_.end();) {
        const auto found = kept.find(it->first);
        if (found == kept.end() || !sameOwner(it->second.request, *found->second))
            erase(it++);
        else
            ++it;
    }
    sweepAt_ = std::max(minimumSweepBytes, 2 * bytes_);
}

void RequestSearchIndex::sweep() {
    for (auto it = texts_.begin(); it != texts_.end();) {
        if (it->second.request.expired())
            erase(it++);
        else
            ++it;
    }
    sweepAt_ = std::max(minimumSweepBytes, 2 * bytes_);
}

} // namespace tardigon
