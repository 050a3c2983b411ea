#pragma once

// What the automation guide shows, without widgets: the tabs, their typed items with every text
// and snippet, the instructions for agents, the status line, and the layout of the items.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewmodels/common/PortInUse.h"
#include "viewmodels/common/ViewGeometry.h"

namespace tardigon::guide {

enum class Tab { agents = 0, tests = 1, terminal = 2, links = 3, reference = 4 };
inline constexpr Tab allTabs[] = {Tab::agents, Tab::tests, Tab::terminal, Tab::links,
                                  Tab::reference};

std::optional<Tab> tabFromRaw(long long raw);
// "agents", "tests", …: the text analytics records.
std::string_view tabName(Tab tab);
// "AI Agents", "UI Tests", …: the segment titles.
std::string_view tabTitle(Tab tab);

enum class ItemKind { title, heading, subheading, text, note, bullets, code, row, button, control };
enum class ButtonAction { copyAgentInstructions, copyHelper, installTool };

struct Item {
    ItemKind kind = ItemKind::text;
    std::string text;                 // the text, the code, a row's term or a button's title
    std::string detail;               // a row's description
    std::vector<std::string> bullets; // bullets only
    ButtonAction action{};            // button only
    double height = 0;                // control only
    bool operator==(const Item&) const = default;
};

// The items of one tab; `mcpPath` is the MCP server's path pasted into the snippets.
std::vector<Item> items(Tab tab, const std::string& mcpPath);

// The Markdown that "Copy Agent Instructions" puts on the pasteboard.
std::string agentInstructions();

// The path quoted for pasting into each snippet's language, so that quotes, backslashes, `$` or
// backquotes in it stay part of the path.
std::string shellQuoted(std::string_view text);
std::string jsonQuoted(std::string_view text);
std::string tomlQuoted(std::string_view text);

// The alert when installing the command-line tool failed. pkexec's report that it could show no
// password prompt is explained as the onboarding explains it for the extension, and `command` is
// the one command that installs `tool` (the shipped script) by hand through `helper` (the
// privileged helper; none: no command), through sudo unless the user is root; any other error is
// the text as it is, with no command.
struct ToolInstallFailure {
    std::string text;
    std::string command; // shown apart from the text, so that it can be copied whole
    bool operator==(const ToolInstallFailure&) const = default;
};
ToolInstallFailure toolInstallFailure(std::string_view error, const std::filesystem::path& tool,
                                      const std::filesystem::path& helper, bool asRoot);

// The MCP server's path: the shipped auxiliary program when there is one, else where it would be
// beside the application's executable.
std::filesystem::path mcpServerPath(const std::optional<std::filesystem::path>& auxiliary,
                                    const std::filesystem::path& executableDirectory);

enum class Tone { secondary, green, red };
struct StatusLine {
    std::string text;
    Tone tone = Tone::secondary;
    bool operator==(const StatusLine&) const = default;
};
// `taken`: the automation server's port, held by another program (for a user of `ownUid`).
StatusLine statusLine(bool enabled, const std::optional<std::string>& serverError,
                      std::uint16_t port, const std::optional<PortInUse>& taken = std::nullopt,
                      std::uint32_t ownUid = 0);
// Notes under the switch for the local servers whose ports another program holds (the
// automation server's, the probe server's): what scripts and monitored apps reach instead.
std::vector<std::string> portNotes(const std::optional<PortInUse>& automation,
                                   const std::optional<PortInUse>& probe, std::uint32_t ownUid);

// Space above an item, given the item before it (none for the first).
double spaceBefore(ItemKind kind, std::optional<ItemKind> previous);

struct Size {
    double width = 0;
    double height = 0;
};

// What the layout asks of each item's view: titles and headings their fitted size, texts,
// notes and bullets their height at a width, code its label's height at a width, a row its
// description's height at a width, a button its fitted size, a control its given height.
using Measure = std::function<Size(std::size_t index, double width)>;

struct GuideLayout {
    double contentWidth = 0;
    std::vector<Rect> frames;
    double width = 0;  // of the whole view
    double height = 0; // at least the visible height
};
// The width of a row's term column: this, or the widest term where one needs more.
inline constexpr double rowTermWidth = 122;

GuideLayout layoutGuide(const std::vector<ItemKind>& kinds, const Measure& measure,
                        double availableWidth, double visibleHeight,
                        double termWidth = rowTermWidth);

// Where the row's two labels sit inside a row `width` wide: the description 8 to the right of the
// term column.
Rect rowTermFrame(double termWidth = rowTermWidth);
Rect rowDescriptionFrame(double width, double descriptionHeight, double termWidth = rowTermWidth);
// The code block's label and Copy button inside a block of `bounds`.
Rect codeLabelFrame(const Rect& bounds);
Rect codeButtonFrame(const Rect& bounds, Size buttonSize);

} // namespace tardigon::guide
