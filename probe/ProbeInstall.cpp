// The library's entry: the loader runs ZRProbeInstall when LD_PRELOAD brings the library in.
#include "ProbeInstall.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "ProbeReporter.h"

namespace tardigon {

namespace {

std::atomic<bool> exitHookRan{false};

void exitHook() {
    if (exitHookRan.exchange(true))
        return;
    try {
        if (ProbeReporter* reporter = ProbeReporter::existing())
            reporter->finishAtExit();
    } catch (...) {
    }
}

void childAfterFork() {
    exitHookRan.store(false);
    forgetHandlesAfterFork();
    ProbeReporter::forgetAfterFork();
}

} // namespace

void registerExitHook() {
    std::atexit(exitHook);
}

} // namespace tardigon

__attribute__((constructor)) static void ZRProbeInstall() {
    using namespace tardigon;
    try {
        pthread_atfork(nullptr, nullptr, childAfterFork);
        registerExitHook();
        ProbeReporter& reporter = ProbeReporter::shared();
        logLine("[Tardigon] Request monitoring is on for " + reporter.identity().bundleID);
    } catch (...) {
        // The app runs on unmonitored rather than not at all.
    }
}
