#include "viewmodels/guide/GuideContent.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "viewmodels/connections/ConnectionListState.h"
#include "viewmodels/onboarding/OnboardingModel.h"

namespace tardigon::guide {

namespace {

constexpr std::string_view exampleBundle = "com.example.shop";

Item make(ItemKind kind, std::string text, std::string detail = {}) {
    Item item;
    item.kind = kind;
    item.text = std::move(text);
    item.detail = std::move(detail);
    return item;
}
Item button(std::string title, ButtonAction action) {
    Item item = make(ItemKind::button, std::move(title));
    item.action = action;
    return item;
}
Item row(std::string term, std::string description) {
    return make(ItemKind::row, std::move(term), std::move(description));
}

double ceilOrZero(double value) {
    return std::isfinite(value) ? std::ceil(value) : 0;
}

} // namespace

std::optional<Tab> tabFromRaw(long long raw) {
    if (raw < 0 || raw > 4)
        return std::nullopt;
    return static_cast<Tab>(raw);
}

std::string_view tabName(Tab tab) {
    switch (tab) {
    case Tab::agents:
        return "agents";
    case Tab::tests:
        return "tests";
    case Tab::terminal:
        return "terminal";
    case Tab::links:
        return "links";
    case Tab::reference:
        return "reference";
    }
    return "agents";
}

std::string_view tabTitle(Tab tab) {
    switch (tab) {
    case Tab::agents:
        return "AI Agents";
    case Tab::tests:
        return "UI Tests";
    case Tab::terminal:
        return "Terminal";
    case Tab::links:
        return "Links & HTTP";
    case Tab::reference:
        return "Reference";
    }
    return "AI Agents";
}

std::vector<Item> items(Tab tab, const std::string& mcpPath) {
    using K = ItemKind;
    switch (tab) {
    case Tab::agents:
        return {
            make(K::text, "Your agent can slow down and break just the app it's testing, while its "
                          "own connection stays fast. Add Tardigon once:"),
            make(K::subheading, "Claude Code"),
            make(K::code, "claude mcp add --scope user tardigon -- " + shellQuoted(mcpPath)),
            make(K::subheading, "Cursor, Claude Desktop, Windsurf"),
            make(K::code, "{ \"mcpServers\": { \"tardigon\": { \"command\": " +
                              jsonQuoted(mcpPath) + " } } }"),
            make(K::subheading, "Codex (~/.codex/config.toml)"),
            make(K::code, "[mcp_servers.tardigon]\ncommand = " + tomlQuoted(mcpPath)),
            make(K::text, "Then ask something like “run the checkout UI tests on 3G with the "
                          "payments API failing, and tell me what broke.”"),
            make(K::note, "Agent without MCP support? Paste these instructions into its AGENTS.md "
                          "or CLAUDE.md."),
            button("Copy Agent Instructions", ButtonAction::copyAgentInstructions),
        };
    case Tab::tests:
        return {
            make(K::text, "Add the helper to your UI test target, then set the network before "
                          "launching the app."),
            button("Copy UI Test Helper", ButtonAction::copyHelper),
            make(K::code, "func testShowsOfflineBanner() {\n"
                          "    setNetwork(\"app=" +
                              std::string(exampleBundle) +
                              "&preset=airplane\")\n"
                              "    app.launch()\n"
                              "    XCTAssert(app.staticTexts[\"You're offline\"]"
                              ".waitForExistence(timeout: 5))\n"
                              "}"),
            make(K::note, "In a simulator app launched with request monitoring, Airplane Mode also "
                          "takes NWPathMonitor and Reachability offline, like a real device. The "
                          "app gets a TardigonNetworkDidChange notification too."),
        };
    case Tab::terminal:
        return {
            make(K::text, "Run any command from a terminal, scripts or CI with tardigon."),
            button("Install Command Line Tool…", ButtonAction::installTool),
            make(K::code, "tardigon set --app curl --preset 3G\n"
                          "tardigon set --app curl --failure refuse --percent 50\n"
                          "tardigon set --app MyApp --simulator booted --preset 3G\n"
                          "tardigon set --app MyApp --simulator booted --failure timeout\n"
                          "tardigon status\n"
                          "tardigon stop-all"),
            make(K::note, "Every option is under Reference. Leave out --simulator for a program on "
                          "this computer."),
        };
    case Tab::links:
        return {
            make(K::text, "Every command is also a link, for keyboard shortcuts, launchers and "
                          "scripts:"),
            // Linux opens links with xdg-open; a command-line program is named by its executable.
            make(K::code, "xdg-open \"tardigon://set?app=curl&preset=Edge\""),
            make(K::text, "…and an HTTP request, for test runners in any language:"),
            make(K::code, "curl -H \"X-Tardigon: 1\" \\\n"
                          "  \"http://127.0.0.1:47300/set?app=MyApp&simulator=booted&preset=3G\""),
            make(K::note,
                 "Replies are JSON. If a rule can't take effect yet, the reply is 503, so "
                 "tests fail instead of quietly running at full speed. Only this computer can "
                 "connect, and every request needs the X-Tardigon header."),
        };
    case Tab::reference:
        return {
            make(K::heading, "Commands"),
            row("set", "Create or update an app's rule and turn it on (enabled=false saves it "
                       "off)."),
            row("start, stop", "Turn the app's rule on or off."),
            row("remove", "Delete the app's rule."),
            row("reset", "Back to full speed, no failures, host limits or endpoint rules. Still "
                         "watched."),
            row("stop-all", "Turn off every rule."),
            row("relaunch", "Reopen the rule's simulator apps with request monitoring."),
            row("status", "Every rule, and whether the proxy is running."),
            row("targets",
                "Running simulators and their apps, running programs, presets and rules."),
            row("requests", "A simulator app's recent requests."),
            row("fail-endpoint", "Make requests matching pattern fail in a simulator app."),
            row("mock-endpoint", "Answer requests matching pattern with a made-up response."),
            row("clear-endpoints", "Remove the app's endpoint failures and mocks."),
            make(K::heading, "Options"),
            row("app",
                "A bundle ID (" + std::string(exampleBundle) +
                    "), an app name, a program's name (curl), or * for every simulator app."),
            row("simulator",
                "booted, any, a device name or a UDID. Leave out for a program on this computer."),
            row("preset", "No Throttling, Edge, 3G, DSL, LTE, WiFi, Very Bad Network, 100% Loss, "
                          "airplane, or yours."),
            row("down, up", "Bandwidth in kbps, or unlimited."),
            row("latency, jitter", "Milliseconds."),
            row("loss", "Percent, 0 to 100."),
            row("failure", "none, airplane, refuse (percent), timeout, drop (after), outages "
                           "(online, offline)."),
            row("hosts, hosts-mode", "Comma-separated hosts; only (default), except or all."),
            row("pattern", "For endpoints: URLs containing this. * matches anything."),
            row("kind, value", "fail-endpoint: offline, timeout, status (value: code) or delay "
                               "(value: seconds)."),
            row("status, body", "mock-endpoint: HTTP status (default 200) and body. content-type, "
                                "delay too."),
            row("limit, filter", "requests: how many (default 50) and a search like is:failed."),
            row("include-bodies", "requests: true to include bodies."),
            make(K::note,
                 "Names are case-insensitive; dashes and underscores are interchangeable."),
        };
    }
    return {};
}

std::string agentInstructions() {
    // Named by the link's own title, so the instructions follow it where it is.
    const std::string monitoring =
        "Airplane Mode in an app started with monitoring (a program started with the "
        "`LD_PRELOAD` line that Tardigon copies from “" +
        std::string(programProbeLinkTitle) +
        "” under the program's rule or in the empty Request Inspector, or a simulator app "
        "relaunched by Tardigon) acts like an offline device's, within about 2 seconds: its "
        "libcurl requests fail with CURLE_COULDNT_CONNECT (\"Couldn't connect to server\"), and "
        "GIO's network monitor reports the network unavailable. A simulator app also gets a "
        "`TardigonNetworkDidChange` notification (`userInfo[\"offline\"]`).";
    const char* lines[] = {
        "## Testing on a slow or failing network (Tardigon)",
        "",
        "Tardigon is installed on this computer. It slows down and breaks the network of "
        "individual "
        "apps (iOS Simulator apps and programs on this computer) without affecting anything else, "
        "including you, the terminal and the test runner. Use it to test how the app copes with "
        "bad networks. It needs Allow Automation turned on in Tardigon's menu (its tray icon's "
        "menu, or the main window's Tardigon menu where the desktop has no tray).",
        "",
        "Use the `tardigon` command (or `curl -H \"X-Tardigon: 1\" "
        "\"http://127.0.0.1:47300/<command>?<params>\"`). If `tardigon` isn't installed, use curl, "
        "or ask the user to install it from Tardigon's Automation Guide (Terminal tab).",
        "",
        "- `tardigon targets`: running simulators, their apps, running programs, presets and "
        "rules.",
        "- `tardigon set --app <bundle ID> --simulator booted --preset 3G`: slow one app down. "
        "Presets: Edge, 3G, DSL, LTE, WiFi, Very Bad Network, 100% Loss. Or `--down`/`--up` "
        "(kbps), `--latency`/`--jitter` (ms), `--loss` (%).",
        "- `tardigon set --app <bundle ID> --simulator booted --failure airplane`: make it fail. "
        "Failures: airplane, refuse (`--percent`), timeout, drop (`--after` seconds), outages "
        "(`--online`/`--offline` seconds).",
        "- `tardigon relaunch --app <bundle ID> --simulator booted`: relaunch it so every "
        "connection is covered and its requests are recorded. Do this once after the first `set` "
        "if the app was already running.",
        "- `tardigon requests --app <bundle ID> --simulator booted --limit 20 --filter is:failed "
        "--include-bodies true`: what the app sent and got back.",
        "- `tardigon fail-endpoint --app <bundle ID> --simulator booted --pattern "
        "api.example.com/v1/payments --kind status --value 503`",
        "- `tardigon mock-endpoint --app <bundle ID> --simulator booted --pattern "
        "api.example.com/v1/user --body '{\"name\": \"Test User\"}'`",
        "- `tardigon reset --app <bundle ID> --simulator booted`: back to normal when done.",
        "",
        "Leave out `--simulator` for a program on this computer, named by its executable (like "
        "`curl`). Replies are JSON; a failure explains what's wrong.",
        "",
        monitoring.c_str(),
    };
    std::string text = lines[0];
    for (std::size_t i = 1; i < std::size(lines); ++i)
        text += std::string("\n") + lines[i];
    return text;
}

std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

ToolInstallFailure toolInstallFailure(std::string_view error, const std::filesystem::path& tool,
                                      const std::filesystem::path& helper, bool asRoot) {
    if (!onboarding::isMissingPolkitAgent(error))
        return {std::string(error), {}};
    if (helper.empty())
        return {std::string(onboarding::noPasswordPromptText), {}};
    auto quoted = [](const std::string& path) {
        const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+-", c);
        });
        return plain ? path : shellQuoted(path);
    };
    // Through the helper, as the application installs it: the helper's record names the tool,
    // so that removing the extension takes it too.
    return {std::string(onboarding::noPasswordPromptText) +
                " Or install the tool by hand in a terminal:",
            std::string(asRoot ? "" : "sudo ") + quoted(helper.string()) + " install-tool < " +
                quoted(tool.string())};
}

std::string jsonQuoted(std::string_view text) {
    // Bytes that are not UTF-8 become U+FFFD rather than breaking the document.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string tomlQuoted(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::filesystem::path mcpServerPath(const std::optional<std::filesystem::path>& auxiliary,
                                    const std::filesystem::path& executableDirectory) {
    return auxiliary ? *auxiliary : executableDirectory / "tardigon-mcp";
}

namespace {
std::string capitalized(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}
} // namespace

StatusLine statusLine(bool enabled, const std::optional<std::string>& serverError,
                      std::uint16_t port, const std::optional<PortInUse>& taken,
                      std::uint32_t ownUid) {
    if (serverError && taken)
        return {capitalized(portInUseClause(*taken, ownUid)) + ".", Tone::red};
    if (serverError)
        return {*serverError, Tone::red};
    if (enabled)
        return {"On. Listening on 127.0.0.1:" + std::to_string(port) + ".", Tone::green};
    return {"Off. Commands are refused until you turn it on.", Tone::secondary};
}

std::vector<std::string> portNotes(const std::optional<PortInUse>& automation,
                                   const std::optional<PortInUse>& probe, std::uint32_t ownUid) {
    std::vector<std::string> notes;
    // The status line above says who holds the automation server's port.
    if (automation)
        notes.push_back("The tardigon command, UI tests and AI agents reach the program on port " +
                        std::to_string(automation->port) + ", not this Tardigon.");
    if (probe)
        notes.push_back("Request monitoring is off: " + portInUseClause(*probe, ownUid) +
                        ", so monitored apps report their requests there, not here.");
    return notes;
}

double spaceBefore(ItemKind kind, std::optional<ItemKind> previous) {
    switch (kind) {
    case ItemKind::title:
    case ItemKind::text:
    case ItemKind::note:
    case ItemKind::bullets:
    case ItemKind::control:
        return previous ? 10 : 0;
    case ItemKind::heading:
        return previous ? 26 : 0;
    case ItemKind::subheading:
        return 18;
    case ItemKind::code:
    case ItemKind::button:
        return 8;
    case ItemKind::row:
        return previous == ItemKind::row ? 6 : 10;
    }
    return 0;
}

GuideLayout layoutGuide(const std::vector<ItemKind>& kinds, const Measure& measure,
                        double availableWidth, double visibleHeight, double termWidth) {
    GuideLayout layout;
    double w = std::max(300.0, availableWidth - 64);
    layout.contentWidth = w;
    double y = 28;
    std::optional<ItemKind> previous;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        ItemKind kind = kinds[i];
        y += spaceBefore(kind, previous);
        Rect frame{32, y, w, 0};
        switch (kind) {
        case ItemKind::title:
        case ItemKind::heading:
        case ItemKind::subheading:
            frame.height = measure(i, w).height;
            break;
        case ItemKind::text:
        case ItemKind::note:
        case ItemKind::bullets:
        case ItemKind::control:
            frame.height = ceilOrZero(measure(i, w).height);
            break;
        case ItemKind::code:
            frame.height = ceilOrZero(measure(i, w - 84).height) + 24;
            break;
        case ItemKind::row:
            frame.height = std::max(18.0, ceilOrZero(measure(i, w - termWidth - 8).height));
            break;
        case ItemKind::button: {
            // Flush with the text: a push button here draws no margin around its face.
            Size size = measure(i, w);
            frame = {32, y, size.width, size.height};
            break;
        }
        }
        layout.frames.push_back(frame);
        y = frame.maxY();
        previous = kind;
    }
    double needed = kinds.empty() ? 68 : y + 40;
    layout.width = w + 64;
    layout.height = std::max(needed, visibleHeight);
    return layout;
}

Rect rowTermFrame(double termWidth) {
    return {0, 1, termWidth, 16};
}

Rect rowDescriptionFrame(double width, double descriptionHeight, double termWidth) {
    return {termWidth + 8, 0, std::max(0.0, width - termWidth - 8), descriptionHeight};
}

Rect codeLabelFrame(const Rect& bounds) {
    return {12, 12, std::max(0.0, bounds.width - 84), std::max(0.0, bounds.height - 24)};
}

Rect codeButtonFrame(const Rect& bounds, Size buttonSize) {
    return {bounds.width - 8 - buttonSize.width, 8, buttonSize.width, buttonSize.height};
}

} // namespace tardigon::guide
