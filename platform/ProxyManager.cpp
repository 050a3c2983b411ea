#include "platform/ProxyManager.h"

#include <cerrno>
#include <map>

#include "model/Base64.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace tardigon {

namespace {
// One session per client, made when first asked for; the managers that mirror the daemon's
// saved configuration are refreshed from the load made on every reconnection.
struct SessionRegistry {
    std::mutex mutex; // guards sessions and managers
    std::map<const ControlClient*, std::weak_ptr<ProviderSession>> sessions;
    std::map<const ProviderSession*, std::vector<std::weak_ptr<ProxyManager>>> managers;
};

SessionRegistry& registry() {
    static auto* registry = new SessionRegistry; // leaked: callbacks may run during exit
    return *registry;
}

void remember(const std::shared_ptr<ProxyManager>& manager) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& list = r.managers[manager->connection().get()];
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : list)
        if (weak.lock() == manager)
            return;
    list.push_back(manager);
}

std::shared_ptr<ProviderSession> sessionFor(const std::shared_ptr<ControlClient>& client) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto existing = r.sessions[client.get()].lock())
        return existing;
    auto session = std::make_shared<ProviderSession>(client);
    r.sessions[client.get()] = session;
    std::weak_ptr<ProviderSession> weak = session;
    client->setStatusHandler([weak](VPNStatus status, std::optional<double> date) {
        if (auto s = weak.lock())
            s->update(status, date);
    });
    client->setManagerHandler([weak](const Json& manager) {
        auto s = weak.lock();
        if (!s)
            return;
        MainQueue::async([s, manager] {
            std::vector<std::shared_ptr<ProxyManager>> live;
            {
                auto& r = registry();
                std::lock_guard lock(r.mutex);
                for (const auto& m : r.managers[s.get()])
                    if (auto strong = m.lock())
                        live.push_back(strong);
            }
            for (const auto& m : live) {
                try {
                    m->assign(manager);
                } catch (const std::exception&) {
                    // What cannot be read is left as it was; the next save replaces it.
                }
            }
        });
    });
    return session;
}

bool meansNoDaemon(const PlatformError& error) {
    return error.isPOSIX(ENOENT) || error.isPOSIX(ECONNREFUSED) || error.isPOSIX(ENOTDIR);
}

void onMain(std::function<void(std::optional<PlatformError>)> completion,
            std::optional<PlatformError> error) {
    if (!completion)
        return;
    MainQueue::async(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
}
} // namespace

ProviderSession::ProviderSession(std::shared_ptr<ControlClient> client)
    : client_(std::move(client)) {}

VPNStatus ProviderSession::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<std::chrono::system_clock::time_point> ProviderSession::connectedDate() const {
    std::lock_guard lock(mutex_);
    if (!connectedDate_)
        return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(*connectedDate_)));
}

void ProviderSession::update(VPNStatus status, std::optional<double> connectedDate) {
    {
        std::lock_guard lock(mutex_);
        if (status != VPNStatus::connected)
            connectedDate.reset();
        if (status_ == status && connectedDate_ == connectedDate)
            return;
        status_ = status;
        connectedDate_ = connectedDate;
    }
    MainQueue::async([self = shared_from_this()] {
        NotificationCenter::defaultCenter().post(std::string(statusDidChangeNotification),
                                                 self.get());
    });
}

void ProviderSession::startVPNTunnel(Completion completion) {
    client_->request(Json{{"op", "start"}},
                     [completion = std::move(completion)](auto, auto error) mutable {
                         onMain(std::move(completion), std::move(error));
                     });
}

void ProviderSession::stopVPNTunnel(Completion completion) {
    client_->request(Json{{"op", "stop"}},
                     [completion = std::move(completion)](auto, auto error) mutable {
                         onMain(std::move(completion), std::move(error));
                     });
}

std::optional<PlatformError> ProviderSession::sendProviderMessage(const Bytes& message,
                                                                  ResponseHandler responseHandler) {
    Json request = Json::object();
    request["op"] = "message";
    request["data"] = std::string(message.begin(), message.end());
    try {
        (void)request.dump();
    } catch (const std::exception&) {
        return extensionControlError(ExtensionControlErrorCode::invalidConfiguration,
                                     "A provider message must be UTF-8 text.");
    }
    client_->request(std::move(request), [handler = std::move(responseHandler)](auto answer, auto) {
        if (!handler)
            return;
        std::optional<Bytes> response;
        if (answer)
            if (auto it = answer->find("data"); it != answer->end() && it->is_string()) {
                auto text = it->template get<std::string>();
                response = Bytes(text.begin(), text.end());
            }
        handler(std::move(response));
    });
    return std::nullopt;
}

ProxyManager::ProxyManager(std::shared_ptr<ProviderSession> session)
    : session_(std::move(session)) {}

std::shared_ptr<ProxyManager> ProxyManager::make(std::shared_ptr<ControlClient> client) {
    return std::make_shared<ProxyManager>(sessionFor(client));
}

void ProxyManager::loadAllFromPreferences(LoadAllCompletion completion,
                                          std::shared_ptr<ControlClient> client) {
    auto session = sessionFor(client);
    client->request(Json{{"op", "load"}}, [session, completion = std::move(completion)](
                                              auto answer, auto error) {
        MainQueue::async([session, completion, answer = std::move(answer),
                          error = std::move(error)] {
            std::vector<std::shared_ptr<ProxyManager>> managers;
            if (error) {
                if (meansNoDaemon(*error))
                    completion(std::move(managers), std::nullopt);
                else
                    completion(std::move(managers), error);
                return;
            }
            auto it = answer->find("manager");
            if (it == answer->end() || it->is_null()) {
                completion(std::move(managers), std::nullopt);
                return;
            }
            auto manager = std::make_shared<ProxyManager>(session);
            try {
                manager->assign(*it);
            } catch (const std::exception& e) {
                completion(
                    std::move(managers),
                    extensionControlError(
                        ExtensionControlErrorCode::invalidReply,
                        std::string("The saved proxy configuration cannot be read: ") + e.what()));
                return;
            }
            remember(manager);
            managers.push_back(std::move(manager));
            completion(std::move(managers), std::nullopt);
        });
    });
}

void ProxyManager::saveToPreferences(Completion completion) {
    if (!protocolConfiguration) {
        onMain(std::move(completion),
               extensionControlError(ExtensionControlErrorCode::invalidConfiguration,
                                     "The proxy configuration has no protocol configuration."));
        return;
    }
    Json request = Json::object();
    request["op"] = "save";
    request["manager"] = toJSON();
    session_->client()->request(
        std::move(request),
        [self = shared_from_this(), completion = std::move(completion)](auto, auto error) mutable {
            if (!error)
                remember(self);
            onMain(std::move(completion), std::move(error));
        });
}

void ProxyManager::loadFromPreferences(Completion completion) {
    session_->client()->request(Json{{"op", "load"}}, [self = shared_from_this(),
                                                       completion = std::move(completion)](
                                                          auto answer, auto error) mutable {
        MainQueue::async([self, completion = std::move(completion), answer = std::move(answer),
                          error]() mutable {
            if (!error) {
                try {
                    auto it = answer->find("manager");
                    self->assign(it == answer->end() ? Json(nullptr) : *it);
                } catch (const std::exception& e) {
                    error = extensionControlError(
                        ExtensionControlErrorCode::invalidReply,
                        std::string("The saved proxy configuration cannot be read: ") + e.what());
                }
            }
            if (completion)
                completion(error);
        });
    });
}

Json ProxyManager::toJSON() const {
    Json configuration = Json::object();
    if (protocolConfiguration)
        for (const auto& [key, value] : protocolConfiguration->providerConfiguration) {
            if (const auto* bytes = std::get_if<Bytes>(&value)) {
                Json data = Json::object();
                data["data"] = base64Encode(*bytes);
                configuration[key] = std::move(data);
            } else {
                configuration[key] = std::get<std::string>(value);
            }
        }
    return ObjectWriter()
        .put("enabled", isEnabled)
        .put("onDemandEnabled", isOnDemandEnabled)
        .put("providerBundleIdentifier",
             protocolConfiguration ? protocolConfiguration->providerBundleIdentifier : "")
        .put("serverAddress", protocolConfiguration ? protocolConfiguration->serverAddress : "")
        .put("localizedDescription", localizedDescription)
        .putJSON("providerConfiguration", std::move(configuration))
        .json();
}

void ProxyManager::assign(const Json& manager) {
    if (manager.is_null()) {
        protocolConfiguration.reset();
        localizedDescription.clear();
        isEnabled = false;
        isOnDemandEnabled = false;
        return;
    }
    ObjectReader r(manager);
    TunnelProviderProtocol protocol;
    bool enabled = r.required<bool>("enabled");
    bool onDemand = r.value<bool>("onDemandEnabled", false);
    protocol.providerBundleIdentifier = r.required<std::string>("providerBundleIdentifier");
    protocol.serverAddress = r.value<std::string>("serverAddress", "");
    std::string description = r.value<std::string>("localizedDescription", "");
    if (const Json* configuration = r.find("providerConfiguration");
        configuration && !configuration->is_null()) {
        if (!configuration->is_object())
            throwTypeMismatch("an object", *configuration);
        for (const auto& [key, value] : configuration->items()) {
            if (value.is_string()) {
                protocol.providerConfiguration[key] = value.get<std::string>();
                continue;
            }
            auto bytes = base64Decode(ObjectReader(value).required<std::string>("data"));
            if (!bytes)
                throwDataCorrupted("Provider configuration \"" + key + "\" is not valid Base64.");
            protocol.providerConfiguration[key] = std::move(*bytes);
        }
    }
    protocolConfiguration = std::move(protocol);
    localizedDescription = std::move(description);
    isEnabled = enabled;
    isOnDemandEnabled = onDemand;
}

} // namespace tardigon
