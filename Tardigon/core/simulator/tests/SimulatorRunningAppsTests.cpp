#include "core/simulator/SimulatorCatalog.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "FakeSimulator.h"

extern char** environ;

namespace simulator_running_apps_tests {

using namespace tardigon;
using namespace tardigon::testing;

namespace {
const std::string iOS17 = "com.apple.CoreSimulator.SimRuntime.iOS-17-5";
const std::string iOS18 = "com.apple.CoreSimulator.SimRuntime.iOS-18-1";
const std::string probe = "/opt/tardigon/resources/ZRNetworkProbe.so";

// A real process standing in for an app; killed when the test ends.
struct ChildProcess {
    pid_t pid = -1;
    double startedAt = 0;
    explicit ChildProcess(const char* program = "sleep", bool wait = false) {
        startedAt = nowSince1970();
        char* argv[] = {const_cast<char*>(program), const_cast<char*>("30"), nullptr};
        posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
        if (wait)
            waitpid(pid, nullptr, 0); // a process that has ended: its pid is dead
    }
    ~ChildProcess() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

Json app(const std::string& identifier, const std::string& name) {
    return {{"CFBundleIdentifier", identifier}, {"CFBundleName", name}};
}

std::string job(const std::string& identifier) {
    return "UIKitApplication:" + identifier + "[9f3c][rb-legacy]";
}

struct RunningAppsTest : ::testing::Test {
    FakeSimulator fake;
    TestMainQueue mainQueue;
    std::optional<std::string> probePath = probe;
    std::shared_ptr<SimulatorCatalog> catalog;

    void SetUp() override {
        auto services = fake.services(mainQueue);
        services.probeLibraryPath = [this] { return probePath; };
        catalog = SimulatorCatalog::create(std::move(services));
    }
    void load() {
        bool done = false;
        catalog->refresh([&] { done = true; });
        ASSERT_TRUE(mainQueue.runUntil([&] { return done; }));
        ASSERT_EQ(catalog->errorMessage(), std::nullopt);
    }
    std::vector<RunningSimulatorApp> running() {
        std::optional<std::vector<RunningSimulatorApp>> result;
        catalog->runningApps(
            [&](std::vector<RunningSimulatorApp> apps) { result = std::move(apps); });
        EXPECT_TRUE(mainQueue.runUntil([&] { return result.has_value(); }));
        return result.value_or(std::vector<RunningSimulatorApp>{});
    }
    SimulatorCatalog::RelaunchOutcome relaunch(std::vector<RunningSimulatorApp> apps) {
        std::optional<SimulatorCatalog::RelaunchOutcome> result;
        catalog->relaunch(std::move(apps), [&](SimulatorCatalog::RelaunchOutcome outcome) {
            result = std::move(outcome);
        });
        EXPECT_TRUE(mainQueue.runUntil([&] { return result.has_value(); }));
        return result.value_or(SimulatorCatalog::RelaunchOutcome{});
    }
    std::optional<CatalogError> launch(std::vector<SimulatorLaunchTarget> targets) {
        bool done = false;
        std::optional<CatalogError> result;
        catalog->launch(std::move(targets), [&](std::optional<CatalogError> error) {
            result = std::move(error);
            done = true;
        });
        EXPECT_TRUE(mainQueue.runUntil([&] { return done; }));
        return result;
    }
    std::vector<Json> launchCalls() {
        std::vector<Json> calls;
        for (const auto& call : fake.calls())
            if (call["args"][1] == "launch")
                calls.push_back(call);
        return calls;
    }

    RunningSimulatorApp runningApp(const std::string& udid, std::int32_t pid,
                                   const std::string& identifier) {
        RunningSimulatorApp running;
        running.app.bundleIdentifier = identifier;
        running.deviceUDID = udid;
        running.pid = pid;
        return running;
    }
};
} // namespace

TEST_F(RunningAppsTest, RunningAppsOfBootedDevicesWithLaunchDatesFromProc) {
    auto first =
        fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone 16"}, {"state", "Booted"}});
    auto second =
        fake.addDevice(iOS17, {{"udid", "BBBB"}, {"name", "iPhone 15"}, {"state", "Booted"}});
    auto unreadable =
        fake.addDevice(iOS17, {{"udid", "CCCC"}, {"name", "iPhone SE"}, {"state", "Booted"}});
    auto off = fake.addDevice(iOS18, {{"udid", "DDDD"}, {"name", "iPad"}, {"state", "Shutdown"}});
    fake.addApp(first, "1", "Beta.app", app("com.example.beta", "Beta"));
    fake.addApp(first, "2", "Alpha.app", app("com.example.alpha", "Alpha"));
    fake.addApp(first, "3", "Gone.app", app("com.example.gone", "Gone"));
    fake.addApp(second, "1", "Delta.app", app("com.example.delta", "Delta"));
    fake.addApp(unreadable, "1", "Eps.app", app("com.example.eps", "Eps"));
    fake.addApp(off, "1", "Off.app", app("com.example.off", "Off"));
    fake.state["failSpawn"] = {"CCCC"};
    fake.save();

    EXPECT_TRUE(running().empty()); // nothing loaded yet: no booted device
    load();

    ChildProcess beta, alpha, delta, eps;
    ChildProcess dead("true", true);
    fake.setRunning("AAAA", {{beta.pid, 0, job("com.example.beta")},
                             {alpha.pid, 0, job("com.example.alpha")},
                             {dead.pid, 0, job("com.example.gone")},
                             {"-", 0, job("com.example.notrunning")},
                             {alpha.pid, 0, job("com.example.notinstalled")}});
    fake.setRunning("BBBB", {{delta.pid, 0, job("com.example.delta")}});
    fake.setRunning("CCCC", {{eps.pid, 0, job("com.example.eps")}});

    auto apps = running();
    ASSERT_EQ(apps.size(), 3u);
    // Device order, then each device's app order (by name), whatever the job list's order.
    EXPECT_EQ(apps[0].app.name, "Alpha");
    EXPECT_EQ(apps[0].pid, alpha.pid);
    EXPECT_EQ(apps[0].deviceUDID, "AAAA");
    EXPECT_EQ(apps[0].deviceName, "iPhone 16");
    EXPECT_EQ(apps[1].app.name, "Beta");
    EXPECT_EQ(apps[2].app.name, "Delta");
    EXPECT_EQ(apps[2].deviceUDID, "BBBB");
    // The boot time has whole seconds, so the start time is within about one of the truth.
    EXPECT_NEAR(apps[0].launchDate, alpha.startedAt, 2.5);
    EXPECT_NEAR(apps[2].launchDate, delta.startedAt, 2.5);

    // Job lists were asked of booted devices only.
    std::vector<std::string> asked;
    for (const auto& call : fake.calls())
        if (call["args"][1] == "spawn")
            asked.push_back(call["args"][2]);
    EXPECT_EQ(asked, (std::vector<std::string>{"AAAA", "BBBB", "CCCC"}));
}

TEST_F(RunningAppsTest, RelaunchCarriesTheProbeAndReportsFailuresInSelectionOrder) {
    fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone 16"}, {"state", "Booted"}});
    fake.state["failLaunch"] = {"com.example.second", "com.example.third"};
    fake.save();

    auto outcome = relaunch({runningApp("AAAA", 11, "com.example.first"),
                             runningApp("AAAA", 12, "com.example.second"),
                             runningApp("AAAA", 13, "com.example.third"),
                             runningApp("AAAA", 14, "com.example.fourth")});
    auto calls = launchCalls();
    ASSERT_EQ(calls.size(), 4u); // every app is tried
    EXPECT_EQ(calls[0]["args"], Json({"simctl", "launch", "--terminate-running-process", "AAAA",
                                      "com.example.first"}));
    EXPECT_EQ(calls[0]["env"], Json({{"SIMCTL_CHILD_DYLD_INSERT_LIBRARIES", probe}}));
    EXPECT_EQ(calls[3]["args"][4], "com.example.fourth");

    ASSERT_EQ(outcome.size(), 2u);
    EXPECT_EQ(outcome[0].first.pid, 12);
    EXPECT_EQ(outcome[0].second.description(),
              "An error was encountered processing the command "
              "(domain=FBSOpenApplicationServiceErrorDomain, code=4):\n"
              "The request to open \"com.example.second\" failed.");
    EXPECT_EQ(outcome[1].first.pid, 13);

    // One process named twice keeps one entry, in its first place, with the later failure.
    fake.state["failLaunch"] = {"com.example.third"};
    fake.save();
    auto twice = runningApp("AAAA", 13, "com.example.third");
    outcome = relaunch({twice, runningApp("AAAA", 14, "com.example.first"),
                        runningApp("AAAA", 15, "-third"), twice});
    ASSERT_EQ(outcome.size(), 2u);
    EXPECT_EQ(outcome[0].first.pid, 13);
    EXPECT_EQ(outcome[1].second.description(),
              "\u201C-third\u201D is not a valid bundle identifier.");

    EXPECT_TRUE(relaunch({}).empty());
}

TEST_F(RunningAppsTest, WithoutTheProbeNothingIsLaunched) {
    fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone 16"}, {"state", "Booted"}});
    probePath.reset();
    auto outcome = relaunch({runningApp("AAAA", 11, "com.example.first"),
                             runningApp("AAAA", 12, "com.example.second")});
    ASSERT_EQ(outcome.size(), 2u);
    for (const auto& [app, error] : outcome)
        EXPECT_EQ(error.description(), "The request monitoring probe is missing from the app.");
    EXPECT_EQ(launch({{"com.example.first", "AAAA"}})->description(),
              "The request monitoring probe is missing from the app.");
    EXPECT_TRUE(launchCalls().empty());
    EXPECT_EQ(catalog->probeLibraryPath(), std::nullopt);
}

TEST_F(RunningAppsTest, LaunchReportsTheLastFailure) {
    fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone 16"}, {"state", "Booted"}});
    fake.state["failLaunch"] = {"com.example.broken"};
    fake.save();

    auto error = launch({{"com.example.broken", "AAAA"}, {"com.example.fine", "AAAA"}});
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("com.example.broken"), std::string::npos);
    error = launch({{"com.example.fine", "NOPE"}, {"com.example.fine", "AAAA"}});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Invalid device: NOPE");
    EXPECT_EQ(launch({{"com.example.fine", "--set"}})->description(),
              "\u201C--set\u201D is not a valid simulator UDID.");
    EXPECT_EQ(launch({}), std::nullopt);
    EXPECT_EQ(launch({{"com.example.fine", "AAAA"}}), std::nullopt);

    auto calls = launchCalls();
    ASSERT_EQ(calls.size(), 5u); // the refused UDID never reached the tool
    EXPECT_EQ(calls[4]["env"]["SIMCTL_CHILD_DYLD_INSERT_LIBRARIES"], probe);
}

TEST(RunningSimulatorApp, IdentityIsDeviceAndProcess) {
    RunningSimulatorApp a{{"com.a", "A", "/a", {}, {}}, "AAAA", "One", 7, 1};
    RunningSimulatorApp b{{"com.b", "B", "/b", {}, {}}, "AAAA", "Two", 7, 2};
    RunningSimulatorApp c = a;
    c.pid = 8;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<RunningSimulatorApp>{}(a), std::hash<RunningSimulatorApp>{}(b));
    EXPECT_NE(a, c);
}

} // namespace simulator_running_apps_tests
