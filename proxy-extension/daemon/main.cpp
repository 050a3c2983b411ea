// com.orvendal.Tardigon.ProxyExtension: the extension daemon. Runs as root in the network
// namespace whose apps it shapes, takes its configuration from the application over the control
// socket, and relays the flows of targeted apps through the shaping engine.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include "RelayFactory.h"
#include "TransparentProxyProvider.h"
#include "daemon/DaemonOptions.h"
#include "daemon/ExtensionDaemon.h"
#include "platform/ConnectionState.h"
#include "platform/ThreadPool.h"
#include "platform/linux/Interception.h"
#include "platform/linux/InterceptionHost.h"

using namespace tardigon;

int main(int argc, char** argv) {
    auto parsed = DaemonOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << *error << "\n" << DaemonOptions::usage();
        return 64;
    }
    const auto& options = std::get<DaemonOptions>(parsed);
    if (options.help) {
        std::cout << DaemonOptions::usage();
        return 0;
    }
    if (!hasNetworkAdministration()) {
        std::cerr
            << "com.orvendal.Tardigon.ProxyExtension must run as root (it needs CAP_NET_ADMIN "
               "to redirect the traffic of chosen apps).\n";
        return 77;
    }

    // Signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Every relayed connection holds two descriptors; the default soft limit of 1024 would stop
    // the daemon at about 500 flows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    Interception::prepare();

    // The interception rules belong to the network namespace, so one daemon per namespace. The
    // claim is a table only root there can make, gone with this process, so no user can keep a
    // daemon from starting; it is taken before the rules a crashed run left are removed.
    if (auto refusal = Interception::claim()) {
        std::cerr << "com.orvendal.Tardigon.ProxyExtension: " << *refusal << "\n";
        return 1;
    }

    // The daemon's own connections must not be caught again.
    setOutgoingSocketMark(Interception::ownSocketMark);

    auto provider = TransparentProxyProvider::make(RelayFactory::standard());

    std::unique_ptr<ExtensionDaemon> daemon;
    // A daemon installed for a user shapes that user's programs only; root's own (serving uid 0,
    // or nobody besides root), everyone's.
    std::optional<uid_t> servedUser;
    if (options.allowedUid && *options.allowedUid != 0)
        servedUser = options.allowedUid;
    auto host = InterceptionHost::make(
        provider,
        [&daemon]() -> std::optional<TunnelProviderProtocol> {
            return daemon ? daemon->protocolConfiguration() : std::nullopt;
        },
        ThreadPool::shared(), servedUser);
    provider->setHost(host);
    daemon = std::make_unique<ExtensionDaemon>(options, provider, host);
    // Rules left by a run that crashed would send traffic to a listener that is gone. They are
    // removed only once the control socket is ours: while another daemon runs, they are its own.
    int status = 0;
    if (auto error = daemon->start([] { Interception::remove(); })) {
        std::cerr << "com.orvendal.Tardigon.ProxyExtension: " << *error << "\n";
        status = 1;
    }

    // Between signals, memory that closed flows freed goes back to the system: the allocator
    // would otherwise keep it in its per-thread arenas after a burst of flows.
    while (status == 0) {
        timespec every{10, 0};
        int received = sigtimedwait(&stopSignals, nullptr, &every);
        if (received > 0)
            break;
        if (errno == EAGAIN)
            malloc_trim(0);
    }
    daemon->stop();
    provider->setHost(nullptr);
    daemon.reset();
    host.reset();
    provider.reset();
    // No thread may still run a handler once main returns and static objects go.
    ThreadPool::shared().stop();
    return status;
}
