#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace tardigon {

// The daemon's command line.
struct DaemonOptions {
    std::string stateDirectory = "/var/lib/tardigon";
    std::string controlSocket = "/run/tardigon/control.sock";
    std::optional<uid_t> allowedUid;
    bool help = false;
    // Not on the command line: how long a start or a message may take before the daemon answers
    // for the provider. Tests shorten it.
    double providerDeadline = 10;

    // The options, or the text that says what is wrong with the command line.
    static std::variant<DaemonOptions, std::string>
    parse(const std::vector<std::string>& arguments);
    static const char* usage();
};

// Whether this process may change the network namespace's packet filter and routes.
bool hasNetworkAdministration();

} // namespace tardigon
