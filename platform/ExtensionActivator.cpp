#include "platform/ExtensionActivator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "model/Coding.h"
#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/ProcessRunner.h"

namespace tardigon {

namespace {
constexpr const char* helperName = "tardigon-privileged-helper";

PlatformError activationError(SystemExtensionErrorCode code, std::string text) {
    return PlatformError{std::string(systemExtensionErrorDomain), static_cast<std::int64_t>(code),
                         std::move(text)};
}

std::string trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::optional<std::string> findOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string directory(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (directory.empty() || directory[0] != '/')
            continue; // a relative PATH entry is never trusted
        std::string candidate = directory + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}
} // namespace

std::shared_ptr<ExtensionActivationRequest>
ExtensionActivationRequest::activationRequest(std::string identifier, Queue queue) {
    if (!queue)
        queue = [](std::function<void()> work) { MainQueue::async(std::move(work)); };
    return std::make_shared<ExtensionActivationRequest>(std::move(identifier), std::move(queue));
}

ExtensionActivationRequest::ExtensionActivationRequest(std::string identifier, Queue queue)
    : identifier_(std::move(identifier)), queue_(std::move(queue)) {}

void ExtensionActivationRequest::setDelegate(
    std::weak_ptr<ExtensionActivationRequestDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<ExtensionActivationRequestDelegate> ExtensionActivationRequest::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::optional<std::string> ExtensionActivator::shippedHelperPath() {
    if (auto found = Bundle::main().pathForAuxiliaryExecutable(helperName))
        return found->string();
    return std::nullopt;
}

std::optional<std::string> ExtensionActivator::runningVersion(const std::string& socketPath,
                                                              std::chrono::milliseconds deadline) {
    RunningDaemon found = runningDaemon(socketPath, deadline);
    if (found.kind != RunningDaemon::Kind::serves)
        return std::nullopt;
    return found.version;
}

RunningDaemon ExtensionActivator::runningDaemon(const std::string& socketPath,
                                                std::chrono::milliseconds deadline) {
    const RunningDaemon nothing;
    auto until = std::chrono::steady_clock::now() + deadline;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return nothing;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return nothing;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The daemon opens its socket file to root and the user it serves alone: a socket that
        // is there but not open to this user is one that serves another.
        if (errno == EACCES)
            return {RunningDaemon::Kind::refuses, {}};
        if (errno != EAGAIN && errno != EINPROGRESS)
            return nothing;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, millisecondsLeft(until)) != 1)
            return nothing;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return nothing;
    }
    // Only a daemon of root (or of this user, in tests) counts; anyone else may not speak for it.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != getuid()))
        return nothing;
    // A daemon that refuses this user may have written its refusal and closed already: the
    // request then cannot be sent, and the refusal is still there to read.
    const std::string request = "{\"id\":1,\"op\":\"status\"}\n";
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string input;
    while (input.find('\n') == std::string::npos && input.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, millisecondsLeft(until)) != 1)
            return nothing;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return nothing;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    try {
        Json answer = Json::parse(input.substr(0, input.find('\n')));
        if (!answer.is_object())
            return nothing;
        if (answer.contains("status")) {
            // A daemon that says whom it serves, and names another user, serves that one: also
            // where its socket lets this user in (root's is open to root always).
            if (auto served = answer.find("servedUid");
                served != answer.end() &&
                (!served->is_number_unsigned() || served->get<std::uint64_t>() != getuid()))
                return {RunningDaemon::Kind::refuses, {}};
            auto version = answer.find("version");
            return {RunningDaemon::Kind::serves, version != answer.end() && version->is_string()
                                                     ? version->get<std::string>()
                                                     : std::string()};
        }
        auto error = answer.find("error");
        if (error != answer.end() && error->is_string() && *error == refusalText)
            return {RunningDaemon::Kind::refuses, {}};
        return nothing;
    } catch (const std::exception&) {
        return nothing;
    }
}

void ExtensionActivationRequest::approveInstall() {
    setConsent(Consent::approved);
}

void ExtensionActivationRequest::declineInstall() {
    setConsent(Consent::declined);
}

bool ExtensionActivationRequest::awaitsInstallAnswer() const {
    std::lock_guard lock(mutex_);
    return awaitsAnswer_;
}

void ExtensionActivationRequest::setConsent(Consent consent) {
    {
        std::lock_guard lock(mutex_);
        if (consent_ != Consent::none) // the first answer counts
            return;
        consent_ = consent;
        awaitsAnswer_ = false;
    }
    consentChanged_.notify_all();
}

ExtensionActivationRequest::Consent ExtensionActivationRequest::awaitConsent() {
    std::unique_lock lock(mutex_);
    consentChanged_.wait(lock, [this] { return consent_ != Consent::none; });
    return consent_;
}

struct ExtensionActivator::State : std::enable_shared_from_this<State> {
    Options options;
    std::mutex mutex; // guards what follows
    std::uint64_t generation = 0;
    std::shared_ptr<ExtensionActivationRequest> current;
    std::shared_future<std::optional<PlatformError>> install; // the pkexec run, while one runs

    // The socket file the watch last asked, and what it found there.
    struct Seen {
        dev_t device;
        ino_t inode;
        timespec changed;
        DaemonSighting sighting;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Seen> seen; // touched by look() alone

    std::string appVersion() const {
        return options.version.empty() ? Bundle::main().version() : options.version;
    }

    bool takesAsItIs(const RunningDaemon& found) const {
        return found.kind == RunningDaemon::Kind::serves && !found.version.empty() &&
               compareVersions(found.version, appVersion()) >= 0;
    }

    // Makes `request` the current one: an older one still running is withdrawn and told so.
    std::uint64_t takeOver(const std::shared_ptr<ExtensionActivationRequest>& request) {
        std::shared_ptr<ExtensionActivationRequest> older;
        std::uint64_t g;
        {
            std::lock_guard lock(mutex);
            older = std::move(current);
            g = ++generation;
            current = request;
        }
        if (older) {
            older->setConsent(ExtensionActivationRequest::Consent::withdrawn);
            older->queue_([older] {
                if (auto delegate = older->delegate())
                    delegate->requestDidFailWithError(
                        *older, activationError(SystemExtensionErrorCode::requestSuperseded,
                                                "The request was replaced by a newer one."));
            });
        }
        return g;
    }

    // Answered: a newer request no longer supersedes this one.
    void answered(std::uint64_t g) {
        std::lock_guard lock(mutex);
        if (generation == g)
            current.reset();
    }

    // A request that only takes a running daemon: it supersedes nothing unless it has one.
    void takeRunning(const std::shared_ptr<ExtensionActivationRequest>& request) {
        if (!takesAsItIs(runningDaemon(options.socketPath, options.statusDeadline))) {
            request->queue_([request] {
                if (auto delegate = request->delegate())
                    delegate->requestDidFailWithError(
                        *request, activationError(SystemExtensionErrorCode::extensionNotFound,
                                                  "No extension answers to take."));
            });
            return;
        }
        std::uint64_t g = takeOver(request);
        finish(request, g);
        answered(g);
    }

    bool isCurrent(std::uint64_t g) {
        std::lock_guard lock(mutex);
        return g == generation;
    }

    // Runs `call` with the delegate on the request's queue, unless a newer request took over.
    void deliver(const std::shared_ptr<ExtensionActivationRequest>& request, std::uint64_t g,
                 std::function<void(ExtensionActivationRequestDelegate&)> call) {
        request->queue_([self = shared_from_this(), request, g, call = std::move(call)] {
            if (!self->isCurrent(g))
                return;
            if (auto delegate = request->delegate())
                call(*delegate);
        });
    }

    void fail(const std::shared_ptr<ExtensionActivationRequest>& request, std::uint64_t g,
              PlatformError error) {
        deliver(request, g,
                [request, error](auto& d) { d.requestDidFailWithError(*request, error); });
    }

    void finish(const std::shared_ptr<ExtensionActivationRequest>& request, std::uint64_t g) {
        deliver(request, g, [request](auto& d) {
            d.requestDidFinishWithResult(*request, ExtensionActivationResult::completed);
        });
    }

    ExtensionReplacementAction
    askToReplace(const std::shared_ptr<ExtensionActivationRequest>& request, std::uint64_t g,
                 ExtensionProperties existing, ExtensionProperties extension) {
        auto answer = std::make_shared<std::promise<ExtensionReplacementAction>>();
        auto future = answer->get_future();
        request->queue_([self = shared_from_this(), request, g, answer, existing, extension] {
            auto delegate = request->delegate();
            if (!self->isCurrent(g) || !delegate) {
                answer->set_value(ExtensionReplacementAction::cancel);
                return;
            }
            answer->set_value(delegate->actionForReplacingExtension(*request, existing, extension));
        });
        return future.get();
    }

    // One pkexec run at a time; a request that comes while one runs waits for its outcome.
    std::optional<PlatformError> installShared() {
        std::shared_future<std::optional<PlatformError>> running;
        std::shared_ptr<std::promise<std::optional<PlatformError>>> mine;
        {
            std::lock_guard lock(mutex);
            if (install.valid() &&
                install.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                running = install;
            } else {
                mine = std::make_shared<std::promise<std::optional<PlatformError>>>();
                install = mine->get_future().share();
                running = install;
            }
        }
        if (mine)
            mine->set_value(runInstall());
        return running.get();
    }

    bool runsAsRoot() const {
        if (options.isRoot)
            return options.isRoot();
        return geteuid() == 0 && !std::getenv("TARDIGON_INSTALL_THROUGH_PKEXEC");
    }

    std::optional<PlatformError> runInstall() {
        const bool asRoot = runsAsRoot();
        std::optional<std::string> pkexec;
        if (!asRoot) {
            pkexec = findOnPath(options.pkexec);
            if (!pkexec)
                return activationError(
                    SystemExtensionErrorCode::unknown,
                    "Installing the extension needs pkexec, which is not installed. "
                    "Install the package pkexec (policykit-1) and try again.");
        }
        std::string helper = options.helperPath;
        if (helper.empty())
            helper = shippedHelperPath().value_or("");
        if (helper.empty() || access(helper.c_str(), X_OK) != 0)
            return activationError(SystemExtensionErrorCode::unknown,
                                   std::string("The installer ") + helperName +
                                       " was not found beside the application.");
        // The same helper and verb either way. As root it is started as pkexec would start it,
        // naming this process's own user as the one the daemon serves.
        std::vector<std::string> arguments{helper, "install-extension"};
        ProcessOptions run;
        run.timeLimit = options.installLimit;
        if (pkexec)
            arguments.insert(arguments.begin(), *pkexec);
        else
            run.environment["PKEXEC_UID"] = std::to_string(getuid());
        ProcessResult result = ProcessRunner::run(arguments, run);
        if (result.timedOut)
            return activationError(SystemExtensionErrorCode::unknown,
                                   "Installing the extension did not finish in time.");
        if (result.exitStatus == 0) {
            auto until = std::chrono::steady_clock::now() + options.answerWait;
            for (;;) {
                if (runningVersion(options.socketPath, options.statusDeadline))
                    return std::nullopt;
                if (std::chrono::steady_clock::now() >= until)
                    break;
                std::this_thread::sleep_for(options.answerPoll);
            }
            return activationError(SystemExtensionErrorCode::unknown,
                                   "The extension was installed but does not answer.");
        }
        if (pkexec && result.exitStatus == 126)
            return activationError(
                SystemExtensionErrorCode::requestCanceled,
                "The extension was not installed: the password prompt was dismissed.");
        std::string text = trimmed(result.standardError);
        if (text.empty())
            text = result.exitStatus < 0
                       ? std::string("Installing the extension could not start ") +
                             (pkexec ? "pkexec" : helperName) + "."
                       : "Installing the extension failed (status " +
                             std::to_string(result.exitStatus) + ").";
        return activationError(SystemExtensionErrorCode::unknown, text);
    }

    void run(std::shared_ptr<ExtensionActivationRequest> request, std::uint64_t g) {
        const std::string version = appVersion();
        RunningDaemon found = runningDaemon(options.socketPath, options.statusDeadline);
        const bool refused = found.kind == RunningDaemon::Kind::refuses;
        if (refused && request->leavesAnotherUsersDaemon_) {
            fail(request, g,
                 activationError(SystemExtensionErrorCode::servesAnotherUser,
                                 std::string(servesAnotherUserText)));
            return;
        }
        if (found.kind == RunningDaemon::Kind::serves) {
            if (takesAsItIs(found)) {
                finish(request, g);
                return;
            }
            // Older than the application (or too old to say): replaced, when the delegate agrees.
            auto action = askToReplace(request, g, {request->identifier(), found.version},
                                       {request->identifier(), version});
            if (!isCurrent(g))
                return;
            if (action == ExtensionReplacementAction::cancel) {
                fail(request, g,
                     activationError(SystemExtensionErrorCode::requestCanceled,
                                     "The installed extension was not replaced."));
                return;
            }
        }
        // Through pkexec its password prompt asks; as root no prompt does, so the application
        // asks instead, and nothing is installed before the answer.
        if (!isCurrent(g))
            return;
        if (!runsAsRoot()) {
            deliver(request, g, [request](auto& d) { d.requestNeedsUserApproval(*request); });
        } else {
            bool ask;
            {
                std::lock_guard lock(request->mutex_);
                ask = request->consent_ == ExtensionActivationRequest::Consent::none;
                request->awaitsAnswer_ = ask;
            }
            if (ask)
                deliver(request, g, [request](auto& d) { d.requestNeedsUserApproval(*request); });
            auto consent = request->awaitConsent();
            if (consent == ExtensionActivationRequest::Consent::withdrawn || !isCurrent(g))
                return;
            if (consent == ExtensionActivationRequest::Consent::declined) {
                fail(request, g,
                     activationError(SystemExtensionErrorCode::requestCanceled,
                                     forUser(refused, "The extension was not installed.")));
                return;
            }
        }
        // A request superseded meanwhile starts no install: the newer one runs its own, or
        // joins this one's, never a second after it.
        if (!isCurrent(g))
            return;
        auto error = installShared();
        if (error) {
            error->text = forUser(refused, error->text);
            fail(request, g, *error);
        } else {
            finish(request, g);
        }
    }

    // A failure where a daemon refuses this user says so first: that daemon is what keeps the
    // application out, and installing for this user is what puts it right.
    static std::string forUser(bool refused, const std::string& text) {
        return refused ? std::string(servesAnotherUserText) + " " + text : text;
    }
};

ExtensionActivator& ExtensionActivator::shared() {
    static auto* activator =
        new ExtensionActivator(Options()); // leaked: requests may still run at exit
    return *activator;
}

ExtensionActivator::ExtensionActivator(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

ExtensionActivator::~ExtensionActivator() {
    // A request that waits for the user's answer waits no longer.
    std::shared_ptr<ExtensionActivationRequest> current;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        current = std::move(state_->current);
    }
    if (current)
        current->setConsent(ExtensionActivationRequest::Consent::withdrawn);
}

DaemonSighting ExtensionActivator::look() {
    State& state = *state_;
    struct stat file {};
    if (stat(state.options.socketPath.c_str(), &file) != 0) {
        // Where the path cannot be seen (a folder closed to this user) only asking tells.
        if (errno == ENOENT || errno == ENOTDIR) {
            state.seen.reset();
            return DaemonSighting::nothing;
        }
    } else if (!S_ISSOCK(file.st_mode)) {
        state.seen.reset();
        return DaemonSighting::nothing;
    }
    const auto now = std::chrono::steady_clock::now();
    // A daemon that starts binds a socket file of its own: while the file is the one asked
    // last, so is the answer, and nothing need connect. A daemon taken as it is was seen
    // last, and it is asked again: the request that took it found it gone.
    if (auto& seen = state.seen;
        seen && seen->device == file.st_dev && seen->inode == file.st_ino &&
        seen->changed.tv_sec == file.st_ctim.tv_sec &&
        seen->changed.tv_nsec == file.st_ctim.tv_nsec && seen->sighting != DaemonSighting::takes &&
        now - seen->at < state.options.lookAgainAfter)
        return seen->sighting;
    RunningDaemon found = runningDaemon(state.options.socketPath, state.options.statusDeadline);
    DaemonSighting sighting = state.takesAsItIs(found) ? DaemonSighting::takes
                              : found.kind == RunningDaemon::Kind::refuses
                                  ? DaemonSighting::refuses
                                  : DaemonSighting::nothing;
    // A socket file made a moment ago may belong to a daemon between its bind and its listen:
    // what it answered is not kept until the file is older than the time it has to answer.
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    const auto age = std::chrono::seconds(clock.tv_sec - file.st_ctim.tv_sec) +
                     std::chrono::nanoseconds(clock.tv_nsec - file.st_ctim.tv_nsec);
    if (file.st_ino != 0 && age > state.options.statusDeadline)
        state.seen = State::Seen{file.st_dev, file.st_ino, file.st_ctim, sighting, now};
    else
        state.seen.reset();
    return sighting;
}

bool ExtensionActivator::installsAsRoot() const {
    return state_->runsAsRoot();
}

void ExtensionActivator::submitRequest(std::shared_ptr<ExtensionActivationRequest> request) {
    if (request->takesRunningOnly()) {
        std::thread([state = state_, request] { state->takeRunning(request); }).detach();
        return;
    }
    std::uint64_t g = state_->takeOver(request);
    std::thread([state = state_, request, g] {
        state->run(request, g);
        state->answered(g);
    }).detach();
}

} // namespace tardigon
