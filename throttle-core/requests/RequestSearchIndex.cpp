#include "requests/RequestSearchIndex.h"

#include "requests/SearchText.h"

namespace tardigon {

const std::string& RequestSearchIndex::text(const RequestEvent& request,
                                            const std::optional<std::string>& appName) {
    // The key changes when the request finishes or more of its response body arrives.
    key_.assign(request.id);
    key_ += '|';
    key_ += rawValue(request.state);
    key_ += '|';
    key_ += std::to_string(request.responseBody ? request.responseBody->size() : 0);
    if (auto found = texts_.find(key_); found != texts_.end())
        return found->second;
    if (texts_.size() > capacity)
        texts_.clear();
    return texts_.emplace(key_, search_text::ofRequest(request, appName)).first->second;
}

} // namespace tardigon
