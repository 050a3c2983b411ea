// The engine's entry: the preloaded library loads the engine on the first interposed call, that
// is when the process first uses libcurl or GIO's network monitor, and takes its table.
#include "ProbeInstall.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "NetworkState.h"
#include "ProbeEngine.h"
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

constexpr ZRProbeEngine table = {
    easySetopt,        easyPerform,  easyDuphandle, easyReset,    easyCleanup, easyGetinfo,
    multiAdd,          multiRemove,  multiInfoRead, multiPerform, multiPoll,   multiWait,
    multiSocketAction, multiCleanup, multiSetopt,   watchNetwork,
};

} // namespace

void registerExitHook() {
    std::atexit(exitHook);
}

} // namespace tardigon

extern "C" __attribute__((visibility("default"))) const ZRProbeEngine* zr_probe_engine() {
    using namespace tardigon;
    // Called once, by the preloaded library, under its once-guard.
    try {
        pthread_atfork(nullptr, nullptr, childAfterFork);
        registerExitHook();
        ProbeReporter& reporter = ProbeReporter::shared();
        logLine("[Tardigon] Request monitoring is on for " + reporter.identity().bundleID);
    } catch (...) {
        // The app's calls still reach libcurl through the table, unmonitored.
    }
    return &table;
}
