#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/AppRule.h"
#include "model/ThrottleProfile.h"

namespace tardigon {

class Bundle;
class Defaults;

// Receives the usage events once reporting runs: the analytics client, or a recorder in tests.
class AnalyticsSink {
public:
    using Properties = std::map<std::string, std::string>;
    virtual ~AnalyticsSink() = default;
    virtual void capture(const std::string& event, const Properties& properties) = 0;
};

// The one front through which the application reports usage: named events ("Rule.added") with a
// few coarse text labels, never host names, endpoint patterns or the identifiers of the user's
// own simulator apps. Off unless started with a token; events sent while off are dropped.
class Analytics {
public:
    using Properties = AnalyticsSink::Properties;

    static constexpr std::string_view shareUsageStatisticsKey = "ShareUsageStatistics";
    // Entries of the information file.
    static constexpr std::string_view tokenInfoKey = "AnalyticsToken";
    static constexpr std::string_view hostInfoKey = "AnalyticsHost";

    // False only when the user default "ShareUsageStatistics" is the boolean false.
    static bool isEnabled();
    static bool isEnabled(const Defaults& defaults);
    static bool isStarted();

    // Sets the client up once, when reporting is enabled and the information file holds a
    // token; from the standard user defaults and the main bundle.
    static void start();
    static void start(const Defaults& defaults, const Bundle& bundle);
    // Starts reporting into the given sink (tests record what the application reports).
    static void startWith(std::shared_ptr<AnalyticsSink> sink);
    // Back to not started, for tests.
    static void reset();

    static void capture(std::string_view event, const Properties& properties = {});

    // "changing" for a shape that moves, the built-in preset's name for equal constant
    // conditions, else "custom".
    static std::string presetLabel(const ThrottleProfile& profile);
    // "all apps", a Mac app's identifier, a simulator app's identifier only when it is Apple's
    // own ("com.apple." in any letter case), else "own app".
    static std::string targetLabel(const AppRule& rule);
    // "mcp", "cli" or "xctest" (any letter case), else "http".
    static std::string clientLabel(std::optional<std::string_view> client);
};

} // namespace tardigon
