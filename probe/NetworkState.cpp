// The offline switch as the app hears it: GIO apps through the probe's network monitor module,
// which watches the switch here, and any app through its own hook.
#include "NetworkState.h"

#include <dlfcn.h>

#include "ProbeEngine.h"
#include "ProbeReporter.h"

namespace tardigon {

void networkStateChanged(bool isOffline) {
    // The app's own hook, when it exports one.
    using Hook = void (*)(int);
    if (auto hook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "TardigonNetworkDidChange")))
        hook(isOffline ? 1 : 0);
}

int watchNetwork(ZRNetworkObserver observer, void* data, ZRIsOffline* isOffline) {
    try {
        ProbeReporter& reporter = ProbeReporter::shared();
        reporter.addOfflineObserver([observer, data](bool offline) { observer(offline, data); });
        if (isOffline)
            *isOffline = [] {
                ProbeReporter* current = ProbeReporter::existing();
                return current && current->isOffline() ? 1 : 0;
            };
        return 0;
    } catch (...) {
        return -1;
    }
}

} // namespace tardigon
