#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// Installs the shell tool as /usr/local/bin/tardigon with administrator rights: pkexec runs the
// privileged helper's install-tool verb as an argument vector (no shell) and the script's bytes
// travel on its standard input, so no temporary file or path from the environment is involved.
struct CommandLineToolInstaller {
    static constexpr std::string_view installedPath = "/usr/local/bin/tardigon";
    static constexpr std::string_view failureText = "Couldn't install the tool.";
    static constexpr std::size_t largestScript = 64 * 1024;

    std::string pkexec = "pkexec";     // looked up on PATH unless it holds a slash
    std::string helperPath;            // empty: the helper that ships with the application
    std::optional<std::string> script; // none: the "tardigon" file of the resources
    // The password prompt waits for the user.
    std::chrono::milliseconds timeLimit = std::chrono::minutes(10);

    // The installed path; empty text when the user cancelled the prompt. Throws
    // AutomationRequest::Failure (status 400) with the helper's message otherwise.
    std::string install() const;
};

} // namespace tardigon
