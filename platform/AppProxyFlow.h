#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/Bytes.h"
#include "platform/NetworkEndpoint.h"
#include "platform/PlatformError.h"
#include "platform/SocketSplice.h"

namespace tardigon {

// Who opened an intercepted flow.
struct FlowMetadata {
    // The app's identifier: the desktop application ID of its systemd scope when it has one,
    // else its executable's file name.
    std::string sourceAppSigningIdentifier;
    // The process's audit token, 32 bytes with the process id at offset 20 and the process
    // start time (platform/linux/ProcessIdentity.h); empty when the process is unknown.
    Bytes sourceAppAuditToken;
    bool operator==(const FlowMetadata&) const = default;
};

// An outgoing flow of an app, handed to the ProxyProvider which relays it. The provider
// opens it, moves its data, and closes both directions; a flow it declined never reaches it.
//
// Completions run on a thread of the platform, never inside the call that issued them; a relay
// hops onto its own queue from there. Errors come in the app-proxy domain (AppProxyErrorCode)
// or the POSIX domain.
class AppProxyFlow {
public:
    using OpenCompletion = std::function<void(std::optional<PlatformError> error)>;
    using WriteCompletion = std::function<void(std::optional<PlatformError> error)>;

    virtual ~AppProxyFlow() = default;

    virtual const FlowMetadata& metadata() const = 0;
    // The host name the app asked for, when the platform knows it (none or empty otherwise).
    virtual std::optional<std::string> remoteHostname() const = 0;

    // Accepts the flow; data moves only after the completion reported no error.
    virtual void open(std::optional<HostEndpoint> localEndpoint, OpenCompletion completion) = 0;
    // Stops taking data from the app. With an error the app's sending fails with it.
    virtual void closeRead(std::optional<PlatformError> error) = 0;
    // Ends the data to the app: it reads what was written, then the end (without an error) or
    // the error (a reset for ECONNRESET, and so on).
    virtual void closeWrite(std::optional<PlatformError> error) = 0;
};

class AppProxyTcpFlow : public AppProxyFlow {
public:
    // Bytes the app sent; none or empty once the app has finished sending.
    using ReadCompletion =
        std::function<void(std::optional<Bytes> data, std::optional<PlatformError> error)>;

    // Where the app connected to, as host and port text.
    virtual std::optional<HostEndpoint> remoteEndpoint() const = 0;
    // One read at a time.
    virtual void read(ReadCompletion completion) = 0;
    virtual void write(Bytes data, WriteCompletion completion) = 0;
    // The app's socket, for moving bytes in the kernel (SocketSplice) while no read or write of
    // this flow is pending; none where the flow has no such socket or it is closed.
    virtual std::optional<SpliceEnd> spliceEnd() { return std::nullopt; }
};

class AppProxyUdpFlow : public AppProxyFlow {
public:
    // A batch of datagrams, each with the endpoint the app sent it to (the lists pair up);
    // an empty batch (or none) once the app has finished with the flow.
    using ReadDatagramsCompletion =
        std::function<void(std::optional<std::vector<Bytes>> datagrams,
                           std::optional<std::vector<HostEndpoint>> remoteEndpoints,
                           std::optional<PlatformError> error)>;

    // The app's own address and port, when known.
    virtual std::optional<HostEndpoint> localEndpoint() const = 0;
    // One read at a time.
    virtual void readDatagrams(ReadDatagramsCompletion completion) = 0;
    // Hands datagrams to the app, each as coming from its paired endpoint.
    virtual void writeDatagrams(std::vector<Bytes> datagrams,
                                std::vector<HostEndpoint> sentByEndpoints,
                                WriteCompletion completion) = 0;
};

} // namespace tardigon
