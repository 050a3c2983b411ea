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

const std::string& RequestSearchIndex::text(const SharedRequest& request,
                                            const std::optional<std::string>& appName) {
    auto [found, added] = texts_.try_emplace(request.get());
    Entry& entry = found->second;
    if (!added && sameOwner(entry.request, request) && entry.appName == appName)
        return entry.text;
    entry.request = request;
    entry.appName = appName;
    entry.text = search_text::ofRequest(*request, appName);
    // Elements of the map stay where they are while others go, and this one is alive.
    if (added && texts_.size() >= sweepAt_)
        sweep();
    return entry.text;
}

void RequestSearchIndex::sweep() {
    std::erase_if(texts_, [](const auto& pair) { return pair.second.request.expired(); });
    sweepAt_ = std::max(minimumSweep, 2 * texts_.size());
}

} // namespace tardigon
