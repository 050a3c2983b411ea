#include <gtest/gtest.h>

#include "model/FlowSource.h"

using namespace tardigon;

namespace {
const std::optional<SimulatorProcess> notSimulator;
const SimulatorProcess noDevice{};
SimulatorProcess device(const char* udid) {
    return SimulatorProcess{udid, std::nullopt};
}
} // namespace

TEST(SimulatorProcess, DeviceFromExecutablePath) {
    struct Case {
        const char* path;
        std::optional<SimulatorProcess> expected;
    } cases[] = {
        {"/Users/dev/Library/Developer/CoreSimulator/Devices/ab12-cd34/data/Containers/Bundle/"
         "Application/0F/Example.app/Example",
         device("AB12-CD34")},
        {"/Users/dev/Library/Developer/CoreSimulator/Devices/", noDevice},
        {"/Users/dev/Library/Developer/CoreSimulator/Devices/abc", device("ABC")},
        {"/Users/dev/Library/Developer/XCTestDevices/e5f6/data/App.app/App", device("E5F6")},
        {"/Users/dev/Library/Developer/XCTestDevices//data/App.app/App", noDevice},
        // The first marker wins wherever the second one stands.
        {"/x/XCTestDevices/first/CoreSimulator/Devices/second/App", device("SECOND")},
        {"/Library/Developer/CoreSimulator/Volumes/iOS.simruntime/Contents/usr/libexec/x",
         noDevice},
        {"/Users/dev/Library/Developer/coresimulator/devices/ab12/App", notSimulator},
        {"/Applications/Example.app/Contents/MacOS/Example", notSimulator},
        {"", notSimulator},
        {"CoreSimulator/Devices/ab12/App", notSimulator}, // the marker has a leading slash
    };
    for (const auto& c : cases)
        EXPECT_EQ(SimulatorProcess::fromExecutablePath(c.path), c.expected) << c.path;
}

TEST(FlowSource, FromExecutablePath) {
    auto simulatorApp = FlowSource::fromExecutablePath(
        "com.example.app", "/u/Library/Developer/CoreSimulator/Devices/d1/data/App",
        "API.Example.com");
    EXPECT_EQ(simulatorApp, (FlowSource{"com.example.app", device("D1"), "API.Example.com",
                                        "/u/Library/Developer/CoreSimulator/Devices/d1/data/App"}));

    auto macApp = FlowSource::fromExecutablePath("com.example.mac", "/Applications/A.app/A", {});
    EXPECT_EQ(macApp,
              (FlowSource{"com.example.mac", std::nullopt, std::nullopt, "/Applications/A.app/A"}));

    auto unknownPath = FlowSource::fromExecutablePath("curl", std::nullopt, "example.com");
    EXPECT_EQ(unknownPath, (FlowSource{"curl", std::nullopt, "example.com", std::nullopt}));

    // A simulator process on no named device is not the same as no simulator process.
    EXPECT_NE((FlowSource{"a", noDevice}), (FlowSource{"a", std::nullopt}));
    EXPECT_NE((FlowSource{"a", device("D1")}), (FlowSource{"a", SimulatorProcess{"D1", "b"}}));
}
