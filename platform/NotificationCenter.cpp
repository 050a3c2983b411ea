#include "platform/NotificationCenter.h"

#include <algorithm>

namespace tardigon {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Leaked on purpose: observers may still post while static objects are destroyed at exit.
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationObserverToken NotificationCenter::addObserver(std::string name, const void* object,
                                                          Handler handler,
                                                          NotificationQueue queue) {
    std::lock_guard lock(mutex_);
    auto observer =
        std::make_shared<Observer>(Observer{nextID_++, std::move(name), object, std::move(handler),
                                            std::move(queue), std::make_shared<bool>(false)});
    observers_.push_back(observer);
    return NotificationObserverToken{observer->id};
}

void NotificationCenter::removeObserver(NotificationObserverToken token) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [&](const auto& o) { return o->id == token.id; });
    if (it == observers_.end())
        return;
    *(*it)->removed = true;
    observers_.erase(it);
}

void NotificationCenter::post(std::string name, const void* object,
                              std::map<std::string, std::any> userInfo) {
    post(Notification{std::move(name), object, std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& observer : observers_)
            if ((observer->name.empty() || observer->name == notification.name) &&
                (!observer->object || observer->object == notification.object))
                matching.push_back(observer);
    }
    auto stillRegistered = [this](const Observer& observer) {
        std::lock_guard lock(mutex_);
        return !*observer.removed;
    };
    for (const auto& observer : matching) {
        if (!stillRegistered(*observer))
            continue;
        if (!observer->queue) {
            observer->handler(notification);
            continue;
        }
        // Delivered later on the observer's queue: checked again there, since it may have been
        // removed in between.
        observer->queue([this, observer, notification] {
            bool removed;
            {
                std::lock_guard lock(mutex_);
                removed = *observer->removed;
            }
            if (!removed)
                observer->handler(notification);
        });
    }
}

} // namespace tardigon
