#include "core/automation/AutomationServer.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/analytics/Analytics.h"
#include "model/URLComponents.h"

namespace tardigon {

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Answers exactly once: with the reply, or, when every copy of the reply callback is dropped
// unanswered (the controller went away mid-command), with a 503 at once rather than leaving the
// client waiting for the server's handler deadline.
class PendingReply {
public:
    explicit PendingReply(LocalHTTPServer::Respond respond) : respond_(std::move(respond)) {}
    ~PendingReply() {
        if (!answered_)
            respond_(AutomationServer::errorResponse(503, AutomationServer::noAnswerError));
    }
    void answer(LocalHTTPServer::Response response) {
        {
            std::lock_guard lock(mutex_);
            if (answered_)
                return;
            answered_ = true;
        }
        respond_(std::move(response));
    }

private:
    std::mutex mutex_; // guards answered_
    bool answered_ = false;
    LocalHTTPServer::Respond respond_;
};

} // namespace

AutomationServer::AutomationServer(std::uint16_t port, Handler handler, MainExecutor main,
                                   LocalHTTPServer::Limits limits)
    : port_(std::make_shared<std::atomic<std::uint16_t>>(port)) {
    server_ = std::make_unique<LocalHTTPServer>(
        port, std::string(queueLabel),
        [port = port_, handler = std::move(handler), main = std::move(main)](
            LocalHTTPServer::Request request, LocalHTTPServer::Respond respond) {
            handle(request, port->load(), handler, main, std::move(respond));
        },
        limits, refusals());
}

void AutomationServer::start() {
    server_->start();
    port_->store(server_->port());
}

RequestRefusals AutomationServer::refusals() {
    // The server's own refusals come before the gate: they keep the gate's order (the method
    // first) and its envelope, so that every client reads why it was refused.
    RequestRefusals refusals;
    refusals.methods = {"GET", "POST"};
    refusals.methodNotAllowed = errorResponse(405, methodError).json;
    refusals.forbidden = errorResponse(403, forbiddenError).json;
    refusals.badRequest = errorResponse(400, unreadableError).json;
    return refusals;
}

LocalHTTPServer::Response AutomationServer::errorResponse(int status, std::string_view message) {
    return {status, Json{{"ok", false}, {"error", message}}};
}

void AutomationServer::handle(const LocalHTTPServer::Request& request, std::uint16_t port,
                              const Handler& handler, const MainExecutor& main,
                              LocalHTTPServer::Respond respond) {
    auto hostHeader = request.headers.find("host");
    std::string host = hostHeader == request.headers.end() ? "" : lowercased(hostHeader->second);
    if (request.method != "GET" && request.method != "POST")
        return respond(errorResponse(405, methodError));
    std::string portText = std::to_string(port);
    if (host != "127.0.0.1:" + portText && host != "localhost:" + portText && host != "127.0.0.1" &&
        host != "localhost")
        return respond(errorResponse(403, forbiddenError));
    auto clientHeader = request.headers.find("x-tardigon");
    if (clientHeader == request.headers.end())
        return respond(errorResponse(403, forbiddenError));

    std::string url = "http://127.0.0.1" + request.target;
    if (!URLComponents::parse(url))
        return respond(errorResponse(400, unreadableError));
    std::optional<AutomationRequest> parsed;
    try {
        std::optional<std::string_view> body;
        if (request.method == "POST")
            body = request.body;
        parsed.emplace(url, body);
    } catch (const Error& error) {
        return respond(errorResponse(400, error.what()));
    }

    std::string client = Analytics::clientLabel(clientHeader->second);
    auto pending = std::make_shared<PendingReply>(std::move(respond));
    main([handler, action = parsed->action, parameters = std::move(parsed->parameters),
          client = std::move(client), pending]() mutable {
        Analytics::capture(
            "Automation.command",
            {{"action", std::string(AutomationRequest::rawValue(action))}, {"client", client}});
        handler(action, parameters,
                [pending](AutomationReply reply) { pending->answer(envelope(reply)); });
    });
}

LocalHTTPServer::Response AutomationServer::envelope(const AutomationReply& reply) {
    if (const auto* object = std::get_if<Json>(&reply)) {
        Json body = Json{{"ok", true}};
        if (object->is_object())
            for (const auto& [key, value] : object->items())
                body[key] = value;
        return {200, body};
    }
    const auto& failure = std::get<AutomationRequest::Failure>(reply);
    Json body = Json{{"ok", false}, {"error", failure.description()}};
    if (failure.code())
        body["code"] = *failure.code();
    if (failure.reason())
        body["reason"] = *failure.reason();
    return {failure.httpStatus(), body};
}

} // namespace tardigon
