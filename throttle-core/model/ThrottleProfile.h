#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "model/Coding.h"
#include "model/NetworkConditions.h"

namespace tardigon {

enum class WaveForm { sine, square, sawtooth, triangle };

std::string_view rawValue(WaveForm form);
// Exactly one of the four raw values (case-sensitive); anything else is no form.
std::optional<WaveForm> waveForm(std::string_view rawValue);
inline constexpr std::array<WaveForm, 4> allWaveForms = {WaveForm::sine, WaveForm::square,
                                                         WaveForm::sawtooth, WaveForm::triangle};

Json toJSON(WaveForm form);
void fromJSON(const Json& j, WaveForm& form);

struct TimelineStep {
    double durationSeconds = 0; // zero or negative: a step of no length
    NetworkConditions conditions;
    bool ramps = false; // blend toward the next step's conditions over the step

    bool operator==(const TimelineStep&) const = default;
};

Json toJSON(const TimelineStep& step);
void fromJSON(const Json& j, TimelineStep& step);

// The same conditions at every moment.
struct ConstantShape {
    NetworkConditions conditions;
    bool operator==(const ConstantShape&) const = default;
};

// The steps one after another; with `loops` the sequence repeats.
struct TimelineShape {
    std::vector<TimelineStep> steps;
    bool loops = false;
    bool operator==(const TimelineShape&) const = default;
};

// A new pseudo-random point between worst and best every `stepSeconds`, reached smoothly.
struct RandomWalkShape {
    NetworkConditions worst;
    NetworkConditions best;
    double stepSeconds = 0;
    std::uint64_t seed = 0;
    bool operator==(const RandomWalkShape&) const = default;
};

// A periodic movement between worst and best, starting each period at worst.
struct WaveShape {
    NetworkConditions worst;
    NetworkConditions best;
    double periodSeconds = 0;
    WaveForm form = WaveForm::sine;
    bool operator==(const WaveShape&) const = default;
};

// JSON: {"constant":{"_0":…}}, {"timeline":{…}}, {"randomWalk":{…}} or {"wave":{…}}.
using ProfileShape = std::variant<ConstantShape, TimelineShape, RandomWalkShape, WaveShape>;

Json toJSON(const ProfileShape& shape);
void fromJSON(const Json& j, ProfileShape& shape);

// Which conditions a rule imposes at each moment after it takes effect. Holds no clock: the
// evaluation is a pure function of the elapsed seconds.
struct ThrottleProfile {
    ProfileShape shape;

    // Constant "3G" conditions (the third built-in preset).
    static const ThrottleProfile& defaultProfile();

    // Allocates nothing; a timeline takes at most two passes over its steps.
    NetworkConditions conditions(double elapsed) const;
    // The length of one pass of a timeline or wave; absent for shapes without a cycle.
    std::optional<double> cycleDuration() const;

    bool operator==(const ThrottleProfile&) const = default;
};

Json toJSON(const ThrottleProfile& profile);
void fromJSON(const Json& j, ThrottleProfile& profile);

// A profile readied for evaluation many times over: a timeline's step ends are added up once, so
// that finding the current step is a binary search instead of two passes over the steps. Gives
// exactly what the profile's own `conditions` gives.
class PreparedProfile {
public:
    PreparedProfile() : PreparedProfile(ThrottleProfile::defaultProfile()) {}
    explicit PreparedProfile(ThrottleProfile profile);

    const ThrottleProfile& profile() const { return profile_; }
    // Allocates nothing.
    NetworkConditions conditions(double elapsed) const;

private:
    ThrottleProfile profile_;
    std::vector<double> stepEnds_; // for a timeline: where each step ends, summed in step order
};

// The fraction in [0, 1) that a random walk's step number `step` takes under `seed`.
double randomWalkValue(std::uint64_t step, std::uint64_t seed);

} // namespace tardigon
