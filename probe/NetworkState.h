#pragma once

namespace tardigon {

// Tells the app about a change of the offline switch through its hook
// `TardigonNetworkDidChange(int offline)` when it exports one (called on the probe's thread).
// Runs on the reporter thread, before the watchers of `watchNetwork` hear of the change.
void networkStateChanged(bool offline);

} // namespace tardigon
