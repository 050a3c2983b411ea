#include "viewmodels/onboarding/OnboardingModel.h"

#include <gtest/gtest.h>

namespace tardigon::onboarding {
namespace {

TEST(OnboardingPages, RawValuesAndAnalyticsNames) {
    EXPECT_EQ(pageFromRaw(0), Page::welcome);
    EXPECT_EQ(pageFromRaw(2), Page::done);
    EXPECT_EQ(pageFromRaw(3), std::nullopt);
    EXPECT_EQ(pageFromRaw(-1), std::nullopt);
    EXPECT_EQ(pageName(Page::welcome), "welcome");
    EXPECT_EQ(pageName(Page::allow), "allow");
    EXPECT_EQ(pageName(Page::done), "done");
}

// One row per line of the allow page's state table.
TEST(OnboardingAllowRow, FollowsTheExtensionStateTable) {
    using P = ExtensionPhase;
    const std::string warning = "exclamationmark.triangle.fill";
    struct Case {
        const char* name;
        AllowInputs in;
        AllowRow out;
    };
    const Case cases[] = {
        {"not asked",
         {P::unknown, "", false, {}, false},
         {true, "Allow Network Extension…", false, false, "", "", Tone::secondary, false, ""}},
        {"unknown after asking",
         {P::unknown, "", true, {}, false},
         {false, "", false, true, "", "Asking the system…", Tone::secondary, false, ""}},
        {"activating",
         {P::activating, "", true, {}, false},
         {false, "", false, true, "", "Asking the system…", Tone::secondary, false, ""}},
        {"password prompt up",
         {P::needsApproval, "", true, {}, false},
         {false, "", false, true, "", "Waiting for your password to install Tardigon Proxy…",
          Tone::secondary, false, ""}},
        // As root the application asks: the allow button is an answer too.
        {"asked in the application",
         {P::needsApproval, "", true, {}, false, "", true},
         {true, "Allow Network Extension…", false, false, "",
          "Nothing is installed until you allow it.", Tone::secondary, false, ""}},
        {"configuration failed",
         {P::ready, "", true, std::string("It broke. (x)"), false},
         {true, "Try Again", false, false, warning, "It broke. (x)", Tone::orange, false, ""}},
        {"installing configuration",
         {P::ready, "", true, {}, false},
         {false, "", false, true, "",
          "Extension allowed. Now adding Tardigon's proxy configuration…", Tone::secondary, false,
          ""}},
        {"all set",
         {P::ready, "", false, {}, true},
         {false, "", false, false, "checkmark.circle.fill", "Allowed. You're ready to go.",
          Tone::green, true, ""}},
        {"activation failed",
         {P::failed, "The password prompt was dismissed.", true, {}, false},
         {true, "Try Again", false, false, warning, "The password prompt was dismissed.",
          Tone::orange, false, ""}},
        // pkexec's words when it can show no password prompt become the detail under ours.
        {"no polkit agent",
         {P::failed,
          "Error executing command as another user: No authentication agent found.",
          true,
          {},
          false},
         {true, "Try Again", false, false, warning, std::string(noPasswordPromptText), Tone::orange,
          false,
          "pkexec said: Error executing command as another user: No authentication agent "
          "found."}},
        {"no polkit to ask",
         {P::failed,
          "Error getting authority: Error initializing authority: Could not connect: No such "
          "file or directory",
          true,
          {},
          false},
         {true, "Try Again", false, false, warning, std::string(noPasswordPromptText), Tone::orange,
          false,
          "pkexec said: Error getting authority: Error initializing authority: Could not "
          "connect: No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AllowRow row = allowRow(c.in);
        EXPECT_EQ(row.allowVisible, c.out.allowVisible);
        EXPECT_EQ(row.allowTitle, c.out.allowTitle);
        EXPECT_EQ(row.settingsVisible, c.out.settingsVisible);
        EXPECT_EQ(row.spinning, c.out.spinning);
        EXPECT_EQ(row.symbol, c.out.symbol);
        EXPECT_EQ(row.text, c.out.text);
        EXPECT_EQ(row.tone, c.out.tone);
        EXPECT_EQ(row.scheduleAdvance, c.out.scheduleAdvance);
        EXPECT_EQ(row.detail, c.out.detail);
    }
}

// What a failed install offers to run by hand: the helper through sudo where pkexec could show no
// prompt, and nothing for any other failure.
TEST(OnboardingInstallFailure, OffersTheCommandThatDoesItByHand) {
    const std::string noAgent =
        "Error executing command as another user: No authentication agent found.";
    const std::string noPolkit = "Error getting authority: Error initializing authority: Could "
                                 "not connect: No such file or directory";
    const std::string byHand =
        std::string(noPasswordPromptText) + " Or install the extension by hand in a terminal:";
    const std::string anotherUser = "A Tardigon extension is running for another user.";
    const std::string forYou =
        anotherUser + " To use it yourself, install it for you in a terminal:";
    struct Case {
        std::string message;
        std::string helper;
        bool asRoot;
        InstallFailure out;
    };
    const Case cases[] = {
        {noAgent,
         "/opt/tardigon/libexec/tardigon-privileged-helper",
         false,
         {byHand, "pkexec said: " + noAgent,
          "sudo /opt/tardigon/libexec/tardigon-privileged-helper install-extension --user 1000"}},
        {noPolkit,
         "/home/ann/My Builds/it's/tardigon-privileged-helper",
         false,
         {byHand, "pkexec said: " + noPolkit,
          "sudo '/home/ann/My Builds/it'\\''s/tardigon-privileged-helper' install-extension "
          "--user 1000"}},
        // Without the helper's path there is nothing to run: the explanation alone.
        {noPolkit, "", false, {std::string(noPasswordPromptText), "pkexec said: " + noPolkit, ""}},
        {"systemctl daemon-reload failed: Failed to connect to bus",
         "/h",
         false,
         {"systemctl daemon-reload failed: Failed to connect to bus", "", ""}},
        // A daemon that refuses this user: said first, and the install that names this user
        // (which replaces it) whatever kept the install from running here.
        {anotherUser + " " + noAgent,
         "/h",
         false,
         {forYou, "pkexec said: " + noAgent, "sudo /h install-extension --user 1000"}},
        {anotherUser + " The extension was not installed: the password prompt was dismissed.",
         "/h",
         false,
         {forYou, "The extension was not installed: the password prompt was dismissed.",
          "sudo /h install-extension --user 1000"}},
        {anotherUser + " The extension was not installed.",
         "/h",
         true,
         {forYou, "The extension was not installed.", "/h install-extension --user 1000"}},
        {anotherUser + " The extension was not installed.",
         "",
         false,
         {anotherUser, "The extension was not installed.", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " | " + c.helper);
        EXPECT_EQ(installFailure(c.message, c.helper, c.asRoot, 1000), c.out);
    }

    // The allow page offers the same.
    AllowInputs in;
    in.phase = ExtensionPhase::failed;
    in.failureMessage = noPolkit;
    in.hasAskedForExtension = true;
    in.helperPath = "/usr/libexec/tardigon/tardigon-privileged-helper";
    in.uid = 1501;
    AllowRow row = allowRow(in);
    EXPECT_EQ(row.text, byHand);
    EXPECT_EQ(row.detail, "pkexec said: " + noPolkit);
    EXPECT_EQ(
        row.command,
        "sudo /usr/libexec/tardigon/tardigon-privileged-helper install-extension --user 1501");
    EXPECT_TRUE(row.allowVisible);
}

TEST(OnboardingAllowRow, ConfigurationErrorEndsWithTheSystemsReason) {
    EXPECT_EQ(configurationErrorText("The daemon does not answer."),
              "Tardigon needs to add its proxy configuration before any app can be watched. (The "
              "daemon does not answer.)");
}

TEST(OnboardingLayout, ButtonRowCentresWhatIsVisible) {
    struct Case {
        bool allow, settings;
        Rect allowFrame, settingsFrame;
    };
    const Case cases[] = {
        {true, true, {105, 440, 220, 32}, {335, 440, 180, 32}},
        {true, false, {200, 440, 220, 32}, {430, 440, 180, 32}},
        {false, true, {}, {220, 440, 180, 32}},
    };
    for (const auto& c : cases) {
        auto row = allowButtonRow(620, 560, c.allow, c.settings);
        if (c.allow) {
            EXPECT_EQ(row.allow, c.allowFrame);
        }
        EXPECT_EQ(row.settings, c.settingsFrame);
    }
}

TEST(OnboardingLayout, StatusRowIsCentredAndItsLabelCapped) {
    auto oneLine = [](double) { return 15.2; };
    auto row = allowStatusRow(620, 560, 99.5, oneLine);
    EXPECT_EQ(row.label, (Rect{(620 - 126) / 2.0 + 22, 484, 104, 16}));
    EXPECT_EQ(row.indicator, (Rect{(620 - 126) / 2.0, 484, 16, 16}));
    // A long text wraps inside 418 and grows downwards.
    auto wrapped =
        allowStatusRow(620, 560, 900, [](double width) { return width < 500 ? 31.5 : 0; });
    EXPECT_EQ(wrapped.label.width, 418);
    EXPECT_EQ(wrapped.label.height, 32);
    EXPECT_EQ(wrapped.indicator.x, (620 - 440) / 2.0);
}

TEST(OnboardingTexts, TheNoteNamesTheTrayOnlyWhereThereIsOne) {
    EXPECT_NE(std::string(menuBarNote(true)).find("lives in your system tray"), std::string::npos);
    EXPECT_EQ(std::string(menuBarNote(false)).find("tray"), std::string::npos);
    // Three numbered lines, two spaces after each number.
    StepsText parts = stepsText();
    std::string steps = parts.lead + "\n" + parts.tail;
    EXPECT_EQ(parts.command, "");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), '\n'), 2);
    EXPECT_EQ(steps.rfind("1.  ", 0), 0u);
    EXPECT_NE(steps.find("\n2.  "), std::string::npos);
    EXPECT_NE(steps.find("\n3.  Come back here. This page continues by itself."),
              std::string::npos);
}

// An application that runs as root installs with no password prompt: its steps say instead what
// Allow installs where, that it starts at every boot only where systemd runs (elsewhere that it
// must be installed again after a restart), the folder that removing keeps, and the installed
// helper's command that removes it. Everywhere else Linux asks once, through pkexec.
TEST(OnboardingTexts, TheStepsAskForAPasswordOrSayWhatIsInstalledWhere) {
    const std::string last = "3.  Come back here. This page continues by itself.";
    for (bool systemd : {true, false})
        EXPECT_EQ(stepsText(false, systemd),
                  (StepsText{"1.  Click Allow, then enter your password when the system asks.\n"
                             "2.  Tardigon Proxy is installed and started as a system service.",
                             "", last}));
    for (bool systemd : {true, false}) {
        SCOPED_TRACE(systemd);
        const StepsText root = stepsText(true, systemd);
        for (const char* said : {"/usr/libexec/tardigon", "/etc/systemd/system", "/etc/tardigon",
                                 "/usr/share/polkit-1/actions", "/var/lib/tardigon"})
            EXPECT_NE(root.lead.find(said), std::string::npos) << said;
        // The command is not in the text, where it would wrap mid-path and could not be copied
        // whole: the text leads to it, and says that the remover goes with it.
        EXPECT_NE(root.lead.find("/var/lib/tardigon, which removing keeps.\n"), std::string::npos);
        EXPECT_TRUE(root.lead.ends_with(
            "\n2.  To remove it later, run this as root (the remover goes too):"))
            << root.lead;
        EXPECT_EQ(root.lead.find("remove-extension"), std::string::npos);
        EXPECT_EQ(root.command,
                  "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension");
        EXPECT_EQ(root.lead.find("every boot") != std::string::npos, systemd);
        EXPECT_EQ(root.lead.find("install it again") != std::string::npos, !systemd);
        EXPECT_TRUE(root.lead.starts_with("1.  Click Allow to install"));
        EXPECT_EQ(root.tail, last);
        EXPECT_EQ((root.lead + root.tail).find("password"), std::string::npos);
    }
}

// The question a root launch asks names every file the helper's install writes, the folder it
// makes and removing keeps, whether the service comes back at boot, and the installed helper's
// command that takes the files away again, run as root (no sudo).
TEST(OnboardingTexts, TheRootInstallQuestionSaysWhatGoesWhere) {
    for (bool systemd : {true, false}) {
        SCOPED_TRACE(systemd);
        InstallQuestion q = rootInstallQuestion(systemd);
        EXPECT_EQ(q.places, "/usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension\n"
                            "/usr/libexec/tardigon/tardigon-privileged-helper\n"
                            "/etc/systemd/system/com.orvendal.Tardigon.ProxyExtension.service\n"
                            "/etc/tardigon/extension.conf\n"
                            "/etc/tardigon/installed-programs\n"
                            "/usr/share/polkit-1/actions/com.orvendal.Tardigon.policy");
        EXPECT_EQ(q.text.find("now and at every boot") != std::string::npos, systemd);
        EXPECT_EQ(q.text.find("does not start again after a restart, so install it again") !=
                      std::string::npos,
                  !systemd);
        EXPECT_NE(q.text.find("/var/lib/tardigon"), std::string::npos);
        EXPECT_TRUE(q.text.ends_with("these files:"));
        EXPECT_EQ(q.removal, "To remove the files later, the remover among them, run as root "
                             "(/var/lib/tardigon stays):");
        EXPECT_EQ(q.removeCommand,
                  "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension");
        EXPECT_EQ(q.installTitle, "Install");
        EXPECT_EQ(q.declineTitle, "Not Now");

        const RootInstallStatement statement = rootInstallStatement(systemd);
        EXPECT_EQ(statement.text.find("starts at boot") != std::string::npos, systemd);
        EXPECT_EQ(statement.text.find("install it again") != std::string::npos, !systemd);
        EXPECT_NE(statement.text.find("/var/lib/tardigon, which removing keeps"),
                  std::string::npos);
        EXPECT_TRUE(statement.text.ends_with("To remove it, run this as root (the remover goes "
                                             "too):"))
            << statement.text;
        EXPECT_EQ(statement.removeCommand,
                  "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension");
    }
    EXPECT_EQ(removeCommand(false),
              "sudo /usr/libexec/tardigon/tardigon-privileged-helper remove-extension");
}

} // namespace
} // namespace tardigon::onboarding
