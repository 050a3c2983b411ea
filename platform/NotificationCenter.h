#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tardigon {

// A notification: a name, the object that posted it (compared by identity only, never
// dereferenced) and optional user information.
struct Notification {
    std::string name;
    const void* object = nullptr;
    std::map<std::string, std::any> userInfo;
};

// Where an observer wants its notifications run; empty means on the poster's thread.
using NotificationQueue = std::function<void(std::function<void()>)>;

// Registration of one observer; hand it back to removeObserver.
struct NotificationObserverToken {
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    bool operator==(const NotificationObserverToken&) const = default;
};

// In-process notifications. post() calls each matching observer synchronously on the poster's
// thread, in registration order, unless the observer named a queue. Observers may post, add
// and remove observers from their handlers; an observer removed during a post is not called
// afterwards, also when the removal happens on another thread before its turn.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    // `object` null matches every poster; otherwise only that poster. `name` empty matches
    // every name.
    NotificationObserverToken addObserver(std::string name, const void* object, Handler handler,
                                          NotificationQueue queue = {});
    void removeObserver(NotificationObserverToken token);

    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr,
              std::map<std::string, std::any> userInfo = {});

private:
    struct Observer {
        std::uint64_t id;
        std::string name;
        const void* object;
        Handler handler;
        NotificationQueue queue;
        std::shared_ptr<bool> removed; // guarded by mutex_
    };

    std::mutex mutex_; // guards observers_, nextID_ and every Observer::removed
    std::vector<std::shared_ptr<Observer>> observers_;
    std::uint64_t nextID_ = 1;
};

} // namespace tardigon
