#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/ControlServer.h"
#include "daemon/DaemonOptions.h"
#include "daemon/SavedProxyManager.h"
#include "platform/ProxyProvider.h"
#include "platform/SerialQueue.h"

namespace tardigon {

// The daemon around one provider: keeps the proxy manager the application saved, starts and
// stops the proxy (with the kernel interception that goes with it), answers the control
// socket, and tells subscribers when the proxy's status changes. When it starts and the saved
// manager is enabled with on-demand on, it starts the proxy by itself, so throttling survives
// a restart with the configuration the application saved.
class ExtensionDaemon {
public:
    enum class Status { disconnected, connecting, connected, disconnecting };

    // `host` plays the operating system around `provider`; the provider already knows it.
    ExtensionDaemon(DaemonOptions options, std::shared_ptr<ProxyProvider> provider,
                    std::shared_ptr<ProviderHost> host);
    ~ExtensionDaemon();

    // Makes the state directory, serves the control socket and starts on demand. Refused while
    // another daemon answers on the control socket. `onSocketTaken` runs once the socket is
    // this daemon's, before the on-demand start: the place to clear what a crashed run left.
    std::optional<std::string> start(const std::function<void()>& onSocketTaken = {});
    // Stops the proxy (its interception removed) and the control socket; waits for both.
    void stop();

    // One control request; `reply` gets the answer when it is ready (the server adds the "id").
    // Never blocks: a start or a message waits for its outcome without holding other clients.
    void handle(ControlServer::ClientID client, const Json& request, ControlServer::Reply reply);

    Status status() const;
    // The saved manager as the provider sees it.
    std::optional<TunnelProviderProtocol> protocolConfiguration() const;

    static const char* statusName(Status status);

private:
    // `done` gets the reason when the start failed, none when the proxy is connected (or was).
    void startProxy(std::function<void(std::optional<std::string>)> done = {});
    void stopProxy(ProviderStopReason reason, std::function<void()> done = {});
    std::optional<Json> answer(ControlServer::ClientID client, const Json& request,
                               const ControlServer::Reply& reply);
    void setStatus(Status status);
    std::string deadlineText() const;
    Json statusJSON() const;

    DaemonOptions options_;
    std::shared_ptr<ProxyProvider> provider_;
    std::shared_ptr<ProviderHost> host_;
    SavedProxyManagerStore store_;
    SerialQueue timeouts_{"com.orvendal.Tardigon.ProxyExtension.control"};
    mutable std::mutex mutex_; // guards what follows
    std::shared_ptr<ControlServer> server_;
    std::optional<SavedProxyManager> manager_;
    Status status_ = Status::disconnected;
    std::optional<double> connectedDate_; // seconds since 1970
    std::set<ControlServer::ClientID> subscribers_;
    bool starting_ = false;
    // Told the outcome of the start under way.
    std::vector<std::function<void(std::optional<std::string>)>> startWaiters_;
};

} // namespace tardigon
