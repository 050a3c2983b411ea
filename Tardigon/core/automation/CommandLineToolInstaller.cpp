#include "core/automation/CommandLineToolInstaller.h"

#include <fstream>
#include <iterator>

#include "platform/Bundle.h"
#include "platform/ProcessRunner.h"
#include "requests/AutomationRequest.h"

namespace tardigon {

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

    std::string helper = helperPath;
    if (helper.empty()) {
        auto found = Bundle::main().pathForAuxiliaryExecutable("tardigon-privileged-helper");
        if (!found)
            throw Failure("The privileged helper is missing from the app.");
        helper = found->string();
    }
    ProcessOptions options;
    options.standardInput = std::move(text);
    options.timeLimit = timeLimit;
    auto result = ProcessRunner::run({pkexec, helper, "install-tool"}, options);
    if (result.succeeded())
        return std::string(installedPath);
    if (result.started() && !result.timedOut && result.exitStatus == 126)
        return {}; // the user dismissed the password prompt
    std::string why = result.standardError;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
        why.pop_back();
    throw Failure(why.empty() ? std::string(failureText) : why);
}

} // namespace tardigon
