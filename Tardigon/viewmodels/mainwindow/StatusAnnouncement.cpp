#include "viewmodels/mainwindow/StatusAnnouncement.h"

namespace tardigon {

bool isPassingStatus(const ExtensionStatusInput& in) {
    if (in.lastError)
        return false;
    if (in.extension == ExtensionPhase::activating)
        return true;
    // The reason the daemon went is told once it is known, not the guess on the way to it.
    if (in.extension == ExtensionPhase::failed && in.reasonPending)
        return true;
    return in.extension == ExtensionPhase::ready && !in.isIdle &&
           (in.proxy == ProxyPhase::invalid || in.proxy == ProxyPhase::connecting ||
            in.proxy == ProxyPhase::reasserting ||
            (in.isStarting && in.proxy != ProxyPhase::connected));
}

bool isShownByAPrompt(const ExtensionStatusInput& in) {
    return in.extension == ExtensionPhase::needsApproval;
}

std::string statusAnnouncementText(const ExtensionStatus& status) {
    std::string text = status.pillText;
    if (status.notice && !status.notice->empty()) {
        if (!text.empty() && !text.ends_with('.') && !text.ends_with("…"))
            text += '.';
        text += ' ' + *status.notice;
    }
    // The notice leads to a command shown in a field of its own, which a reader reaches by Tab.
    if (!status.command.empty())
        text += std::string(commandPlaceText);
    return text;
}

std::optional<std::string> StatusAnnouncements::settled(const ExtensionStatusInput& input,
                                                        const ExtensionStatus& status) {
    if (isPassingStatus(input))
        return std::nullopt;
    std::string text = statusAnnouncementText(status);
    // The first status is what the window says as it opens; the same words again say nothing new.
    const bool first = !last_.has_value();
    if (!first && *last_ == text)
        return std::nullopt;
    last_ = text;
    if (first || isShownByAPrompt(input))
        return std::nullopt;
    return text;
}

} // namespace tardigon
