#include "core/simulator/SimulatorCatalog.h"

#include <gtest/gtest.h>

#include "FakeSimulator.h"
#include "core/simulator/InfoPlist.h"
#include "core/simulator/LocalizedStandardCompare.h"
#include "core/simulator/ProcessStartTime.h"
#include "platform/ProcessRunner.h"

#include <unicode/locid.h>

#include <csignal>
#include <future>
#include <thread>

using namespace tardigon;
using namespace tardigon::testing;

namespace {
const std::string iOS17 = "com.apple.CoreSimulator.SimRuntime.iOS-17-5";
const std::string iOS18 = "com.apple.CoreSimulator.SimRuntime.iOS-18-1";

std::vector<std::string> names(const std::vector<SimulatorDevice>& devices) {
    std::vector<std::string> names;
    for (const auto& device : devices)
        names.push_back(device.name);
    return names;
}
std::vector<std::string> names(const std::vector<SimulatorApp>& apps) {
    std::vector<std::string> names;
    for (const auto& app : apps)
        names.push_back(app.name);
    return names;
}

std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

struct CatalogTest : ::testing::Test {
    FakeSimulator fake;
    TestMainQueue mainQueue;

    std::shared_ptr<SimulatorCatalog>
    makeCatalog(const std::function<void(SimulatorCatalog::Services&)>& adjust = nullptr) {
        auto services = fake.services(mainQueue);
        if (adjust)
            adjust(services);
        return SimulatorCatalog::create(std::move(services));
    }
    void refreshAndWait(SimulatorCatalog& catalog) {
        bool done = false;
        catalog.refresh([&] { done = true; });
        ASSERT_TRUE(mainQueue.runUntil([&] { return done; }));
    }
};
} // namespace

TEST(SimulatorCatalogParsing, RuntimeDisplayNames) {
    struct Case {
        const char* identifier;
        const char* name;
    } cases[] = {
        {"com.apple.CoreSimulator.SimRuntime.iOS-17-2", "iOS 17.2"},
        {"com.apple.CoreSimulator.SimRuntime.watchOS-10-0", "watchOS 10.0"},
        {"com.apple.CoreSimulator.SimRuntime.xrOS-1-0-1", "xrOS 1.0.1"},
        {"com.apple.CoreSimulator.SimRuntime.Future", "Future"},
        {"iOS-18", "iOS 18"},
        {"nodots", "nodots"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimulatorCatalog::runtimeName(c.identifier), c.name);
}

TEST(SimulatorCatalogParsing, LaunchctlJobList) {
    struct Case {
        const char* output;
        std::unordered_map<std::string, std::int32_t> running;
    } cases[] = {
        {"PID\tStatus\tLabel\n4321\t0\tUIKitApplication:com.example.demo[1a2b][rb-legacy]\n",
         {{"com.example.demo", 4321}}},
        {"-\t0\tUIKitApplication:com.example.demo[1a2b]\n", {}},
        // Empty pieces do not count; a line without its status is two pieces.
        {"77\t\t0\tUIKitApplication:com.example.a\n", {{"com.example.a", 77}}},
        {"78\tUIKitApplication:com.example.b\n", {}},
        {"79\t0\tUIKitApplication:com.example.c\textra\n", {}},
        // The marker may stand anywhere in the label, and is case-sensitive.
        {"80\t0\tcom.apple.UIKitApplication:com.example.d\n", {{"com.example.d", 80}}},
        {"81\t0\tuikitapplication:com.example.e\n", {}},
        {"82\t0\tcom.apple.mobilesafari\n", {}},
        // Process ids: a sign is allowed, anything else or out of range is not.
        {"+83\t0\tUIKitApplication:f\n-84\t0\tUIKitApplication:g\n", {{"f", 83}, {"g", -84}}},
        {"2147483648\t0\tUIKitApplication:h\n12a\t0\tUIKitApplication:i\n", {}},
        {"2147483647\t0\tUIKitApplication:j\n", {{"j", 2147483647}}},
        // Leading zeros are still digits within range.
        {"000000000000085\t0\tUIKitApplication:m\n-0002147483648\t0\tUIKitApplication:n\n",
         {{"m", 85}, {"n", -2147483647 - 1}}},
        {"0002147483648\t0\tUIKitApplication:o\n+\t0\tUIKitApplication:p\n", {}},
        // A later line replaces an earlier one; blank lines and CRs in labels are left alone.
        {"1\t0\tUIKitApplication:k[x]\n\n\n2\t0\tUIKitApplication:k[y]\n", {{"k", 2}}},
        {"5\t0\tUIKitApplication:l\xff[1]\n", {{"l\xEF\xBF\xBD", 5}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimulatorCatalog::parseLaunchctlList(c.output), c.running) << c.output;
}

TEST(SimulatorCatalogParsing, ProcessStartTimeFromProcStat) {
    EXPECT_EQ(startTicksFromProcStat("42 (a) b) (c) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 "
                                     "1 0 123456 1000 100 18446744073709551615\n"),
              123456u);
    EXPECT_EQ(startTicksFromProcStat("42 (short) S 1 2"), std::nullopt);
    EXPECT_EQ(bootTimeFromProcStat("cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"),
              1765000000);
    EXPECT_EQ(bootTimeFromProcStat("cpu 1\n"), std::nullopt);
}

TEST(SimulatorCatalogSorting, NamesIgnoreCaseWhateverTheProcessLocale) {
    icu::Locale saved = icu::Locale::getDefault();
    for (const char* locale : {"en_US_POSIX", "de_DE", "sv_SE", "ja_JP", "root"}) {
        SCOPED_TRACE(locale);
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        ASSERT_TRUE(U_SUCCESS(status));
        LocalizedStandardCompare less;
        EXPECT_TRUE(less("ipad 2", "iPad 10"));
        EXPECT_TRUE(less("alpha 10", "Zeta"));
        EXPECT_TRUE(less("iPhone 9", "iphone 16"));
        EXPECT_EQ(less.compare("Shop", "shop"), 0);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved, status);
}

TEST(SimulatorCatalogSorting, DevicesAndAppsInCatalogOrder) {
    EXPECT_GT(SimulatorCatalog::compareNumerically("iOS 17.10", "iOS 17.2"), 0);
    EXPECT_GT(SimulatorCatalog::compareNumerically("iOS 18.1", "iOS 17.5"), 0);
    EXPECT_GT(SimulatorCatalog::compareNumerically("iOS 17.5", "iOS 9.3"), 0);
    EXPECT_GT(SimulatorCatalog::compareNumerically("watchOS 10.0", "iOS 18.1"), 0);
    EXPECT_GT(SimulatorCatalog::compareNumerically("iOS", "IOS"), 0); // case-sensitive
    EXPECT_EQ(SimulatorCatalog::compareNumerically("iOS 007", "iOS 7"), 0);

    std::vector<SimulatorDevice> devices = {
        {"1", "iPhone 16", "iOS 17.5", false, {}}, {"2", "iPhone 9", "iOS 17.5", false, {}},
        {"3", "iPad", "iOS 18.1", false, {}},      {"4", "Old", "iOS 17.5", true, {}},
        {"5", "New", "iOS 18.1", true, {}},        {"6", "Watch", "watchOS 10.0", false, {}},
        {"7", "ipad", "iOS 18.1", false, {}},
    };
    SimulatorCatalog::sortDevices(devices);
    // Booted first, newer runtimes first, then names with digit runs by value; "iPad" and
    // "ipad" differ only in case, so they keep their order.
    EXPECT_EQ(names(devices), (std::vector<std::string>{"New", "Old", "Watch", "iPad", "ipad",
                                                        "iPhone 9", "iPhone 16"}));

    std::vector<SimulatorApp> apps = {{"a", "zeta", "", {}, {}},
                                      {"b", "App 10", "", {}, {}},
                                      {"c", "App 2", "", {}, {}},
                                      {"d", "Ärger", "", {}, {}},
                                      {"e", "Beta", "", {}, {}}};
    SimulatorCatalog::sortApps(apps);
    EXPECT_EQ(names(apps), (std::vector<std::string>{"App 2", "App 10", "Ärger", "Beta", "zeta"}));
}

TEST(SimulatorCatalogPlist, InfoPlistLimitsAndForms) {
    TempDir dir;
    Json info = {{"CFBundleIdentifier", "com.example.x"},
                 {"CFBundleIcons", {{"CFBundlePrimaryIcon", {{"CFBundleIconFiles", {"Icon60"}}}}}},
                 {"Count", 3},
                 {"Flag", true}};
    for (bool binary : {false, true}) {
        writePlist(dir.path / "Info.plist", info, binary);
        EXPECT_EQ(readInfoPlist(dir.path.string()), info) << binary;
    }
    // Not a dictionary at the top, not a property list, or too large: none.
    writePlist(dir.path / "Info.plist", Json::array({"a"}), false);
    EXPECT_EQ(readInfoPlist(dir.path.string()), std::nullopt);
    std::ofstream(dir.path / "Info.plist") << "not a plist";
    EXPECT_EQ(readInfoPlist(dir.path.string()), std::nullopt);
    writePlist(dir.path / "Info.plist", {{"Padding", std::string(2 << 20, 'x')}}, true);
    EXPECT_EQ(readInfoPlist(dir.path.string()), std::nullopt);
    EXPECT_NE(readInfoPlist(dir.path.string(), 4 << 20), std::nullopt);
    EXPECT_EQ(readInfoPlist((dir.path / "missing").string()), std::nullopt);
}

TEST_F(CatalogTest, LoadsDevicesWithTheirAppsFromTheTool) {
    double built = 1'700'000'000;
    auto phone =
        fake.addDevice(iOS18, {{"udid", "aaaa-1111"}, {"name", "iPhone 16"}, {"state", "Booted"}});
    fake.addDevice(
        iOS18,
        {{"udid", "BBBB-2222"}, {"name", "Gone"}, {"state", "Shutdown"}, {"isAvailable", false}});
    fake.addDevice(iOS17, {{"udid", "CCCC-3333"}, {"name", "Lower"}, {"state", "booted"}});
    Json noData = {{"udid", "DDDD-4444"}, {"name", "No data"}, {"state", "Shutdown"}};
    fake.state["devices"][iOS17].push_back(noData);
    fake.save();

    auto demo =
        fake.addApp(phone, "C1", "Demo.app",
                    {{"CFBundleIdentifier", "com.example.demo"}, {"CFBundleExecutable", "Demo"}});
    std::ofstream(demo / "Demo");
    setModificationTime(demo / "Demo", built);
    fake.addApp(phone, "C2", "Shop.app",
                {{"CFBundleIdentifier", "com.example.shop"},
                 {"CFBundleName", "Shop Name"},
                 {"CFBundleDisplayName", "Shop"},
                 {"CFBundleExecutable", "../../../../../../../etc/passwd"}},
                true);
    fake.addApp(phone, "C3", "Named.app",
                {{"CFBundleIdentifier", "com.example.named"},
                 {"CFBundleName", "Alpha"},
                 {"CFBundleExecutable", "Missing"}});
    fake.addApp(phone, "C4", "UPPER.APP", {{"CFBundleIdentifier", "com.example.upper"}});
    fake.addApp(phone, "C5", "NoId.app", {{"CFBundleName", "No identifier"}});
    fake.addApp(phone, "C5", "NumberId.app", {{"CFBundleIdentifier", 5}});
    fs::create_directories(phone / "Containers/Bundle/Application/C6/Broken.app");
    std::ofstream(phone / "Containers/Bundle/Application/stray-file");

    auto catalog = makeCatalog([](SimulatorCatalog::Services& services) {
        services.readSigningIdentifier = [](const std::string& path) -> std::optional<std::string> {
            if (path.ends_with("Demo.app"))
                return "TEAM.com.example.demo";
            return std::nullopt;
        };
    });
    auto devices = catalog->loadDevices();
    ASSERT_EQ(names(devices), (std::vector<std::string>{"iPhone 16", "Lower", "No data"}));
    EXPECT_EQ(devices[0].udid, "AAAA-1111");
    EXPECT_TRUE(devices[0].isBooted);
    EXPECT_EQ(devices[0].runtime, "iOS 18.1");
    EXPECT_FALSE(devices[1].isBooted); // "booted" in lower case is not booted
    EXPECT_TRUE(devices[1].apps.empty());
    EXPECT_TRUE(devices[2].apps.empty());

    const auto& apps = devices[0].apps;
    ASSERT_EQ(names(apps), (std::vector<std::string>{"Alpha", "Demo", "Shop"}));
    EXPECT_EQ(apps[0].builtAt, std::nullopt); // executable missing
    EXPECT_EQ(apps[1].bundleIdentifier, "com.example.demo");
    EXPECT_EQ(apps[1].bundleURL, demo.string());
    EXPECT_EQ(apps[1].builtAt, built);
    EXPECT_EQ(apps[1].signingIdentifier, "TEAM.com.example.demo");
    EXPECT_EQ(apps[2].builtAt, std::nullopt); // an executable name that leaves the bundle
    EXPECT_EQ(apps[2].signingIdentifier, std::nullopt);

    auto call = fake.calls().at(0);
    EXPECT_EQ(call["args"], Json({"simctl", "list", "devices", "available", "--json"}));
}

TEST_F(CatalogTest, EveryRunnerAndLoadErrorHasItsText) {
    auto catalog = makeCatalog();
    fake.setBehaviour("launch", {{"mode", "fail"}, {"stderr", " \n\t"}});
    EXPECT_EQ(errorOf([&] { catalog->simctl({"launch"}); }), "simctl launch failed.");
    fake.setBehaviour("launch", {{"mode", "fail"}, {"stderr", "\n  Invalid device: X \n"}});
    EXPECT_EQ(errorOf([&] { catalog->simctl({"launch"}); }), "Invalid device: X");

    // The device list turns every failure of the tool into one text...
    fake.setBehaviour("list", {{"mode", "fail"}, {"stderr", "xcode-select: error"}});
    EXPECT_EQ(errorOf([&] { catalog->loadDevices(); }), SimulatorCatalog::simctlUnavailableText);
    // ...while output that is not the device list is the decoder's error.
    fake.setBehaviour("list", {{"mode", "junk"}});
    EXPECT_EQ(errorOf([&] { catalog->loadDevices(); }), "The given data was not valid JSON.");

    // A tool that exists but cannot run is the device list's usual text; a start error of any
    // other command is the system's text.
    fs::remove(fake.xcrun());
    std::ofstream(fake.xcrun()) << "not a program";
    EXPECT_EQ(errorOf([&] { catalog->loadDevices(); }), SimulatorCatalog::simctlUnavailableText);
    EXPECT_EQ(errorOf([&] { catalog->simctl({"launch"}); }), "Permission denied");
}

TEST_F(CatalogTest, DeviceListDecodingNeedsItsMembers) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({})", "No value associated with key \"devices\"."},
        {R"({"devices":{"r":[{"udid":"A","name":"n"}]}})",
         "No value associated with key \"state\"."},
        {R"({"devices":{"r":[{"udid":"A","name":"n","state":1}]}})", nullptr},
        {R"({"devices":{"r":[{"udid":"A","name":"n","state":"Booted","isAvailable":"yes"}]}})",
         nullptr},
        {R"({"devices":[]})", nullptr},
    };
    for (const auto& c : cases) {
        std::string error = errorOf([&] { SimulatorCatalog::DeviceList::decode(c.json); });
        if (c.error)
            EXPECT_EQ(error, c.error) << c.json;
        else
            EXPECT_NE(error, "(no error)") << c.json;
    }
    auto list = SimulatorCatalog::DeviceList::decode(
        R"({"devices":{"r2":[],"r1":[{"udid":"A","name":"n","state":"S","dataPath":null,"extra":1}]}})");
    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_EQ(list.devices[0].first, "r2"); // runtimes in the order met
    EXPECT_EQ(list.devices[1].second.at(0).dataPath, std::nullopt);
}

TEST_F(CatalogTest, RefreshesAreJoinedAndChangesAnnounced) {
    auto phone = fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone"}, {"state", "Booted"}});
    int changes = 0, posts = 0;
    auto catalog = makeCatalog([&](SimulatorCatalog::Services& services) {
        services.postDidChange = [&](const SimulatorCatalog&) { ++posts; };
    });
    catalog->setOnChange([&] { ++changes; });
    EXPECT_FALSE(catalog->hasLoaded());

    std::vector<int> order;
    catalog->refresh([&] { order.push_back(1); });
    catalog->refresh([&] { order.push_back(2); });
    catalog->refresh();
    ASSERT_TRUE(mainQueue.runUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(catalog->hasLoaded());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(posts, 1);

    // Unchanged: nothing announced, completions still run. Two loads ran in all.
    refreshAndWait(*catalog);
    EXPECT_EQ(changes, 1);
    // Work on the catalog queue runs in order: once a scan submitted now is done, every load
    // submitted before it is too.
    bool scanned = false;
    catalog->runningApps([&](auto) { scanned = true; });
    ASSERT_TRUE(mainQueue.runUntil([&] { return scanned; }));
    EXPECT_EQ(fake.callsOf("list"), 2u);

    // A rebuilt app is a change; so is a failure, once; a success after it again.
    auto app = fake.addApp(phone, "C1", "A.app",
                           {{"CFBundleIdentifier", "a"}, {"CFBundleExecutable", "A"}});
    std::ofstream(app / "A");
    setModificationTime(app / "A", 1000);
    refreshAndWait(*catalog);
    EXPECT_EQ(changes, 2);
    setModificationTime(app / "A", 2000);
    refreshAndWait(*catalog);
    EXPECT_EQ(changes, 3);
    ASSERT_EQ(catalog->devices().size(), 1u);

    fake.setBehaviour("list", {{"mode", "fail"}});
    refreshAndWait(*catalog);
    EXPECT_TRUE(catalog->devices().empty());
    EXPECT_EQ(catalog->errorMessage(), SimulatorCatalog::simctlUnavailableText);
    EXPECT_EQ(changes, 4);
    refreshAndWait(*catalog);
    EXPECT_EQ(changes, 4);
    fake.setBehaviour("list", {{"mode", "ok"}});
    refreshAndWait(*catalog);
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(posts, 5);
    EXPECT_EQ(catalog->errorMessage(), std::nullopt);

    // A completion that refreshes starts a new load, whose completion runs after it.
    std::size_t before = fake.callsOf("list");
    bool second = false;
    catalog->refresh([&] { catalog->refresh([&] { second = true; }); });
    ASSERT_TRUE(mainQueue.runUntil([&] { return second; }));
    EXPECT_EQ(fake.callsOf("list"), before + 2);
}

TEST_F(CatalogTest, FirstOutcomeIsAChangeEvenWhenEmptyOrFailed) {
    for (bool fails : {false, true}) {
        if (fails)
            fake.setBehaviour("list", {{"mode", "fail"}});
        int changes = 0;
        auto catalog = makeCatalog();
        catalog->setOnChange([&] { ++changes; });
        refreshAndWait(*catalog);
        EXPECT_EQ(changes, 1) << fails;
        EXPECT_TRUE(catalog->hasLoaded());
    }
}

TEST_F(CatalogTest, AHangingToolTimesOutAndTheCatalogRecovers) {
    fake.setBehaviour("list", {{"mode", "hang"}});
    fake.setBehaviour("spawn", {{"mode", "hang"}});
    // The tool is switched by the test: first the hanging fake, then a quick stand-in.
    auto tool = std::make_shared<std::string>(fake.xcrun().string());
    auto catalog = makeCatalog([&](SimulatorCatalog::Services& services) {
        services.timeLimits.list = std::chrono::milliseconds(500);
        services.timeLimits.spawn = std::chrono::milliseconds(500);
        services.locateTool = [tool]() -> std::optional<std::string> { return *tool; };
    });
    auto started = std::chrono::steady_clock::now();
    refreshAndWait(*catalog);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(catalog->hasLoaded());
    EXPECT_EQ(catalog->errorMessage(),
              "simctl list didn't finish within 0.5 seconds and was stopped.");
    EXPECT_EQ(errorOf([&] { catalog->runningBundleIdentifiers("AAAA"); }),
              "simctl spawn didn't finish within 0.5 seconds and was stopped.");

    fs::path quick = fake.root() / "quick-xcrun";
    std::ofstream(quick) << "#!/bin/sh\necho '{\"devices\":{\"r\":[{\"udid\":\"a\",\"name\":\"n\","
                            "\"state\":\"Booted\"}]}}'\n";
    fs::permissions(quick, fs::perms::owner_all);
    *tool = quick.string();
    refreshAndWait(*catalog);
    EXPECT_EQ(catalog->errorMessage(), std::nullopt);
    EXPECT_EQ(catalog->devices().size(), 1u);
}

// Other queues (the local servers') share the threads of the shared pool; a tool that hangs
// must hold up none of them, or the application stops answering, starting and quitting.
TEST_F(CatalogTest, AHangingToolHoldsUpNoQueueOfTheSharedPool) {
    fake.setBehaviour("list", {{"mode", "hang"}});
    auto catalog = makeCatalog([&](SimulatorCatalog::Services& services) {
        services.timeLimits.list = std::chrono::seconds(120);
    });
    bool done = false;
    catalog->refresh([&] { done = true; });
    for (int i = 0; i < 400 && fake.calls().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(fake.calls().empty()) << "the tool was started";

    // New queues are placed on the shared pool's threads in turn, so these cover every thread.
    std::vector<std::future<void>> answers;
    for (std::size_t i = 0; i < 2 * ThreadPool::shared().threadCount(); ++i) {
        auto answered = std::make_shared<std::promise<void>>();
        answers.push_back(answered->get_future());
        SerialQueue("another").async([answered] { answered->set_value(); });
    }
    for (auto& answer : answers)
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The hanging tool is ended here rather than by its time limit.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string line;
        try {
            std::ifstream cmdline(entry.path() / "cmdline");
            line.assign(std::istreambuf_iterator<char>(cmdline), {});
        } catch (const std::ios_base::failure&) {
            continue; // the process ended while it was read (ESRCH)
        }
        if (line.find(fake.root().string()) != std::string::npos)
            ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
    ASSERT_TRUE(mainQueue.runUntil([&] { return done; }));
}

TEST_F(CatalogTest, WithoutXcrunTheCatalogIsEmptyAndSaysWhy) {
    TempDir emptyPath;
    std::string searchPath = emptyPath.path.string();
    auto catalog = makeCatalog([&](SimulatorCatalog::Services& services) {
        services.locateTool = [searchPath] {
            return ProcessRunner::findExecutable("xcrun", searchPath);
        };
    });
    refreshAndWait(*catalog);
    EXPECT_TRUE(catalog->hasLoaded());
    EXPECT_TRUE(catalog->devices().empty());
    EXPECT_TRUE(catalog->bootedDevices().empty());
    EXPECT_EQ(catalog->errorMessage(), SimulatorCatalog::toolMissingText);

    // The same lookup finds the tool once it is on the path.
    searchPath = fake.bin().string();
    fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "iPhone"}, {"state", "Booted"}});
    auto found = makeCatalog([&](SimulatorCatalog::Services& services) {
        services.locateTool = [searchPath] {
            return ProcessRunner::findExecutable("xcrun", searchPath);
        };
    });
    refreshAndWait(*found);
    EXPECT_EQ(found->devices().size(), 1u);
}

TEST_F(CatalogTest, LookupsAndDerivedLists) {
    double now = 1'800'000'000;
    auto booted =
        fake.addDevice(iOS18, {{"udid", "AAAA"}, {"name", "Booted"}, {"state", "Booted"}});
    auto off = fake.addDevice(iOS17, {{"udid", "BBBB"}, {"name", "Off"}, {"state", "Shutdown"}});
    struct Build {
        fs::path data;
        const char* name;
        std::optional<double> age;
    } builds[] = {{booted, "A1", 10},      {booted, "A2", 20},      {booted, "A3", 30},
                  {booted, "A4", 40},      {booted, "A5", 50},      {booted, "A6", 60},
                  {booted, "Old", 604800}, {booted, "Undated", {}}, {off, "OffApp", 1}};
    for (const auto& build : builds) {
        std::string name = build.name;
        Json info = {{"CFBundleIdentifier", "com.example." + name}, {"CFBundleName", name}};
        if (build.age)
            info["CFBundleExecutable"] = name;
        auto bundle = fake.addApp(build.data, name, name + ".app", info);
        if (build.age) {
            std::ofstream(bundle / name);
            setModificationTime(bundle / name, now - *build.age);
        }
    }
    // Same signing identifier on two devices: the later device in catalog order wins.
    auto catalog = makeCatalog([&](SimulatorCatalog::Services& services) {
        services.now = [now] { return now; };
        services.readSigningIdentifier = [](const std::string& path) -> std::optional<std::string> {
            if (path.ends_with("A1.app") || path.ends_with("OffApp.app"))
                return "SHARED";
            if (path.ends_with("A2.app"))
                return "com.example.A2";
            return std::nullopt;
        };
    });
    EXPECT_EQ(catalog->device("aaaa"), std::nullopt); // nothing before the first load
    refreshAndWait(*catalog);

    ASSERT_TRUE(catalog->device("aaaa"));
    EXPECT_EQ(catalog->device("aaaa")->name, "Booted");
    EXPECT_EQ(catalog->device("CCCC"), std::nullopt);
    EXPECT_EQ(names(catalog->bootedDevices()), (std::vector<std::string>{"Booted"}));

    std::vector<std::string> recent;
    for (const auto& build : catalog->recentBuilds(4))
        recent.push_back(build.app.name);
    EXPECT_EQ(recent, (std::vector<std::string>{"A1", "A2", "A3", "A4"}));
    EXPECT_EQ(catalog->recentBuilds(100).size(), 6u); // not Old, Undated or OffApp
    EXPECT_TRUE(catalog->recentBuilds(0).empty());

    EXPECT_EQ(catalog->bundleIdentifiersBySigningIdentifier(),
              (std::map<std::string, std::string>{{"SHARED", "com.example.OffApp"}}));
}
