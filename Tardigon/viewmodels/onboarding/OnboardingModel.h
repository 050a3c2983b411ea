#pragma once

// What the onboarding window shows, without widgets: its pages, the allow page's status row for
// each extension state, and the allow page's two rows of controls.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "viewmodels/common/ViewGeometry.h"

namespace tardigon::onboarding {

inline constexpr double windowWidth = 620;
inline constexpr double windowHeight = 560;

enum class Page { welcome = 0, allow = 1, done = 2 };
inline constexpr Page allPages[] = {Page::welcome, Page::allow, Page::done};

std::optional<Page> pageFromRaw(long long raw);
// The text analytics records: "welcome", "allow", "done".
std::string_view pageName(Page page);

enum class ExtensionPhase { unknown, activating, needsApproval, ready, failed };

// The colour of the status row, by role.
enum class Tone { secondary, orange, green };

struct AllowInputs {
    ExtensionPhase phase = ExtensionPhase::unknown;
    std::string failureMessage; // failed only
    bool hasAskedForExtension = false;
    std::optional<std::string> configurationError;
    bool hasConfiguration = false;
    // For the command a failure offers to run by hand: the privileged helper's path (empty:
    // unknown, no command), whether the application runs as root (no sudo then, and no password
    // prompt: the application asks itself before installing) and the user it runs as, whom the
    // command names.
    std::string helperPath{};
    bool asRoot = false;
    unsigned uid = 0;
};

struct AllowRow {
    bool allowVisible = false;
    std::string allowTitle;
    bool settingsVisible = false;
    bool spinning = false;
    std::string symbol; // empty: no symbol
    std::string text;
    Tone tone = Tone::secondary;
    bool scheduleAdvance = false;
    // Another program's own words behind `text`, named and otherwise as they came; empty: none.
    std::string detail;
    // A command to run by hand in a terminal, shown apart so that it can be copied whole; empty:
    // none.
    std::string command{};
    bool operator==(const AllowRow&) const = default;
};

inline constexpr std::string_view allowTitle = "Allow Network Extension…";
inline constexpr std::string_view tryAgainTitle = "Try Again";

AllowRow allowRow(const AllowInputs& inputs);

// What the allow page says when pkexec could show no password prompt: no polkit authentication
// agent runs in this session (or no polkit at all to ask one).
inline constexpr std::string_view noPasswordPromptText =
    "No password prompt could be shown because no polkit authentication agent is running. "
    "Start one and try again.";
// Whether a failed activation's message is pkexec's own report of that.
bool isMissingPolkitAgent(std::string_view message);

// How a failed activation's message begins when a daemon runs that refuses this user
// (ExtensionActivator::servesAnotherUserText), and the daemon's own refusal, which requests of a
// ready extension fail with when it is started again for another user.
inline constexpr std::string_view servesAnotherUserText =
    "A Tardigon extension is running for another user.";
inline constexpr std::string_view refusalText = "Not allowed to control Tardigon.";

// Where the helper's install puts the helper itself, beside the daemon: the remover that stays
// when the application or its build goes.
inline constexpr std::string_view installedHelperPath =
    "/usr/libexec/tardigon/tardigon-privileged-helper";

// The helper's commands as a user types them: installing for this user (through sudo unless the
// application runs as root) and removing what the install put in place, with the installed
// helper.
std::string installCommand(std::string_view helperPath, bool asRoot, unsigned uid);
std::string removeCommand(bool asRoot);

// What an install as root puts where, said before the user agrees to it, whether the service
// starts at boot, and how to undo it: `text` leads to `removeCommand`, which shows apart in a
// field with a Copy button, so that it can be selected and copied whole.
struct RootInstallStatement {
    std::string text;
    std::string removeCommand;
    bool operator==(const RootInstallStatement&) const = default;
};
RootInstallStatement rootInstallStatement(bool systemdRuns);

// The question a root launch asks before it installs anything.
struct InstallQuestion {
    std::string title;
    std::string text;    // what is installed
    std::string places;  // one path per line
    std::string removal; // how to remove it: the command follows
    std::string removeCommand;
    std::string installTitle;
    std::string declineTitle;
};
InstallQuestion rootInstallQuestion(bool systemdRuns);

// What a failed extension install tells the user, in the onboarding and the main window alike:
// `text` in Tardigon's words, `detail` another program's words behind it (empty: none) and
// `command` the one command that does by hand what could not be done (empty: none). pkexec's
// report that no password prompt could be shown offers the helper's install through sudo; any
// other message is the text as it is.
struct InstallFailure {
    std::string text;
    std::string detail;
    std::string command;
    bool operator==(const InstallFailure&) const = default;
};
// A daemon that refuses this user is said first, with the install that names this user.
InstallFailure installFailure(std::string_view message, std::string_view helperPath, bool asRoot,
                              unsigned uid);

// How long a click that installs the extension shows its progress at least, so that an answer
// that comes at once (the same failure again) is still seen to be an answer.
inline constexpr int installProgressMinimumMilliseconds = 700;

// `text` quoted for a POSIX shell when it holds anything but letters, digits and "/._+-".
std::string shellWord(std::string_view text);

// The error row's text for a configuration that could not be saved, ending with the system's
// description in parentheses.
std::string configurationErrorText(std::string_view description);

// The numbered steps under the switch picture. An application that runs as root installs with
// no password prompt: its steps say instead what Allow installs where, whether it starts at boot,
// and how to remove it. The steps are split where the remove command goes, which shows apart in a
// field with a Copy button: `lead`, then `command` (empty: none), then `tail`.
struct StepsText {
    std::string lead;
    std::string command;
    std::string tail;
    bool operator==(const StepsText&) const = default;
};
StepsText stepsText(bool asRoot = false, bool systemdRuns = true);
// The done page's note: the tray where there is one, else the window's own menu.
std::string_view menuBarNote(bool hasTray);

// The allow page's button row: the allow button 220 wide, the settings button 180 wide, both 32
// high at y H − 120, centred together.
struct ButtonRow {
    Rect allow;
    Rect settings;
};
ButtonRow allowButtonRow(double width, double height, bool allowVisible, bool settingsVisible);

// The allow page's status row for a label whose text measures `textWidth`; `textHeight(width)`
// gives the label's height at a width.
struct StatusRow {
    Rect indicator; // the spinner and the symbol share it
    Rect label;
};
template <class HeightForWidth>
StatusRow allowStatusRow(double width, double height, double textWidth, HeightForWidth textHeight);

double roundedUp(double value);

template <class HeightForWidth>
StatusRow allowStatusRow(double width, double height, double textWidth, HeightForWidth textHeight) {
    double labelWidth = std::min(roundedUp(textWidth) + 4, 418.0);
    double labelHeight = std::max(roundedUp(textHeight(labelWidth)), 16.0);
    double x = (width - (labelWidth + 22)) / 2;
    double y = height - 76;
    return {{x, y, 16, 16}, {x + 22, y, labelWidth, labelHeight}};
}

} // namespace tardigon::onboarding
