#include "core/automation/CommandLineToolInstaller.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "platform/Bundle.h"
#include "platform/ProcessRunner.h"
#include "requests/AutomationRequest.h"

namespace tardigon {

bool CommandLineToolInstaller::runsAsRoot() const {
    if (isRoot)
        return isRoot();
    return geteuid() == 0 && !std::getenv("TARDIGON_INSTALL_THROUGH_PKEXEC");
}

std::optional<std::string> CommandLineToolInstaller::helper() const {
    if (!helperPath.empty())
        return helperPath;
    if (auto found = Bundle::main().pathForAuxiliaryExecutable("tardigon-privileged-helper"))
        return found->string();
    return std::nullopt;
}

std::string CommandLineToolInstaller::install() const {
    using Failure = AutomationRequest::Failure;
    std::string text;
    if (script) {
        text = *script;
    } else {
        auto path = Bundle::main().pathForResource("tardigon", "");
        std::ifstream file(path ? *path : std::filesystem::path());
        if (!path || !file)
            throw Failure("The command-line tool is missing from the app.");
        text.assign(std::istreambuf_iterator<char>(file), {});
    }
    if (text.size() > largestScript)
        throw Failure(std::string(failureText));

    const std::optional<std::string> helperFound = helper();
    if (!helperFound)
        throw Failure("The privileged helper is missing from the app.");
    ProcessOptions options;
    options.standardInput = std::move(text);
    options.timeLimit = timeLimit;
    const bool asRoot = runsAsRoot();
    std::vector<std::string> arguments{*helperFound, "install-tool"};
    if (!asRoot)
        arguments.insert(arguments.begin(), pkexec);
    auto result = ProcessRunner::run(arguments, options);
    if (result.succeeded())
        return std::string(installedPath);
    if (!asRoot && result.started() && !result.timedOut && result.exitStatus == 126)
        return {}; // the user dismissed the password prompt
    std::string why = result.standardError;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
        why.pop_back();
    throw Failure(why.empty() ? std::string(failureText) : why);
}

} // namespace tardigon
