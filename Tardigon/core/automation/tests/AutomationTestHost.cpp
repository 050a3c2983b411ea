// A running automation side for end-to-end tests: the real controller, stores, catalog, request
// log and probe server on an Asio main queue, on the ports given (0: ephemeral). Prints
// "automation <port> probe <port>" (or "error <text>" when the automation server could not
// listen) on its first line and runs until its standard input closes.
//
//   automation-test-host [--port N] [--probe-port N] [--readiness-file PATH]
//                        [--probe-library PATH]
//
// The readiness file, read at every reply that needs it, holds "running", "starting" or
// "notReady <reason> <message>"; without one the proxy counts as running.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/automation/AutomationHost.h"
#include "platform/MainQueue.h"

using namespace tardigon;

namespace {

AutomationController::Readiness readReadiness(const std::string& path) {
    std::ifstream file(path);
    std::string state;
    file >> state;
    if (state == "starting")
        return AutomationController::Readiness::starting();
    if (state == "notReady") {
        std::string reason, message;
        file >> reason;
        std::getline(file >> std::ws, message);
        return AutomationController::Readiness::notReady(reason, message);
    }
    return AutomationController::Readiness::running();
}

} // namespace

int main(int argc, char** argv) {
    AutomationHost::Options options;
    options.automationPort = 0;
    options.probePort = 0;
    std::string readinessFile;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--port")
            options.automationPort = static_cast<std::uint16_t>(std::stoi(value));
        else if (name == "--probe-port")
            options.probePort = static_cast<std::uint16_t>(std::stoi(value));
        else if (name == "--readiness-file")
            readinessFile = value;
        else if (name == "--probe-library")
            options.catalogServices.probeLibraryPath = [value]() -> std::optional<std::string> {
                return value;
            };
    }
    options.limits.handlerTimeout = 60;

    auto queue = std::make_shared<AsioMainQueue>();
    MainQueue::setBackend(queue);
    std::unique_ptr<AutomationHost> host;
    queue->post([&] {
        host = std::make_unique<AutomationHost>(options);
        host->probeServer().start();
        if (!readinessFile.empty())
            host->controller().readiness = [readinessFile] { return readReadiness(readinessFile); };
        auto* server = host->controller().server();
        auto* probe = host->probeServer().server();
        if (server)
            std::cout << "automation " << server->server().port() << " probe "
                      << (probe ? probe->port() : 0) << std::endl;
        else
            std::cout << "error " << host->controller().serverError().value_or("automation off")
                      << std::endl;
    });
    std::thread watcher([queue] {
        char byte;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        queue->post([queue] { queue->stop(); });
    });
    queue->run();
    host.reset();
    watcher.join();
    return 0;
}
