#pragma once

#include <optional>
#include <string>

#include "platform/NetworkEndpoint.h"

namespace tardigon {

// The remote host of a flow: the host name the app asked for when the platform knows it (not
// empty), else the host of the flow's remote endpoint (TCP flows have one), else none.
std::optional<std::string> remoteHost(const std::optional<std::string>& remoteHostname,
                                      const std::optional<HostEndpoint>& remoteEndpoint);

// A connectable endpoint from a flow's endpoint: its port text must be a decimal number from 0
// to 65535 with an optional sign ("443", "+443"); anything else ("70000", "-1", "web") is none.
std::optional<NetworkEndpoint> networkEndpoint(const HostEndpoint& endpoint);

} // namespace tardigon
