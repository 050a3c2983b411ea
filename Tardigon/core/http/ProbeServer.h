#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/LocalHTTPServer.h"
#include "core/http/PortHolder.h"
#include "core/http/RequestLog.h"
#include "model/EndpointFailure.h"
#include "model/ThrottleConfiguration.h"
#include "platform/SerialQueue.h"

namespace tardigon {

// The application's side of the probe protocol: the probe library inside monitored apps posts
// its requests and foreground changes here and polls which endpoint failures to act out.
class ProbeServer {
public:
    static constexpr std::uint16_t port = 47301;
    static constexpr std::string_view queueLabel = "com.orvendal.Tardigon.probe";
    static constexpr std::string_view startFailurePrefix =
        "Couldn't start the request monitoring server: ";
    static constexpr std::string_view eventsError = "Expected an array of request events.";

    // The rule store's current configuration, read on the main queue.
    using Rules = std::function<ThrottleConfiguration()>;
    // Runs work on the application's main queue, where the log and the rules live.
    using MainExecutor = std::function<void(std::function<void()>)>;

    struct Options {
        std::uint16_t port = ProbeServer::port; // 0: an ephemeral port (tests)
        LocalHTTPServer::Limits limits{};
    };

    ProbeServer(Rules store, RequestLog& log, MainExecutor main, Options options);
    ProbeServer(Rules store, RequestLog& log, MainExecutor main)
        : ProbeServer(std::move(store), log, std::move(main), Options{}) {}
    ~ProbeServer();
    ProbeServer(const ProbeServer&) = delete;
    ProbeServer& operator=(const ProbeServer&) = delete;

    // Never throws: a server that cannot listen is logged and left out.
    void start();
    // The running HTTP server; null before start() and after a failed start.
    LocalHTTPServer* server() const { return server_.get(); }
    // Why the last start failed (the system's text), and who holds the port where it was taken.
    const std::optional<std::string>& startError() const { return startError_; }
    const std::optional<PortHolder>& portHolder() const { return portHolder_; }

    // The router; main queue only.
    LocalHTTPServer::Response handle(const LocalHTTPServer::Request& request);
    std::vector<EndpointFailure> failures(const std::string& bundleID,
                                          const std::optional<std::string>& device) const;
    bool isOffline(const std::string& bundleID, const std::optional<std::string>& device) const;

    // A report's events ready to store, and those refused, each as {"id", "error"}.
    struct EventsReport {
        std::vector<RequestLog::Prepared> prepared;
        Json rejected = Json::array();
    };

private:
    LocalHTTPServer::Response record(std::optional<EventsReport> report);

    Rules store_;
    RequestLog& log_;
    MainExecutor main_;
    Options options_;
    // What the HTTP server's handler holds weakly: the probe server while it exists.
    std::shared_ptr<ProbeServer*> self_;
    std::unique_ptr<LocalHTTPServer> server_;
    std::optional<std::string> startError_;
    std::optional<PortHolder> portHolder_;
};

} // namespace tardigon
