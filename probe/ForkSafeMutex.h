#pragma once

#include <pthread.h>

namespace tardigon {

// A mutex that a forked child can put back into its unlocked state: a thread of the parent may
// have held it at the fork, and that thread does not exist in the child.
class ForkSafeMutex {
public:
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    // Only in the child right after fork, while it has one thread.
    void reinitialiseAfterFork() { mutex_ = PTHREAD_MUTEX_INITIALIZER; }

private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

} // namespace tardigon
