#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace tardigon {

// Starts a detached thread of the probe's own. The app's signals are for the app's threads: the
// probe's threads block them all, so a signal the app waits for or handles never lands here.
// Throws as std::thread does.
template <typename Function> void startQuietThread(Function function) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(std::move(function)).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace tardigon
