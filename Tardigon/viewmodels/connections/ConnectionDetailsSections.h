#pragma once

// What the connection details pane lists for one connection: titled sections of name and value
// rows, the header's texts and the note about encrypted traffic.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/ConnectionInfo.h"
#include "viewmodels/connections/ActivityFormatting.h"

namespace tardigon {

struct ConnectionDetailsSection {
    std::string title;
    std::vector<std::pair<std::string, std::string>> rows;

    friend bool operator==(const ConnectionDetailsSection&,
                           const ConnectionDetailsSection&) = default;
};

// "HTTP/2" for "h2", "HTTP/3" for "h3", "HTTP/1.1" for "http/1.1", anything else as it is.
std::string protocolDisplayName(std::string_view identifier);
std::vector<ConnectionDetailsSection> connectionDetailsSections(const ConnectionInfo& connection);
// The header's host: the looked-up name of a DNS lookup, else the host.
std::string connectionDetailsHost(const ConnectionInfo& connection);
// The note under the sections; empty except for encrypted kinds.
std::string connectionDetailsNote(const ConnectionInfo& connection);

} // namespace tardigon
