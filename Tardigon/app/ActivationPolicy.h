#pragma once

namespace tardigon {

// Whether the application presents itself with windows (regular) or lives in the menu bar only
// (accessory). Linux has no Dock to tell, so this is recorded state that the status item and the
// tests read.
enum class ActivationPolicy { regular, accessory };

ActivationPolicy activationPolicy();
void setActivationPolicy(ActivationPolicy policy);

} // namespace tardigon
