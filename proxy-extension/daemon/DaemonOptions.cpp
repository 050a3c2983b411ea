#include "daemon/DaemonOptions.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace tardigon {

const char* DaemonOptions::usage() {
    return "usage: com.orvendal.Tardigon.ProxyExtension [--state-dir DIR] [--control-socket PATH]"
           " [--allow-uid UID]\n"
           "  --state-dir DIR        where the saved proxy configuration lives "
           "(/var/lib/tardigon)\n"
           "  --control-socket PATH  the application's control socket "
           "(/run/tardigon/control.sock)\n"
           "  --allow-uid UID        the user, besides root, who may control the daemon; only\n"
           "                         that user's programs are intercepted (without it, or with\n"
           "                         0, every user's)\n";
}

std::variant<DaemonOptions, std::string>
DaemonOptions::parse(const std::vector<std::string>& arguments) {
    DaemonOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> value;
        if (auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (name != "--state-dir" && name != "--control-socket" && name != "--allow-uid")
            return "Unknown option " + name + ".";
        if (!value) {
            if (i + 1 >= arguments.size())
                return "Option " + name + " needs a value.";
            value = arguments[++i];
        }
        if (value->empty())
            return "Option " + name + " needs a value.";
        if (name == "--state-dir") {
            options.stateDirectory = *value;
        } else if (name == "--control-socket") {
            options.controlSocket = *value;
        } else {
            unsigned long uid = 0;
            auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), uid);
            if (error != std::errc{} || end != value->data() + value->size() || uid > 0xFFFFFFFEul)
                return "Option --allow-uid needs a numeric user id, not " + *value + ".";
            options.allowedUid = static_cast<uid_t>(uid);
        }
    }
    return options;
}

bool hasNetworkAdministration() {
    // CAP_NET_ADMIN is bit 12 of the effective capability set.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("CapEff:"))
            continue;
        std::istringstream hex(line.substr(7));
        unsigned long long capabilities = 0;
        hex >> std::hex >> capabilities;
        return (capabilities >> 12) & 1;
    }
    return false;
}

} // namespace tardigon
