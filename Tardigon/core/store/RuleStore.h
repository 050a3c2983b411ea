#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/ThrottleConfiguration.h"
#include "platform/Defaults.h"

namespace tardigon {

// When and why a rule last began to cover an app.
struct CoverageChange {
    enum class Reason { added, enabled, retargeted };

    double date = 0; // seconds since 00:00:00 UTC on 1 January 2001
    Reason reason = Reason::added;

    bool operator==(const CoverageChange&) const = default;
};

std::string_view rawValue(CoverageChange::Reason reason);
std::optional<CoverageChange::Reason> coverageChangeReason(std::string_view rawValue);

// The coverage map as stored: a flat array alternating rule id (upper-case UUID text) and
// {"date":…,"reason":…}. Decoding fails on any malformed element or unknown reason.
Json encodeCoverageChanges(const std::map<UUID, CoverageChange>& changes);
std::map<UUID, CoverageChange> decodeCoverageChanges(const Json& json);

// The user's rules, the application's single source of them, and for each rule the last time it
// began to cover an app. Every change queues the rules and the coverage map for writing together,
// calls `onChange` and posts "RuleStoreDidChange"; the disk is written off the main thread. A
// write that fails is taken back: the store reloads what the file holds and says so. Main thread
// only.
class RuleStore {
public:
    static constexpr std::string_view configurationKey = "ProxyConfiguration";
    static constexpr std::string_view coverageChangesKey = "RuleCoverageChanges";
    static constexpr std::string_view migratedKey = "MigratedFromPreviousName";
    static constexpr std::string_view previousDomain = "com.orvendal.ZeroRipple";
    static constexpr std::string_view didChangeNotification = "RuleStoreDidChange";

    // Seconds since the reference date of 1 January 2001.
    using Clock = std::function<double()>;
    static double now();

    // Copies the previous name's preferences once per process when `defaults` is the standard
    // domain, loads the rules and the coverage map, and repairs the loaded rules (bundle paths,
    // rules for a simulator host app). Writes nothing.
    explicit RuleStore(std::shared_ptr<Defaults> defaults, Clock clock = now);

    const std::shared_ptr<Defaults>& defaults() const { return defaults_; }
    const ThrottleConfiguration& configuration() const { return configuration_; }
    const std::map<UUID, CoverageChange>& coverageChanges() const { return coverageChanges_; }

    // Called by every save, after writing and before the notification.
    std::function<void()> onChange;

    // The first rule with the id; null when none.
    const AppRule* rule(const UUID& id) const;
    // The first rule for the same app in the same scope: both without a scope, or both with one
    // and equal device UDIDs (the device name is not compared).
    const AppRule* rule(std::string_view appIdentifier,
                        const std::optional<SimulatorScope>& simulator) const;

    // Runs on the main queue once a change is on disk (none) or could not be saved (why). It
    // runs also when a change needed no write.
    using Saved = std::function<void(const std::optional<std::string>& error)>;

    void add(AppRule rule, Saved saved = {});
    // Replaces the first rule with the same id; does nothing when none has it or it is equal.
    void update(const AppRule& rule, Saved saved = {});
    // Removes every rule with the id; saves, calls back and notifies also when none had it.
    void remove(const UUID& id, Saved saved = {});

    // Why the last save could not store the rules or the coverage map, or none.
    const std::optional<std::string>& saveError() const { return saveError_; }

    // Loads the rules and the coverage map again from the user defaults (after another process
    // changed them, or a write failed); calls back and notifies when they differ.
    void reload();

    // The desktop file of a Mac rule's app; none for simulator rules, the all-apps rule, an
    // identifier that cannot name a file, and apps that are not installed.
    static std::optional<std::string> bundlePath(const AppRule& rule);

    // Copies the keys of the previous name's domain that the standard domain lacks, once: the
    // flag is set before copying and the copy is never tried again.
    static void migratePreviousPreferences();

private:
    void load();
    void save(Saved saved);

    std::shared_ptr<Defaults> defaults_;
    Clock clock_;
    ThrottleConfiguration configuration_;
    std::map<UUID, CoverageChange> coverageChanges_;
    std::optional<std::string> saveError_;
    std::shared_ptr<RuleStore*> self_ = std::make_shared<RuleStore*>(this);
};

} // namespace tardigon
