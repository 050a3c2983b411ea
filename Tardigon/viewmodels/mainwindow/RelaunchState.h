#pragma once

// Whether the simulator apps of the selected rule need a relaunch, and what the relaunch banner
// says about it.

#include <string>
#include <variant>
#include <vector>

namespace tardigon {

struct RelaunchState {
    // These running apps were already running when the rule began to cover them.
    struct Needed {
        std::vector<std::string> apps;
        std::string reason; // follows " was already running when "
        bool operator==(const Needed&) const = default;
    };
    struct Relaunching {
        std::vector<std::string> apps;
        bool operator==(const Relaunching&) const = default;
    };
    struct Relaunched {
        std::vector<std::string> apps;
        bool operator==(const Relaunched&) const = default;
    };
    struct Failed {
        std::string app;
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Hidden {
        bool operator==(const Hidden&) const = default;
    };

    std::variant<Needed, Relaunching, Relaunched, Failed, Hidden> value = Hidden{};

    RelaunchState() = default;
    template <class Case>
    requires std::is_constructible_v<decltype(value), Case> RelaunchState(Case c)
        : value(std::move(c)) {}

    bool isHidden() const { return std::holds_alternative<Hidden>(value); }
    bool operator==(const RelaunchState&) const = default;
};

// "a", "a and b", "a, b and c": no comma before the " and ".
std::string joinedAppLabels(const std::vector<std::string>& labels);

// What the banner shows for a visible state.
struct RelaunchBannerTexts {
    enum class Tint { orange, secondary, green, red };
    std::string title;
    std::string message;
    std::string buttonTitle; // empty: the button keeps its title
    Tint tint = Tint::orange;
    std::string symbol;         // empty while relaunching: the spinner shows instead
    bool showsControls = false; // button, footnote and check box
};
RelaunchBannerTexts relaunchBannerTexts(const RelaunchState& state);

inline constexpr const char* relaunchFootnote =
    "A relaunch is only needed after adding a rule, turning it on, changing its app or "
    "simulator, or starting the proxy: a rule only sees connections opened after that. Preset "
    "changes apply right away. Relaunching also turns on request monitoring.";

} // namespace tardigon
