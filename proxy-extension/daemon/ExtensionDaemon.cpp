#include "daemon/ExtensionDaemon.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/Logger.h"

namespace tardigon {

namespace {
Logger& daemonLog() {
    static Logger logger("com.orvendal.Tardigon.ProxyExtension", "daemon");
    return logger;
}

double secondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json errorReply(std::string text) {
    Json reply = Json::object();
    reply["error"] = std::move(text);
    return reply;
}

// Makes a directory and its parents, private to root where it is made here.
bool makeDirectories(const std::string& path, mode_t mode) {
    std::string partial;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), mode) == 0)
                continue;
            if (errno != EEXIST)
                return false;
            // A file in the way is no directory; saving into it would fail only later.
            struct stat existing {};
            if (stat(partial.c_str(), &existing) != 0)
                return false;
            if (!S_ISDIR(existing.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
        }
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

const char* ExtensionDaemon::statusName(Status status) {
    switch (status) {
    case Status::disconnected:
        return "disconnected";
    case Status::connecting:
        return "connecting";
    case Status::connected:
        return "connected";
    case Status::disconnecting:
        return "disconnecting";
    }
    return "invalid";
}

ExtensionDaemon::ExtensionDaemon(DaemonOptions options, std::shared_ptr<ProxyProvider> provider,
                                 std::shared_ptr<ProviderHost> host)
    : options_(std::move(options)), provider_(std::move(provider)), host_(std::move(host)),
      // Root's own daemon serves root alone; otherwise root acts for the one user served.
      store_(options_.stateDirectory, options_.allowedUid.value_or(0)) {}

ExtensionDaemon::~ExtensionDaemon() {
    stop();
}

std::optional<std::string> ExtensionDaemon::start(const std::function<void()>& onSocketTaken) {
    if (!makeDirectories(options_.stateDirectory, 0700))
        return "Couldn't create " + options_.stateDirectory + ": " + std::strerror(errno);
    if (!makeDirectories(directoryOf(options_.controlSocket), 0755))
        return "Couldn't create the folder of " + options_.controlSocket + ": " +
               std::strerror(errno);
    try {
        manager_ = store_.load();
    } catch (const std::exception& e) {
        // An unreadable file is as good as none; the application saves a new one.
        daemonLog().error(std::string("Ignoring the saved proxy configuration: ") + e.what());
    }
    if (access(store_.unownedFilePath().c_str(), F_OK) == 0)
        daemonLog().info("Not serving " + store_.unownedFilePath() +
                         ": an older daemon saved it without naming the user it was for.");
    auto server = std::make_shared<ControlServer>(
        options_.controlSocket, options_.allowedUid,
        [this](ControlServer::ClientID client, const Json& request, ControlServer::Reply reply) {
            handle(client, request, std::move(reply));
        });
    if (auto error = server->start())
        return error;
    {
        std::lock_guard lock(mutex_);
        server_ = server;
    }
    if (onSocketTaken)
        onSocketTaken();

    bool onDemand;
    {
        std::lock_guard lock(mutex_);
        onDemand = manager_ && manager_->enabled && manager_->onDemandEnabled;
    }
    if (onDemand)
        startProxy();
    return std::nullopt;
}

void ExtensionDaemon::stop() {
    std::shared_ptr<ControlServer> server;
    {
        std::lock_guard lock(mutex_);
        server = server_;
    }
    if (server)
        server->stop();
    bool running;
    {
        std::lock_guard lock(mutex_);
        running = status_ != Status::disconnected;
    }
    if (running) {
        // Shared: a stop that outlasts the wait still has its promise to keep.
        auto stopped = std::make_shared<std::promise<void>>();
        auto outcome = stopped->get_future();
        stopProxy(ProviderStopReason::daemonTerminating, [stopped] { stopped->set_value(); });
        outcome.wait_for(std::chrono::seconds(10));
    }
    std::lock_guard lock(mutex_);
    server_.reset();
}

ExtensionDaemon::Status ExtensionDaemon::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<TunnelProviderProtocol> ExtensionDaemon::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    if (!manager_)
        return std::nullopt;
    return TunnelProviderProtocol{manager_->providerBundleIdentifier, manager_->serverAddress,
                                  manager_->providerConfiguration};
}

Json ExtensionDaemon::statusJSON() const {
    Json reply = Json::object();
    reply["status"] = statusName(status_);
    if (status_ == Status::connected && connectedDate_)
        reply["connectedDate"] = encodeNumber(*connectedDate_);
    // The application replaces a daemon older than itself.
    reply["version"] = TARDIGON_VERSION;
    // Whose daemon this is: an application of another user (root included) leaves it alone.
    reply["servedUid"] = options_.allowedUid.value_or(0);
    return reply;
}

void ExtensionDaemon::setStatus(Status status) {
    std::set<ControlServer::ClientID> subscribers;
    std::shared_ptr<ControlServer> server;
    Json event;
    {
        std::lock_guard lock(mutex_);
        if (status_ == status)
            return;
        server = server_;
        status_ = status;
        connectedDate_ =
            status == Status::connected ? std::optional(secondsSince1970()) : std::nullopt;
        subscribers = subscribers_;
        event = Json::object();
        event["event"] = "status";
        Json current = statusJSON();
        for (auto& [key, value] : current.items())
            event[key] = value;
    }
    for (auto client : subscribers)
        if (server && !server->push(client, event)) {
            std::lock_guard lock(mutex_);
            subscribers_.erase(client);
        }
}

void ExtensionDaemon::startProxy(std::function<void(std::optional<std::string>)> done) {
    {
        std::lock_guard lock(mutex_);
        if (status_ == Status::connected) {
            if (done)
                done(std::nullopt);
            return;
        }
        // A start already under way answers this request too, with its own outcome.
        if (done)
            startWaiters_.push_back(std::move(done));
        if (starting_)
            return;
        starting_ = true;
    }
    setStatus(Status::connecting);
    auto finish = [this](std::optional<std::string> outcome) {
        std::vector<std::function<void(std::optional<std::string>)>> waiters;
        {
            std::lock_guard lock(mutex_);
            waiters.swap(startWaiters_);
            starting_ = false;
        }
        for (auto& waiter : waiters)
            waiter(outcome);
    };
    provider_->startProxy({}, [this, finish](std::optional<PlatformError> error) {
        if (error) {
            std::string reason = "The proxy did not start: " + error->text;
            daemonLog().error(reason);
            // Whatever part of the interception was put in place goes again.
            host_->applyNetworkSettings(std::nullopt, [this, finish, reason](auto) {
                setStatus(Status::disconnected);
                finish(reason);
            });
            return;
        }
        setStatus(Status::connected);
        finish(std::nullopt);
    });
}

void ExtensionDaemon::stopProxy(ProviderStopReason reason, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (status_ == Status::disconnected || status_ == Status::disconnecting) {
            if (done)
                done();
            return;
        }
    }
    setStatus(Status::disconnecting);
    provider_->stopProxy(reason, [this, done = std::move(done)] {
        // The system withdraws a stopped proxy's settings; here that is the kernel rules.
        host_->applyNetworkSettings(std::nullopt, [this, done](auto) {
            setStatus(Status::disconnected);
            if (done)
                done();
        });
    });
}

std::string ExtensionDaemon::deadlineText() const {
    // The shortest form that reads back as the same number, whatever the locale: "10", "0.2".
    std::array<char, 32> text{};
    auto end = std::to_chars(text.data(), text.data() + text.size(), options_.providerDeadline).ptr;
    return std::string(text.data(), end);
}

void ExtensionDaemon::handle(ControlServer::ClientID client, const Json& request,
                             ControlServer::Reply reply) {
    if (auto ready = answer(client, request, reply))
        reply(std::move(*ready));
}

// The answer when it is ready now; none when `reply` gets it later. Replies after the first
// are ignored, which is what lets a timeout and a late outcome race.
std::optional<Json> ExtensionDaemon::answer(ControlServer::ClientID client, const Json& request,
                                            const ControlServer::Reply& reply) {
    auto opField = request.find("op");
    if (opField == request.end() || !opField->is_string())
        return errorReply("A request needs an \"op\".");
    std::string op = opField->get<std::string>();

    if (op == "load") {
        std::lock_guard lock(mutex_);
        Json loaded = Json::object();
        loaded["manager"] = manager_ ? toJSON(*manager_) : Json(nullptr);
        return loaded;
    }
    if (op == "save") {
        auto field = request.find("manager");
        if (field == request.end())
            return errorReply("A save needs a \"manager\".");
        SavedProxyManager manager;
        try {
            fromJSON(*field, manager);
        } catch (const DecodingError& e) {
            return errorReply(std::string("The proxy configuration cannot be read: ") + e.what());
        }
        try {
            store_.save(manager);
        } catch (const std::exception& e) {
            return errorReply(e.what());
        }
        bool disable;
        {
            std::lock_guard lock(mutex_);
            manager_ = manager;
            disable = !manager.enabled;
        }
        if (disable)
            stopProxy(ProviderStopReason::configurationDisabled);
        return Json::object();
    }
    if (op == "start") {
        {
            std::lock_guard lock(mutex_);
            if (!manager_)
                return errorReply("No proxy configuration was saved.");
            if (!manager_->enabled)
                return errorReply("The proxy configuration is not enabled.");
        }
        // The answer waits for the outcome, so that the application can show why a start failed;
        // other requests are answered meanwhile.
        timeouts_.asyncAfter(options_.providerDeadline, [reply, text = deadlineText()] {
            reply(errorReply("The proxy did not start within " + text + " seconds."));
        });
        startProxy([reply](std::optional<std::string> error) {
            reply(error ? errorReply(*error) : Json::object());
        });
        return std::nullopt;
    }
    if (op == "stop") {
        stopProxy(ProviderStopReason::userInitiated);
        return Json::object();
    }
    if (op == "status") {
        std::lock_guard lock(mutex_);
        return statusJSON();
    }
    if (op == "subscribe") {
        std::lock_guard lock(mutex_);
        subscribers_.insert(client);
        return statusJSON();
    }
    if (op == "message") {
        auto field = request.find("data");
        if (field == request.end() || !field->is_string())
            return errorReply("A message needs its \"data\" as text.");
        Json none = Json::object();
        none["data"] = nullptr;
        if (status() != Status::connected)
            return none;
        std::string text = field->get<std::string>();
        // A provider that does not answer in time is answered for: no reply.
        timeouts_.asyncAfter(options_.providerDeadline, [reply, none] { reply(none); });
        provider_->handleAppMessage(
            Bytes(text.begin(), text.end()), [reply](std::optional<Bytes> bytes) {
                Json answer = Json::object();
                answer["data"] =
                    bytes ? Json(std::string(bytes->begin(), bytes->end())) : Json(nullptr);
                reply(answer);
            });
        return std::nullopt;
    }
    return errorReply("Unknown op \"" + op + "\".");
}

} // namespace tardigon
