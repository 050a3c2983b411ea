#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PlatformError.h"

namespace tardigon {

// Errors of extension activation. The numbers are the ones callers test for: 12 means that a
// newer request took this one's place.
inline constexpr std::string_view systemExtensionErrorDomain = "system-extension";
enum class SystemExtensionErrorCode : std::int64_t {
    unknown = 1,
    requestCanceled = 11,
    requestSuperseded = 12,
};

enum class ExtensionActivationResult { completed, willCompleteAfterReboot };
enum class ExtensionReplacementAction { cancel, replace };

struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion; // empty when the running extension does not say
};

class ExtensionActivationRequest;

// Receives the answers to one activation request, on the request's queue.
class ExtensionActivationRequestDelegate {
public:
    virtual ~ExtensionActivationRequestDelegate() = default;
    virtual ExtensionReplacementAction
    actionForReplacingExtension(const ExtensionActivationRequest& request,
                                const ExtensionProperties& existing,
                                const ExtensionProperties& extension) = 0;
    virtual void requestNeedsUserApproval(const ExtensionActivationRequest& request) = 0;
    virtual void requestDidFinishWithResult(const ExtensionActivationRequest& request,
                                            ExtensionActivationResult result) = 0;
    virtual void requestDidFailWithError(const ExtensionActivationRequest& request,
                                         const PlatformError& error) = 0;
};

// A request to activate the extension; its delegate's calls run on `queue`.
class ExtensionActivationRequest {
public:
    using Queue = std::function<void(std::function<void()>)>;

    // `queue` empty means the main queue.
    static std::shared_ptr<ExtensionActivationRequest> activationRequest(std::string identifier,
                                                                         Queue queue = {});

    const std::string& identifier() const { return identifier_; }
    void setDelegate(std::weak_ptr<ExtensionActivationRequestDelegate> delegate);

    ExtensionActivationRequest(std::string identifier, Queue queue);

private:
    friend class ExtensionActivator;
    std::shared_ptr<ExtensionActivationRequestDelegate> delegate() const;
    std::string identifier_;
    Queue queue_;
    mutable std::mutex mutex_; // guards delegate_
    std::weak_ptr<ExtensionActivationRequestDelegate> delegate_;
};

// Activates the extension daemon. A daemon that answers `status` on the control socket is
// activated already (and replaced when it is older than the application). Otherwise the
// privileged helper installs and starts it, off the main queue: through pkexec (its password
// prompt is the user's approval), or, in an application that runs as root, directly, with no
// prompt and no approval asked. A newer request supersedes an older one still running; both
// share one helper run.
class ExtensionActivator {
public:
    struct Options {
        std::string socketPath = "/run/tardigon/control.sock";
        std::string helperPath;        // empty: the helper that ships with the application (Bundle)
        std::string version;           // empty: the application's version (Bundle)
        std::string pkexec = "pkexec"; // looked up on PATH unless it holds a slash
        // Whether this process runs as root (empty: its effective user id is 0, unless the
        // environment holds TARDIGON_INSTALL_THROUGH_PKEXEC, which tests that run the program as
        // root set so that their pkexec stand-in is asked and nothing is installed). Root needs
        // no pkexec, and may have no polkit agent to ask.
        std::function<bool()> isRoot;
        std::chrono::milliseconds statusDeadline{2000};
        std::chrono::milliseconds installLimit{10 * 60 * 1000};
        std::chrono::milliseconds answerWait{10000}; // for the socket after an install
        std::chrono::milliseconds answerPoll{100};
    };

    static ExtensionActivator& shared();
    explicit ExtensionActivator(Options options);
    ~ExtensionActivator();
    ExtensionActivator(const ExtensionActivator&) = delete;
    ExtensionActivator& operator=(const ExtensionActivator&) = delete;

    void submitRequest(std::shared_ptr<ExtensionActivationRequest> request);

    // Whether an install runs the helper directly, as root, with no pkexec and no password
    // prompt (`Options::isRoot`, else the process's own user). Windows word their steps by it.
    bool installsAsRoot() const;

    // The privileged helper that ships with the application, when it is there.
    static std::optional<std::string> shippedHelperPath();

    // The running daemon's version ("" when it does not say), or none when nothing answers.
    static std::optional<std::string> runningVersion(const std::string& socketPath,
                                                     std::chrono::milliseconds deadline);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tardigon
