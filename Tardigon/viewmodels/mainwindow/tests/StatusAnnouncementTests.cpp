#include "viewmodels/mainwindow/StatusAnnouncement.h"

#include <gtest/gtest.h>

#include <vector>

namespace tardigon {
namespace {

using E = ExtensionPhase;
using P = ProxyPhase;

ExtensionStatusInput announced(E extension, P proxy, int watching = 1) {
    ExtensionStatusInput in;
    in.extension = extension;
    in.proxy = proxy;
    in.watching = watching;
    in.throttled = watching;
    in.hasRules = watching > 0;
    in.failureMessage = "The extension daemon does not answer.";
    return in;
}

// The daemon going and coming back, as the window sees it, status by status: each settled change
// is told once, in the pill's and the notice's words; the launch's first status, the passing ones
// and the same status shown again (a repaint, another rule's change) are not.
TEST(StatusAnnouncements, EachSettledChangeIsToldOnce) {
    const std::string off = "Proxy off. The proxy is off, so nothing is watched or throttled. It "
                            "may have been stopped outside Tardigon, for example with systemctl.";
    const std::string on = extensionStatus(announced(E::ready, P::connected)).pillText;
    const std::string gone = "Extension unavailable. The extension daemon does not answer.";
    struct Step {
        ExtensionStatusInput input;
        std::optional<std::string> told;
    };
    const std::vector<Step> steps{
        {announced(E::unknown, P::invalid), std::nullopt}, // the window opens on it
        {announced(E::activating, P::invalid), std::nullopt},
        {announced(E::ready, P::connecting), std::nullopt},
        {announced(E::ready, P::connected), on},
        {announced(E::ready, P::connected), std::nullopt}, // shown again
        {announced(E::ready, P::disconnected), off},
        {announced(E::ready, P::disconnected), std::nullopt},
        {announced(E::failed, P::invalid), gone},
        {announced(E::activating, P::invalid), std::nullopt},
        {announced(E::ready, P::reasserting), std::nullopt},
        {announced(E::ready, P::connected), on},
    };
    StatusAnnouncements announcements;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const ExtensionStatusInput& in = steps[i].input;
        EXPECT_EQ(announcements.settled(in, extensionStatus(in)), steps[i].told);
    }
}

TEST(StatusAnnouncements, TheWordsAreThePillsThenTheNotices) {
    ExtensionStatus status;
    status.pillText = "Needs approval";
    EXPECT_EQ(statusAnnouncementText(status), "Needs approval");
    status.notice = "Answer the question.";
    EXPECT_EQ(statusAnnouncementText(status), "Needs approval. Answer the question.");
    status.pillText = "Starting…";
    EXPECT_EQ(statusAnnouncementText(status), "Starting… Answer the question.");
    // An error of a ready extension is no passing state, whatever the proxy does.
    ExtensionStatusInput in = announced(E::ready, P::connecting);
    EXPECT_TRUE(isPassingStatus(in));
    in.lastError = "Saving the proxy configuration failed.";
    EXPECT_FALSE(isPassingStatus(in));
}

} // namespace
} // namespace tardigon
