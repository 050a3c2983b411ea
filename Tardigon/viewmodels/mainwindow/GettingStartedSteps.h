#pragma once

// The three numbered steps the main window shows while no rule is selected, built from the state
// of the extension and the proxy and from whether any rule exists; and the state of the window's
// three menu commands. Without Qt, so both are tested as tables.

#include <optional>
#include <string>
#include <vector>

#include "viewmodels/mainwindow/EmptyStateLayout.h"
#include "viewmodels/mainwindow/ExtensionStatus.h"

namespace tardigon {

// What a step's button does; the window maps each to its own operation.
enum class StepCommand { install, turnOn, addApp };

struct StepButton {
    std::string title;
    StepCommand command = StepCommand::install;
    friend bool operator==(const StepButton&, const StepButton&) = default;
};

struct GettingStartedStep {
    std::string title;
    std::string detail;
    StepState state = StepState::upcoming;
    std::optional<StepButton> action;
    std::optional<StepButton> secondaryAction;
    // A command to run by hand, under the detail in a field with a Copy button; empty: none.
    std::string command{};
    // A second paragraph under those (what an install as root puts where) and the command it
    // leads to (how to remove it), in a field of its own; empty: none.
    std::string note{};
    std::string noteCommand{};
    friend bool operator==(const GettingStartedStep&, const GettingStartedStep&) = default;
};

// `input.hasRules`, `input.throttled` and the proxy fields are read; `input.watching` is not.
std::vector<GettingStartedStep> gettingStartedSteps(const ExtensionStatusInput& input);

// The main menu's items answered by the main window.
struct MainWindowCommandState {
    bool exportEnabled = false;
    bool detailsEnabled = false;
    std::string detailsTitle; // "Hide Details" or "Show Details"
    friend bool operator==(const MainWindowCommandState&, const MainWindowCommandState&) = default;
};
MainWindowCommandState mainWindowCommandState(bool ruleSelected, bool simulatorRule,
                                              bool listedRequests, bool showsRequestDetails);

} // namespace tardigon
