#include "viewmodels/connections/ConnectionListState.h"
#include "viewmodels/guide/GuideContent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <sys/wait.h>

namespace tardigon::guide {
namespace {

namespace fs = std::filesystem;

std::vector<ItemKind> kindsOf(const std::vector<Item>& list) {
    std::vector<ItemKind> kinds;
    for (const auto& item : list)
        kinds.push_back(item.kind);
    return kinds;
}

TEST(GuideTabs, RawValuesNamesAndTitles) {
    const char* names[] = {"agents", "tests", "terminal", "links", "reference"};
    const char* titles[] = {"AI Agents", "UI Tests", "Terminal", "Links & HTTP", "Reference"};
    for (int i = 0; i < 5; ++i) {
        auto tab = tabFromRaw(i);
        ASSERT_TRUE(tab);
        EXPECT_EQ(tabName(*tab), names[i]);
        EXPECT_EQ(tabTitle(*tab), titles[i]);
    }
    EXPECT_EQ(tabFromRaw(5), std::nullopt);
    EXPECT_EQ(tabFromRaw(-1), std::nullopt);
}

TEST(GuideTabs, EachTabHasItsItemsInOrder) {
    using K = ItemKind;
    auto agents = items(Tab::agents, "/opt/t/tardigon-mcp");
    EXPECT_EQ(kindsOf(agents),
              (std::vector<K>{K::text, K::subheading, K::code, K::subheading, K::code,
                              K::subheading, K::code, K::text, K::note, K::button}));
    EXPECT_EQ(agents[2].text, "claude mcp add --scope user tardigon -- '/opt/t/tardigon-mcp'");
    EXPECT_EQ(agents[4].text,
              R"({ "mcpServers": { "tardigon": { "command": "/opt/t/tardigon-mcp" } } })");
    EXPECT_EQ(agents[6].text, "[mcp_servers.tardigon]\ncommand = \"/opt/t/tardigon-mcp\"");
    EXPECT_EQ(agents[9].action, ButtonAction::copyAgentInstructions);

    auto tests = items(Tab::tests, "");
    EXPECT_EQ(kindsOf(tests), (std::vector<K>{K::text, K::button, K::code, K::note}));
    EXPECT_EQ(tests[1].action, ButtonAction::copyHelper);
    EXPECT_EQ(std::count(tests[2].text.begin(), tests[2].text.end(), '\n'), 4);
    EXPECT_NE(tests[2].text.find("\n    app.launch()\n"), std::string::npos);

    auto terminal = items(Tab::terminal, "");
    EXPECT_EQ(kindsOf(terminal), (std::vector<K>{K::text, K::button, K::code, K::note}));
    EXPECT_EQ(terminal[0].text, "Run any command from a terminal, scripts or CI with tardigon.");
    EXPECT_EQ(terminal[1].text, "Install Command Line Tool…");
    EXPECT_EQ(terminal[2].text, "tardigon set --app curl --preset 3G\n"
                                "tardigon set --app curl --failure refuse --percent 50\n"
                                "tardigon set --app MyApp --simulator booted --preset 3G\n"
                                "tardigon set --app MyApp --simulator booted --failure timeout\n"
                                "tardigon status\n"
                                "tardigon stop-all");

    auto links = items(Tab::links, "");
    EXPECT_EQ(kindsOf(links), (std::vector<K>{K::text, K::code, K::text, K::code, K::note}));
    EXPECT_EQ(links[3].text,
              "curl -H \"X-Tardigon: 1\" \\\n"
              "  \"http://127.0.0.1:47300/set?app=MyApp&simulator=booted&preset=3G\"");

    auto reference = items(Tab::reference, "");
    ASSERT_EQ(reference.size(), 28u);
    EXPECT_EQ(reference[0].text, "Commands");
    EXPECT_EQ(reference[13].kind, K::heading);
    EXPECT_EQ(reference[13].text, "Options");
    EXPECT_EQ(reference[12].text, "clear-endpoints");
    EXPECT_EQ(reference[26].text, "include-bodies");
    EXPECT_EQ(std::count_if(reference.begin(), reference.end(),
                            [](const Item& i) { return i.kind == K::row; }),
              25);
    EXPECT_EQ(reference[27].text,
              "Names are case-insensitive; dashes and underscores are interchangeable.");
}

// Prose tells a Linux user about this computer, never about a Mac.
TEST(GuideTexts, ProseSpeaksOfThisComputer) {
    std::vector<std::string> texts{agentInstructions()};
    for (Tab tab : {Tab::agents, Tab::tests, Tab::terminal, Tab::links, Tab::reference})
        for (const Item& item : items(tab, "/opt/t/tardigon-mcp"))
            texts.insert(texts.end(), {item.text, item.detail});
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find("this Mac"), std::string::npos) << text;
        EXPECT_EQ(text.find("your Mac"), std::string::npos) << text;
    }
    EXPECT_NE(agentInstructions().find("Tardigon is installed on this computer."),
              std::string::npos);
    EXPECT_NE(items(Tab::links, "").back().text.find("Only this computer can connect"),
              std::string::npos);
}

// The copied instructions send the user to the link where it is, by its own title.
TEST(GuideInstructions, MonitoringNamesTheProgramLink) {
    const std::string text = agentInstructions();
    EXPECT_NE(text.find("`LD_PRELOAD` line that Tardigon copies from “" +
                        std::string(programProbeLinkTitle) +
                        "” under the program's rule or in the empty Request Inspector"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("connection list"), std::string::npos);
}

// Each example of the Terminal tab is a command and options that the shell tool takes.
TEST(GuideTerminal, ExamplesUseWhatTheShellToolTakes) {
    FILE* pipe = popen("bash '" TARDIGON_SHELL_TOOL "' --help", "r");
    ASSERT_NE(pipe, nullptr);
    std::string help;
    char buffer[512];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        help.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(help.rfind("Usage: tardigon", 0), 0u) << help;

    bool program = false, simulator = false;
    std::stringstream lines(items(Tab::terminal, "")[2].text);
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        std::stringstream in(line);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        ASSERT_GE(words.size(), 2u);
        EXPECT_EQ(words[0], "tardigon");
        EXPECT_NE(help.find("\n  " + words[1] + " "), std::string::npos) << words[1];
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (words[i].rfind("--", 0) == 0) {
                EXPECT_NE(help.find(words[i]), std::string::npos) << words[i];
            }
        }
        if (words[1] == "set") {
            bool onSimulator = line.find(" --simulator ") != std::string::npos;
            (onSimulator ? simulator : program) = true;
        }
    }
    // A program on this computer and a simulator app each have an example.
    EXPECT_TRUE(program);
    EXPECT_TRUE(simulator);
}

TEST(GuideInstructions, LinesAreExact) {
    std::string text = agentInstructions();
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(lines[0], "## Testing on a slow or failing network (Tardigon)");
    for (int blank : {1, 3, 5, 14, 16})
        EXPECT_EQ(lines[blank], "") << blank;
    for (int i = 6; i <= 13; ++i)
        EXPECT_EQ(lines[i].rfind("- `tardigon ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[6], "- `tardigon targets`: running simulators, their apps, running programs, "
                        "presets and rules.");
    EXPECT_EQ(lines[13],
              "- `tardigon reset --app <bundle ID> --simulator booted`: back to normal when done.");
    // The two example lines carry no description after the code span.
    EXPECT_EQ(lines[11].back(), '`');
    EXPECT_NE(lines[11].find("--kind status --value 503`"), std::string::npos);
    EXPECT_EQ(lines[12].back(), '`');
    EXPECT_NE(lines[12].find("--body '{"), std::string::npos);
    EXPECT_EQ(lines[15], "Leave out `--simulator` for a program on this computer, named by its "
                         "executable (like `curl`). Replies are JSON; a failure explains what's "
                         "wrong.");
}

TEST(GuideStatus, OnOffAndError) {
    EXPECT_EQ(statusLine(true, {}, 47300),
              (StatusLine{"On. Listening on 127.0.0.1:47300.", Tone::green}));
    EXPECT_EQ(statusLine(false, {}, 47300),
              (StatusLine{"Off. Commands are refused until you turn it on.", Tone::secondary}));
    EXPECT_EQ(statusLine(true, std::string("Couldn't listen"), 47300),
              (StatusLine{"Couldn't listen", Tone::red}));
    EXPECT_EQ(statusLine(false, std::string("Couldn't listen"), 47300).tone, Tone::red);
}

// A port another program holds is said by whom, for a user of uid 1000: another user's Tardigon
// where its program could be seen, else what the kernel tells (the user, or only the uid); the
// notes under the switch say what scripts and monitored apps reach instead.
TEST(GuideStatus, APortInUseSaysByWhomAndWhatReachesIt) {
    const std::string cannot = "Couldn't listen on port 47300: Address already in use";
    struct Case {
        PortInUse taken;
        std::string status;
    } cases[] = {
        {{47300, 1501, "alice", "Tardigon"},
         "Port 47300 is in use by another user's Tardigon (alice)."},
        {{47300, 1501, "", "Tardigon"},
         "Port 47300 is in use by another user's Tardigon (uid 1501)."},
        {{47300, 1501, "alice", "python3"},
         "Port 47300 is in use by python3, a program of another user (alice)."},
        {{47300, 1501, "alice", ""}, "Port 47300 is in use by a program of another user (alice)."},
        {{47300, 1000, "me", "socat"}, "Port 47300 is in use by socat."},
        {{47300, 1000, "me", ""}, "Port 47300 is in use by another program."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(statusLine(true, cannot, 47300, c.taken, 1000),
                  (StatusLine{c.status, Tone::red}));
    }
    // Who holds it counts only where the server did not start.
    EXPECT_EQ(statusLine(true, {}, 47300, cases[0].taken, 1000).tone, Tone::green);

    const PortInUse probe{47301, 1501, "alice", "Tardigon"};
    EXPECT_EQ(portNotes(std::nullopt, std::nullopt, 1000), std::vector<std::string>());
    EXPECT_EQ(portNotes(cases[0].taken, probe, 1000),
              (std::vector<std::string>{
                  "The tardigon command, UI tests and AI agents reach the program on port "
                  "47300, not this Tardigon.",
                  "Request monitoring is off: port 47301 is in use by another user's Tardigon "
                  "(alice), so monitored apps report their requests there, not here."}));
    EXPECT_EQ(portNotes(std::nullopt, probe, 1000).size(), 1u);
}

TEST(GuideMcpPath, ShippedProgramElseBesideTheExecutable) {
    EXPECT_EQ(mcpServerPath(fs::path("/usr/libexec/tardigon/tardigon-mcp"), "/usr/bin"),
              fs::path("/usr/libexec/tardigon/tardigon-mcp"));
    EXPECT_EQ(mcpServerPath(std::nullopt, "/opt/Tardigon app"),
              fs::path("/opt/Tardigon app/tardigon-mcp"));
}

// The snippets with a hostile path, read back by the real shell, JSON and TOML readers.
class GuideSnippets : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "guide-snippets-XXXXXX").string();
        dir = mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
    }
    // Runs `command` with the shell; its exit status and standard output.
    std::pair<int, std::string> run(const std::string& command) {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        char buffer[512];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }

    fs::path dir;
};

TEST_F(GuideSnippets, AHostilePathSurvivesEachLanguage) {
    const std::string paths[] = {
        "/opt/My \"Tools\" $HOME `touch pwned` it's\\here/tardigon-mcp",
        "/plain/tardigon-mcp",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        auto agents = items(Tab::agents, path);

        // Shell: parses, and runs `claude` with the path as one argument and nothing else.
        write("claude.sh", agents[2].text + "\n");
        EXPECT_EQ(run("bash -n '" + (dir / "claude.sh").string() + "'").first, 0);
        write("claude", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
        fs::permissions(dir / "claude", fs::perms::owner_all);
        auto [status, output] = run("cd '" + dir.string() + "' && PATH='" + dir.string() +
                                    "':\"$PATH\" bash claude.sh");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, "mcp\nadd\n--scope\nuser\ntardigon\n--\n" + path + "\n");
        EXPECT_FALSE(fs::exists(dir / "pwned"));

        // JSON and TOML: the value read back is the path.
        write("snippet.json", agents[4].text);
        write("snippet.toml", agents[6].text);
        write("path.txt", path);
        std::string check = "import json, tomllib, sys\n"
                            "d = sys.argv[1]\n"
                            "want = open(d + '/path.txt', encoding='utf-8').read()\n"
                            "j = json.load(open(d + '/snippet.json'))\n"
                            "t = tomllib.load(open(d + '/snippet.toml', 'rb'))\n"
                            "assert j['mcpServers']['tardigon']['command'] == want, j\n"
                            "assert t['mcp_servers']['tardigon']['command'] == want, t\n"
                            "print('ok')\n";
        write("check.py", check);
        auto [checkStatus, checkOutput] =
            run("python3 '" + (dir / "check.py").string() + "' '" + dir.string() + "' 2>&1");
        EXPECT_EQ(checkStatus, 0) << checkOutput;
        EXPECT_EQ(checkOutput, "ok\n");
    }
}

// pkexec's reports that it could show no password prompt are explained, with the one command
// that installs the tool by hand apart from the text: the privileged helper's install-tool, which
// names the tool in its record for remove to take, reading the tool from standard input, with
// each path one word however odd. Any other failure is shown as it was told, with no command.
TEST_F(GuideSnippets, AMissingPasswordPromptIsExplainedWithTheCommandByHand) {
    const std::string explained = "No password prompt could be shown because no polkit "
                                  "authentication agent is running. Start one and try again. Or "
                                  "install the tool by hand in a terminal:";
    const std::string helper = "/usr/libexec/tardigon/tardigon-privileged-helper";
    struct Case {
        std::string error, tool, helper;
        bool root;
        ToolInstallFailure failure;
    } cases[] = {
        // The texts of pkexec itself: as root without polkit, and without an agent.
        {"Error getting authority: Error initializing authority: Could not connect: No such file "
         "or directory",
         "/usr/share/tardigon/tardigon",
         helper,
         true,
         {explained, helper + " install-tool < /usr/share/tardigon/tardigon"}},
        {"Error executing command as another user: No authentication agent found.",
         "/usr/share/tardigon/tardigon",
         helper,
         false,
         {explained, "sudo " + helper + " install-tool < /usr/share/tardigon/tardigon"}},
        // No helper to name: the reason alone.
        {"Error executing command as another user: No authentication agent found.",
         "/usr/share/tardigon/tardigon",
         "",
         false,
         {"No password prompt could be shown because no polkit authentication agent is running. "
          "Start one and try again.",
          ""}},
        {"Error executing command as another user: Not authorized",
         "/usr/share/tardigon/tardigon",
         helper,
         false,
         {"Error executing command as another user: Not authorized", ""}},
        {"The tool is not a script.",
         "/x/tardigon",
         helper,
         true,
         {"The tool is not a script.", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const ToolInstallFailure failure = toolInstallFailure(c.error, c.tool, c.helper, c.root);
        EXPECT_EQ(failure.text, c.failure.text);
        EXPECT_EQ(failure.command, c.failure.command);
    }

    const std::string odd = "My \"Tools\" $HOME `touch pwned` it's\\here";
    fs::create_directories(dir / odd);
    write(odd + "/tardigon", "#!/bin/sh\n");
    const std::string helperOdd = "/opt/" + odd + "/helper";
    const std::string command =
        toolInstallFailure("Error getting authority: x", (dir / odd / "tardigon"), helperOdd, false)
            .command;
    ASSERT_EQ(command.rfind("sudo ", 0), 0u) << command;
    // sudo's stand-in writes down each word it was given, then what came on standard input.
    write("sudo", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\ncat\n");
    fs::permissions(dir / "sudo", fs::perms::owner_all);
    write("by-hand.sh", command + "\n");
    auto [status, output] =
        run("cd '" + dir.string() + "' && PATH='" + dir.string() + "':\"$PATH\" sh by-hand.sh");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, helperOdd + "\ninstall-tool\n#!/bin/sh\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(GuideQuoting, ControlCharactersAreEscapedForToml) {
    EXPECT_EQ(tomlQuoted("a\tb\x7f"), "\"a\\u0009b\\u007F\"");
    EXPECT_EQ(jsonQuoted("a\nb"), "\"a\\nb\"");
    EXPECT_EQ(shellQuoted("it's"), "'it'\\''s'");
}

// A fixture of measured heights: every kind 20 high, code labels 30, buttons 80 by 24.
Size measureFixed(const std::vector<ItemKind>& kinds, std::size_t i, double) {
    switch (kinds[i]) {
    case ItemKind::code:
        return {0, 30};
    case ItemKind::button:
        return {80, 24};
    case ItemKind::row:
        return {0, 15.5};
    default:
        return {0, 20};
    }
}

TEST(GuideLayout, SpacingFollowsTheKindsAround) {
    using K = ItemKind;
    std::vector<K> kinds{K::title, K::text,       K::control, K::heading, K::row,
                         K::row,   K::subheading, K::code,    K::button,  K::note};
    auto layout = layoutGuide(
        kinds, [&](std::size_t i, double w) { return measureFixed(kinds, i, w); }, 720, 100);
    const double ys[] = {28, 58, 88, 134, 164, 188, 224, 252, 314, 348};
    const double hs[] = {20, 20, 20, 20, 18, 18, 20, 54, 24, 20};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layout.frames[i].y, ys[i]);
        EXPECT_EQ(layout.frames[i].height, hs[i]);
        EXPECT_EQ(layout.frames[i].x, 32);
    }
    EXPECT_EQ(layout.frames[8].width, 80);
    EXPECT_EQ(layout.height, 348 + 20 + 40);
    EXPECT_EQ(layout.width, 720);
}

TEST(GuideLayout, WidthFollowsTheWindowAndShortGuidesFillIt) {
    using K = ItemKind;
    std::vector<K> kinds{K::text, K::code, K::row};
    std::vector<double> asked;
    auto measure = [&](std::size_t i, double w) {
        asked.push_back(w);
        return measureFixed(kinds, i, w);
    };
    auto narrow = layoutGuide(kinds, measure, 700, 900);
    auto wide = layoutGuide(kinds, measure, 800, 900);
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(wide.frames[i].width - narrow.frames[i].width, 100);
    // Code is measured without the button's room, a row's description without the term's.
    EXPECT_EQ(asked, (std::vector<double>{636, 552, 506, 736, 652, 606}));
    EXPECT_EQ(narrow.height, 900);
    EXPECT_EQ(layoutGuide({}, measure, 700, 10).height, 68);
    EXPECT_EQ(layoutGuide({}, measure, 100, 10).width, 364);
}

} // namespace
} // namespace tardigon::guide
