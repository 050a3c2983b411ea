#pragma once

#include <chrono>
#include <condition_variable>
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
// newer request took this one's place, 4 that a request which only takes a running daemon found
// none to take, 13 that a request which leaves another user's daemon found one.
inline constexpr std::string_view systemExtensionErrorDomain = "system-extension";
enum class SystemExtensionErrorCode : std::int64_t {
    unknown = 1,
    extensionNotFound = 4,
    requestCanceled = 11,
    requestSuperseded = 12,
    servesAnotherUser = 13,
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

    // The user's answer to an install that no password prompt asks for (the application runs as
    // root). Before the request is submitted, approving says that the click which made it was
    // the answer; afterwards it answers the question that requestNeedsUserApproval announced.
    // Declining fails the request as canceled and installs nothing.
    void approveInstall();
    void declineInstall();
    // Whether the request waits for one of the two answers above (set before
    // requestNeedsUserApproval is delivered, cleared by the answer).
    bool awaitsInstallAnswer() const;

    // Makes the request take a daemon that answers as it is, and nothing else: it never
    // installs, replaces or asks, and fails as extensionNotFound when no such daemon answers.
    // It takes the place of an older request only once it has a daemon to take. For a daemon
    // nobody asked to install (one the application's watch saw). Set before submitting.
    void takeRunningOnly() { takesRunningOnly_ = true; }
    bool takesRunningOnly() const { return takesRunningOnly_; }
    // Makes the request fail as servesAnotherUser, with nothing installed and nobody asked, where
    // a daemon that serves another user answers: taking the extension from that user is for a
    // click to ask. For the activation a launch makes. Set before submitting.
    void leaveAnotherUsersDaemon() { leavesAnotherUsersDaemon_ = true; }

    ExtensionActivationRequest(std::string identifier, Queue queue);

private:
    friend class ExtensionActivator;
    enum class Consent { none, approved, declined, withdrawn };
    std::shared_ptr<ExtensionActivationRequestDelegate> delegate() const;
    // Waits until the install is approved or declined, or the request is withdrawn.
    Consent awaitConsent();
    void setConsent(Consent consent);
    std::string identifier_;
    Queue queue_;
    bool takesRunningOnly_ = false;
    bool leavesAnotherUsersDaemon_ = false;
    mutable std::mutex mutex_; // guards what follows
    std::weak_ptr<ExtensionActivationRequestDelegate> delegate_;
    Consent consent_ = Consent::none;
    bool awaitsAnswer_ = false;
    std::condition_variable consentChanged_;
};

// What answers on the control socket.
struct RunningDaemon {
    enum class Kind {
        none,    // nothing, or nothing that may speak for the extension
        serves,  // a daemon that answers this user
        refuses, // a daemon that refuses this user: it serves another one
    };
    Kind kind = Kind::none;
    std::string version; // serves: "" when the daemon does not say
};

// What a look at the control socket found, for the application's watch.
enum class DaemonSighting {
    nothing, // no daemon, or none that an activation would take as it is (older, silent)
    takes,   // a daemon that serves this user and is at least as new as the application
    refuses, // a daemon that serves another user
};

// Activates the extension daemon. A daemon that answers `status` on the control socket is
// activated already (and replaced when it is older than the application). Otherwise the
// privileged helper installs and starts it, off the main queue: through pkexec (its password
// prompt is the user's approval), or, in an application that runs as root, directly once the
// user agreed: the request announces requestNeedsUserApproval and waits for
// ExtensionActivationRequest::approveInstall() (unless the request was approved before it was
// submitted). A newer request supersedes an older one still running; both share one helper run.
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
        // How long look() trusts what it found on a socket file that has not changed since.
        std::chrono::milliseconds lookAgainAfter{10000};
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

    // The running daemon's version ("" when it does not say), or none when nothing answers
    // this user.
    static std::optional<std::string> runningVersion(const std::string& socketPath,
                                                     std::chrono::milliseconds deadline);
    // Whether anything answers, and whether it serves this user.
    static RunningDaemon runningDaemon(const std::string& socketPath,
                                       std::chrono::milliseconds deadline);
    // The watch's look, made every second while the application waits: a stat of the socket
    // path, and a status request only where a socket is that changed since the last look (a
    // daemon binds a new one), that changed within the status deadline, or whose last answer is
    // older than `lookAgainAfter`. Blocks for up to the status deadline; one caller at a time.
    DaemonSighting look();

    // What a failed activation's message starts with when a daemon answers that refuses this
    // user; the reason the install did not put that right follows it.
    static constexpr std::string_view servesAnotherUserText =
        "A Tardigon extension is running for another user.";
    // What the daemon answers a user it does not serve with.
    static constexpr std::string_view refusalText = "Not allowed to control Tardigon.";

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tardigon
