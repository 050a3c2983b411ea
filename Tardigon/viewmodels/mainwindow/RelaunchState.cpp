#include "viewmodels/mainwindow/RelaunchState.h"

namespace tardigon {

std::string joinedAppLabels(const std::vector<std::string>& labels) {
    if (labels.empty())
        return {};
    std::string joined = labels.front();
    for (std::size_t i = 1; i < labels.size(); ++i)
        joined += (i + 1 == labels.size() ? " and " : ", ") + labels[i];
    return joined;
}

RelaunchBannerTexts relaunchBannerTexts(const RelaunchState& state) {
    using Tint = RelaunchBannerTexts::Tint;
    RelaunchBannerTexts texts;
    texts.symbol = "exclamationmark.triangle.fill";
    if (auto needed = std::get_if<RelaunchState::Needed>(&state.value)) {
        texts.title = "Relaunch needed";
        if (needed->apps.size() == 1) {
            texts.message = needed->apps.front() + " was already running when " + needed->reason +
                            ", so connections it opened earlier still bypass this rule.";
            texts.buttonTitle = "Relaunch";
        } else {
            texts.message = "These apps were already running when " + needed->reason +
                            ", so connections they opened earlier still bypass this rule: " +
                            joinedAppLabels(needed->apps) + ".";
            texts.buttonTitle = "Relaunch All";
        }
        texts.showsControls = true;
    } else if (auto relaunching = std::get_if<RelaunchState::Relaunching>(&state.value)) {
        texts.title = "Relaunching " + joinedAppLabels(relaunching->apps) + "\xE2\x80\xA6";
        texts.message = std::string("Quitting and reopening so every connection goes through this "
                                    "rule. Any Xcode debugging session for ") +
                        (relaunching->apps.size() == 1 ? "it" : "them") + " ends.";
        texts.tint = Tint::secondary;
        texts.symbol.clear();
    } else if (auto relaunched = std::get_if<RelaunchState::Relaunched>(&state.value)) {
        texts.title = "Relaunched " + joinedAppLabels(relaunched->apps);
        texts.message = std::string("All of ") + (relaunched->apps.size() == 1 ? "its" : "their") +
                        " connections now go through this rule.";
        texts.tint = Tint::green;
        texts.symbol = "checkmark.circle.fill";
    } else if (auto failed = std::get_if<RelaunchState::Failed>(&state.value)) {
        texts.title = "Couldn't relaunch " + failed->app;
        texts.message = failed->message;
        texts.buttonTitle = "Try Again";
        texts.tint = Tint::red;
        texts.symbol = "xmark.octagon.fill";
        texts.showsControls = true;
    }
    return texts;
}

} // namespace tardigon
