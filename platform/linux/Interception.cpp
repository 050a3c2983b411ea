#include "platform/linux/Interception.h"

#include <arpa/inet.h>
#include <cstdio>
#include <sstream>

#include "platform/ProcessRunner.h"

namespace tardigon {

namespace {
bool isIPv6(const std::string& address) {
    return address.find(':') != std::string::npos;
}

std::string hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

// Networks that are never caught, whatever the plan says: the daemon's own sockets (by their
// mark), sockets the kernel-side selection found to belong to a process no rule can name, and
// the excluded networks. TCP to the machine itself (loopback and its own addresses) is caught
// like any other, so that a rule shapes an app's connection to a local server. UDP to the machine
// itself is not: the answer would have to leave from the address and port the local server holds.
void writeSkips(std::ostringstream& out, const Interception::Plan& plan, const char* protocol) {
    out << "    meta mark " << hex(Interception::ownSocketMark) << " return\n";
    out << "    meta mark " << hex(Interception::declinedSocketMark) << " return\n";
    if (std::string(protocol) == "udp") {
        out << "    ip daddr 127.0.0.0/8 return\n";
        out << "    ip6 daddr ::1 return\n";
        out << "    fib daddr type local return\n";
    }
    for (const auto& network : plan.excluded) {
        if (network.protocol == Interception::Protocol::tcp && std::string(protocol) != "tcp")
            continue;
        if (network.protocol == Interception::Protocol::udp && std::string(protocol) != "udp")
            continue;
        out << "    " << (isIPv6(network.address) ? "ip6" : "ip") << " daddr " << network.address
            << "/" << network.prefix << " return\n";
    }
}

bool validNetwork(const Interception::Network& network) {
    unsigned char buffer[16];
    if (isIPv6(network.address))
        return inet_pton(AF_INET6, network.address.c_str(), buffer) == 1 && network.prefix >= 0 &&
               network.prefix <= 128;
    return inet_pton(AF_INET, network.address.c_str(), buffer) == 1 && network.prefix >= 0 &&
           network.prefix <= 32;
}

std::string describe(const ProcessResult& result) {
    std::string text = result.standardError.empty() ? result.standardOutput : result.standardError;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        text = result.timedOut ? "timed out" : "exit status " + std::to_string(result.exitStatus);
    return text;
}

std::vector<std::vector<std::string>> routeCommands(bool add) {
    std::string table = std::to_string(Interception::routeTable);
    std::string mark = hex(Interception::udpRouteMark);
    const char* verb = add ? "add" : "del";
    return {
        {"ip", "-4", "rule", verb, "fwmark", mark, "lookup", table},
        {"ip", "-6", "rule", verb, "fwmark", mark, "lookup", table},
        {"ip", "-4", "route", add ? "replace" : "flush", add ? "local" : "table",
         add ? "0.0.0.0/0" : table, add ? "dev" : "", add ? "lo" : "", add ? "table" : "",
         add ? table : ""},
        {"ip", "-6", "route", add ? "replace" : "flush", add ? "local" : "table",
         add ? "::/0" : table, add ? "dev" : "", add ? "lo" : "", add ? "table" : "",
         add ? table : ""},
    };
}

ProcessResult runCommand(std::vector<std::string> command) {
    std::erase(command, std::string());
    return ProcessRunner::run(command);
}
} // namespace

std::string Interception::rulesetText(const Plan& plan) {
    std::ostringstream out;
    out << "table inet " << tableName << " {\n";
    if (plan.tcp) {
        out << "  chain tcp_redirect {\n    type nat hook output priority -100; policy accept;\n";
        writeSkips(out, plan, "tcp");
        out << "    meta l4proto tcp redirect to :" << plan.tcpPort << "\n  }\n";
    }
    if (plan.udp) {
        out << "  chain udp_mark {\n    type route hook output priority -150; policy accept;\n";
        writeSkips(out, plan, "udp");
        out << "    meta l4proto udp meta mark set " << hex(udpRouteMark) << "\n  }\n";
        out << "  chain udp_tproxy {\n    type filter hook prerouting priority -150; policy "
               "accept;\n";
        out << "    meta nfproto ipv4 meta l4proto udp meta mark " << hex(udpRouteMark)
            << " tproxy ip to 127.0.0.1:" << plan.udpPort << "\n";
        out << "    meta nfproto ipv6 meta l4proto udp meta mark " << hex(udpRouteMark)
            << " tproxy ip6 to [::1]:" << plan.udpPort << "\n  }\n";
    }
    out << "}\n";
    return out.str();
}

std::optional<std::string> Interception::install(const Plan& plan) {
    for (const auto& network : plan.excluded)
        if (!validNetwork(network))
            return "Invalid excluded network " + network.address + "/" +
                   std::to_string(network.prefix);
    remove();
    auto nft = ProcessRunner::run({"nft", "-f", "-"}, rulesetText(plan));
    if (!nft.succeeded()) {
        remove();
        return "nft: " + describe(nft);
    }
    if (plan.udp) {
        for (auto& command : routeCommands(true)) {
            auto result = runCommand(command);
            // A host without IPv6 refuses the -6 commands; IPv4 interception still works.
            if (!result.succeeded() && command[1] == "-4") {
                remove();
                return "ip: " + describe(result);
            }
        }
    }
    return std::nullopt;
}

void Interception::remove() {
    ProcessRunner::run({"nft", "delete", "table", "inet", tableName});
    for (auto& command : routeCommands(false)) {
        // A rule may have been added more than once by runs that crashed in between.
        int attempts = command[2] == "rule" ? 16 : 1;
        for (int i = 0; i < attempts; ++i)
            if (!runCommand(command).succeeded())
                break;
    }
}

} // namespace tardigon
