#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "model/Coding.h"
#include "platform/PlatformError.h"

namespace tardigon {

// Errors of the application's link to the extension daemon.
inline constexpr std::string_view extensionControlErrorDomain = "extension-control";
enum class ExtensionControlErrorCode : std::int64_t {
    untrustedPeer = 1,  // the socket is served by neither root nor this user
    timedOut = 2,       // no answer within the request deadline
    connectionLost = 3, // the connection dropped before the answer came
    lineTooLong = 4,    // the daemon sent a line over the cap
    daemonError = 5,    // the daemon answered with an "error"; the text is its own
    invalidReply = 6,   // an answer that is not what the request asks for
    invalidConfiguration = 7,
    // The daemon serves another user: its socket is not open to this one, the daemon said so,
    // or its status names another user (`servedUid`; root's app included). The text is the
    // daemon's refusal in every case, so that all read alike.
    notAllowed = 8,
};
PlatformError extensionControlError(ExtensionControlErrorCode code, std::string text);

// What became of the link to the daemon: a connection made, one that could not be made (no
// socket, nobody listening, not open to this user, served by a stranger), or one that dropped.
enum class ControlLink { connected, unreachable, dropped };

// The status of the proxy, as the daemon reports it.
enum class VPNStatus { invalid, disconnected, connecting, connected, reasserting, disconnecting };
const char* vpnStatusName(VPNStatus status);

// One connection to the daemon's control socket, shared by everything in the process: requests
// carry an id that their answers repeat, each request has a deadline, and the status events the
// daemon pushes are followed. A request made while the connection is down connects first. Once
// connected, a dropped connection is made again with growing pauses. On every connection the
// client first subscribes to status events, whose first answer says whom the daemon serves:
// only a daemon of this user (or one too old to say) gets the requests waiting and a load of the
// saved manager; another user's gets nothing more, and the link counts as not made. All of it
// runs on one serial queue of the shared thread pool.
class ControlClient : public std::enable_shared_from_this<ControlClient> {
public:
    struct Options {
        std::string socketPath = "/run/tardigon/control.sock";
        std::chrono::milliseconds requestDeadline{15000};
        std::chrono::milliseconds firstRetryDelay{250};
        std::chrono::milliseconds longestRetryDelay{10000};
        std::size_t maximumLineLength = 16u << 20;
        uid_t ownUid = getuidOfProcess(); // the daemon must be root or this user
    };

    // Called once, on the client's queue, with the answer object or an error.
    using Reply =
        std::function<void(std::optional<Json> answer, std::optional<PlatformError> error)>;
    // Called on the client's queue for every status the daemon reports (and `disconnected` when
    // the connection drops); `connectedDate` is seconds since 1970.
    using StatusHandler =
        std::function<void(VPNStatus status, std::optional<double> connectedDate)>;
    // Called on the client's queue with the answer to the load made on every (re)connection.
    using ManagerHandler = std::function<void(const Json& manager)>;
    // Called on the client's queue whenever a connection is made, cannot be made or drops; the
    // error says why for the last two (`notAllowed` where the daemon serves another user).
    using LinkHandler =
        std::function<void(ControlLink link, const std::optional<PlatformError>& error)>;

    static std::shared_ptr<ControlClient> make(Options options);
    static std::shared_ptr<ControlClient> make() { return make(Options()); }
    // The process's client of /run/tardigon/control.sock.
    static std::shared_ptr<ControlClient> shared();
    ~ControlClient();

    // Sends `request` (an object with "op"); the client adds the "id". An answer with an
    // "error" member fails the request with that text. A socket that is missing or refuses the
    // connection fails with the POSIX error (ENOENT, ECONNREFUSED); one not open to this user
    // fails as `notAllowed`.
    void request(Json request, Reply reply);

    void setStatusHandler(StatusHandler handler);
    void setManagerHandler(ManagerHandler handler);
    void setLinkHandler(LinkHandler handler);

    // Closes the connection and stops reconnecting; pending requests fail.
    void close();

    const Options& options() const { return options_; }
    static uid_t getuidOfProcess();

    ControlClient(Options options, int); // use make()
private:
    struct Impl;
    Options options_;
    std::shared_ptr<Impl> impl_;
};

} // namespace tardigon
