// tardigon-mcp: the MCP server that coding agents start. JSON-RPC on standard input and output,
// one object per line; each tool call becomes one call of the automation endpoint.

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include <curl/curl.h>
#include <unistd.h>

#include "AutomationClient.h"
#include "MCPServer.h"

namespace {

// Standard output carries the protocol and nothing else, one whole line per reply.
void writeLine(std::string line) {
    line.push_back('\n');
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace

int main() {
    using namespace tardigon;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    AutomationClient client(automationPort(std::getenv("TARDIGON_PORT")));
    MCPServer server([&client](const std::string& command, const Json& arguments) {
        return client.call(command, arguments);
    });

    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        // A line ends with a line feed or a carriage return and line feed.
        if (!std::cin.eof() && !line.empty() && line.back() == '\r')
            line.pop_back();
        if (auto answer = server.handleLine(line))
            writeLine(std::move(*answer));
    }
    return 0;
}
