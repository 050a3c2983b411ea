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

// A status the window shows, and what a reader is told of it then (nothing, or these words).
struct Step {
    ExtensionStatusInput input;
    std::optional<std::string> told;
};

// The steps shown in order to one announcer: each is told as its step says.
void expectToldInOrder(const std::vector<Step>& steps) {
    StatusAnnouncements announcements;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const ExtensionStatusInput& in = steps[i].input;
        EXPECT_EQ(announcements.settled(in, extensionStatus(in)), steps[i].told);
    }
}

// The daemon going and coming back, as the window sees it, status by status: each settled change
// is told once, in the pill's and the notice's words; the launch's first status, the passing ones
// and the same status shown again (a repaint, another rule's change) are not.
TEST(StatusAnnouncements, EachSettledChangeIsToldOnce) {
    const std::string off = "Proxy off. The proxy is off, so nothing is watched or throttled. It "
                            "may have been stopped outside Tardigon, for example with systemctl.";
    const std::string on = extensionStatus(announced(E::ready, P::connected)).pillText;
    const std::string gone = "Extension unavailable. The extension daemon does not answer.";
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
    expectToldInOrder(steps);
}

// The daemon going, as the window shows it while why is still looked for: "stopped" for now,
// then removed, or another user's, or stopped for good; told once, in the words the window ends
// on. A rule that starts the proxy passes through "Proxy off" on the way to watching: only the
// watching is told. The proxy stopped with no start asked for is told.
TEST(StatusAnnouncements, WhyTheDaemonWentAndAStartAreToldOnceSettled) {
    const std::string stopped = "Tardigon's network extension stopped, so nothing is watched or "
                                "throttled. It may have been stopped outside Tardigon.";
    const std::string removed = "Tardigon's network extension was removed, so nothing is watched "
                                "or throttled. Install it to use Tardigon again.";
    const std::string anotherUser = "A Tardigon extension is running for another user.";
    auto failed = [](const std::string& message, bool pending) {
        ExtensionStatusInput in = announced(E::failed, P::invalid);
        in.failureMessage = message;
        in.reasonPending = pending;
        in.helperPath = "/usr/libexec/tardigon/tardigon-privileged-helper";
        in.uid = 1000;
        return in;
    };
    auto starting = [](P proxy) {
        ExtensionStatusInput in = announced(E::ready, proxy);
        in.isStarting = true;
        return in;
    };
    ExtensionStatusInput idle = announced(E::ready, P::disconnected, 0);
    idle.isIdle = true;
    idle.hasRules = true;
    const std::string on = extensionStatus(announced(E::ready, P::connected)).pillText;
    const std::string unavailable = "Extension unavailable. ";
    const std::string command = std::string(commandPlaceText);
    const std::vector<Step> steps{
        {announced(E::ready, P::connected), std::nullopt}, // the window opens on it
        {failed(stopped, true), std::nullopt},
        {failed(removed, false), unavailable + removed},
        {announced(E::activating, P::invalid), std::nullopt},
        {announced(E::ready, P::connected), on},
        {failed(stopped, true), std::nullopt},
        {failed(anotherUser, false),
         unavailable + anotherUser +
             " To use it yourself, install it for you in a terminal:" + command},
        {failed(stopped, true), std::nullopt}, // that user's daemon stops
        {failed(stopped, false), unavailable + stopped},
        {failed(removed, false), unavailable + removed},
        {announced(E::activating, P::invalid), std::nullopt},
        {idle, "Ready"},
        {starting(P::disconnected), std::nullopt},
        {starting(P::connecting), std::nullopt},
        {announced(E::ready, P::connected), on},
        {announced(E::ready, P::disconnected),
         "Proxy off. The proxy is off, so nothing is watched or throttled. It may have been "
         "stopped outside Tardigon, for example with systemctl."},
    };
    expectToldInOrder(steps);
}

// The install's question (as root) or its password prompt says what "Needs approval" would:
// that status is not told over it, whether a click, a key or the launch opened it; the answer
// that follows (declined, or installed and watching) is.
TEST(StatusAnnouncements, NeedsApprovalIsNotToldOverTheQuestionOrPromptThatSaysIt) {
    for (bool asRoot : {true, false}) {
        SCOPED_TRACE(asRoot ? "root" : "user");
        auto step = [asRoot](E extension, P proxy) {
            ExtensionStatusInput in = announced(extension, proxy);
            in.failureMessage = "The extension was not installed.";
            in.asRoot = asRoot;
            return in;
        };
        const std::string declined = "Extension unavailable. The extension was not installed.";
        const std::string on = extensionStatus(step(E::ready, P::connected)).pillText;
        const std::vector<Step> steps{
            {step(E::unknown, P::invalid), std::nullopt}, // the window opens on it
            {step(E::activating, P::invalid), std::nullopt},
            {step(E::needsApproval, P::invalid), std::nullopt}, // the launch's
            {step(E::failed, P::invalid), declined},
            {step(E::activating, P::invalid), std::nullopt},
            {step(E::needsApproval, P::invalid), std::nullopt}, // Install Extension again
            {step(E::failed, P::invalid), declined},
            {step(E::needsApproval, P::invalid), std::nullopt}, // Try Again
            {step(E::activating, P::invalid), std::nullopt},
            {step(E::ready, P::connected), on},
        };
        expectToldInOrder(steps);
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
    // A notice that leads to a command says where the command is.
    status.command = "pkexec /usr/libexec/tardigon/helper install-extension";
    EXPECT_EQ(statusAnnouncementText(status),
              "Starting… Answer the question. The command is in the Command field, with a Copy "
              "button.");
    // An error of a ready extension is no passing state, whatever the proxy does.
    ExtensionStatusInput in = announced(E::ready, P::connecting);
    EXPECT_TRUE(isPassingStatus(in));
    in.lastError = "Saving the proxy configuration failed.";
    EXPECT_FALSE(isPassingStatus(in));
}

} // namespace
} // namespace tardigon
