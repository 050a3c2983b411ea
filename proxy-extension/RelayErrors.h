#pragma once

#include <optional>
#include <string>

#include "platform/PlatformError.h"

namespace tardigon {

// The errors with which relays refuse new connections or cut open ones; the app's side of the
// flow is closed with them, so the app sees the matching socket error.
const PlatformError& refusedError();     // ECONNREFUSED: a refused new connection
const PlatformError& unreachableError(); // ENETUNREACH: refused as "no network"
const PlatformError& resetError();       // ECONNRESET: an open connection cut by the failure mode

// The outcome text a closed relay records for the error it closed with ("Closed" for none).
std::string closeReason(const std::optional<PlatformError>& error);

} // namespace tardigon
