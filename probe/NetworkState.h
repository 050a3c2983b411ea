#pragma once

namespace tardigon {

// Tells the app about a change of the offline switch, in a fixed order: GIO's network monitors
// (on their own main contexts), then the app's hook `TardigonNetworkDidChange(int offline)` when
// it exports one (called on the probe's thread). Runs on the reporter thread.
void networkStateChanged(bool offline);
// In a forked child, before it uses the monitors.
void forgetMonitorsAfterFork();

} // namespace tardigon
