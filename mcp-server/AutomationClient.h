#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/Coding.h"

namespace tardigon {

inline constexpr std::int64_t defaultAutomationPort = 47300;
// The header that tells the automation endpoint who is calling.
inline constexpr std::string_view automationHeader = "X-Tardigon";

// The automation port from the value of TARDIGON_PORT (null when unset): a non-empty decimal
// integer with an optional sign, within 64 bits; anything else means the default port.
std::int64_t automationPort(const char* environmentValue);

struct CallResult {
    std::string text;
    bool isError = true;

    bool operator==(const CallResult&) const = default;
};

// Calls the application's automation endpoint on 127.0.0.1, one blocking POST at a time.
class AutomationClient {
public:
    explicit AutomationClient(std::int64_t port,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));
    ~AutomationClient();
    AutomationClient(const AutomationClient&) = delete;
    AutomationClient& operator=(const AutomationClient&) = delete;

    // POSTs `arguments` to /<command>; the reply body comes back as text (invalid UTF-8
    // replaced), an error when the status is 400 or more or when the endpoint can't be reached.
    CallResult call(const std::string& command, const Json& arguments);

    std::int64_t port() const { return port_; }

private:
    std::string unreachable(std::string_view reason) const;

    std::int64_t port_;
    std::chrono::milliseconds timeout_;
    void* handle_; // CURL*, kept so that calls reuse the connection
};

} // namespace tardigon
