#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// Installs the shell tool as /usr/local/bin/tardigon with administrator rights: pkexec runs the
// privileged helper's install-tool verb as an argument vector (no shell) and the script's bytes
// travel on its standard input, so no temporary file or path from the environment is involved.
// An application that runs as root runs the helper itself, as it installs the extension: root
// needs no pkexec, and may have no polkit agent to ask. Either way the helper names the tool in
// its record, so that removing the extension takes it too.
struct CommandLineToolInstaller {
    static constexpr std::string_view installedPath = "/usr/local/bin/tardigon";
    static constexpr std::string_view failureText = "Couldn't install the tool.";
    static constexpr std::size_t largestScript = 64 * 1024;

    std::string pkexec = "pkexec"; // looked up on PATH unless it holds a slash
    std::string helperPath;        // empty: the helper that ships with the application
    // Whether this process runs as root, as ExtensionActivator::Options::isRoot decides it (empty:
    // its effective user id is 0, unless the environment holds TARDIGON_INSTALL_THROUGH_PKEXEC).
    std::function<bool()> isRoot;
    std::optional<std::string> script; // none: the "tardigon" file of the resources
    // The password prompt waits for the user.
    std::chrono::milliseconds timeLimit = std::chrono::minutes(10);

    bool runsAsRoot() const;
    // The helper that installs the tool (helperPath, else the shipped one); none when missing.
    std::optional<std::string> helper() const;
    // The installed path; empty text when the user cancelled the prompt. Throws
    // AutomationRequest::Failure (status 400) with the helper's message otherwise.
    std::string install() const;
};

} // namespace tardigon
