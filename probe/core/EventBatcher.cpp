#include "EventBatcher.h"

#include <utility>

namespace tardigon {

void EventBatcher::add(nlohmann::json event, double now) {
    pending_.push_back(std::move(event));
    if (!due_)
        due_ = now + window;
}

std::vector<nlohmann::json> EventBatcher::takeDue(double now) {
    if (!due_ || now < *due_)
        return {};
    return takeAll();
}

std::vector<nlohmann::json> EventBatcher::takeAll() {
    due_.reset();
    return std::exchange(pending_, {});
}

} // namespace tardigon
