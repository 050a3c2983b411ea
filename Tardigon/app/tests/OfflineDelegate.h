#pragma once

// What the delegate of a test launch is given: a daemon nobody runs (the machine's own is never
// asked, and nothing is installed), local servers on free ports, and the test's own defaults.

#include <chrono>
#include <filesystem>
#include <memory>

#include "AppDelegate.h"
#include "core/proxy/ProxyController.h"
#include "platform/ControlClient.h"
#include "platform/Defaults.h"

namespace tardigon {

inline AppDelegate::Options offlineDelegateOptions(std::shared_ptr<Defaults> defaults,
                                                   const std::filesystem::path& folder) {
    AppDelegate::Options options;
    options.defaults = std::move(defaults);
    ControlClient::Options client;
    client.socketPath = (folder / "no-daemon.sock").string();
    client.requestDeadline = std::chrono::milliseconds(300);
    ProxyController::Options proxy;
    proxy.client = ControlClient::make(client);
    proxy.submitActivation = [](std::shared_ptr<ExtensionActivationRequest>) {};
    options.proxy = ProxyController::make(std::move(proxy));
    options.probePort = 0;
    options.automationPort = 0;
    return options;
}

} // namespace tardigon
