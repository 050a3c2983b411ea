#pragma once

#include "platform/Logger.h"

namespace tardigon {

// The extension's one log (subsystem "com.orvendal.Tardigon.ProxyExtension", category "proxy");
// every message of the provider and its relays goes through it.
const Logger& extensionLogger();

} // namespace tardigon
