#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/http/LocalHTTPServer.h"
#include "requests/AutomationRequest.h"

namespace tardigon {

// A command's outcome: a JSON object on success, or the failure to send.
using AutomationReply = std::variant<Json, AutomationRequest::Failure>;
using AutomationReplyCallback = std::function<void(AutomationReply)>;

// The HTTP front of the automation endpoint. Its handler is a gate: it refuses requests that do
// not come the way the automation clients send them, parses the rest into a command and hands it
// to the controller on the main queue, then wraps the outcome in the reply envelope.
class AutomationServer {
public:
    using Parameters = std::map<std::string, std::string>;
    using Handler =
        std::function<void(AutomationRequest::Action, const Parameters&, AutomationReplyCallback)>;
    // Runs work on the application's main queue, later.
    using MainExecutor = std::function<void(std::function<void()>)>;

    static constexpr std::uint16_t defaultPort = 47300;
    static constexpr std::string_view queueLabel = "com.orvendal.Tardigon.automation";
    static constexpr std::string_view methodError =
        "Use GET, or POST with a JSON object of parameters.";
    static constexpr std::string_view forbiddenError =
        "Requests must go to 127.0.0.1 and carry the X-Tardigon header.";
    static constexpr std::string_view unreadableError = "Couldn't read the request.";
    // The answer when the reply never comes (the controller went away before answering).
    static constexpr std::string_view noAnswerError = "Tardigon stopped before answering.";

    AutomationServer(std::uint16_t port, Handler handler, MainExecutor main,
                     LocalHTTPServer::Limits limits = {});

    LocalHTTPServer& server() { return *server_; }
    // How the HTTP server words the refusals it gives before the gate runs.
    static RequestRefusals refusals();
    // Starts listening; throws LocalHTTPServer::StartError. The gate then accepts the bound port
    // (the one given, or the ephemeral one for port 0) in Host headers.
    void start();

    // The gate; runs on the HTTP server's queue.
    static void handle(const LocalHTTPServer::Request& request, std::uint16_t port,
                       const Handler& handler, const MainExecutor& main,
                       LocalHTTPServer::Respond respond);
    static LocalHTTPServer::Response errorResponse(int status, std::string_view message);
    // The reply envelope: {"ok": true} overlaid with a success object, or the failure's fields.
    static LocalHTTPServer::Response envelope(const AutomationReply& reply);

private:
    std::shared_ptr<std::atomic<std::uint16_t>> port_;
    std::unique_ptr<LocalHTTPServer> server_;
};

} // namespace tardigon
