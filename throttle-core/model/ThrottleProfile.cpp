#include "model/ThrottleProfile.h"

#include <algorithm>
#include <cmath>

#include "model/Numbers.h"

namespace tardigon {

std::string_view rawValue(WaveForm form) {
    switch (form) {
    case WaveForm::sine:
        return "sine";
    case WaveForm::square:
        return "square";
    case WaveForm::sawtooth:
        return "sawtooth";
    case WaveForm::triangle:
        return "triangle";
    }
    return "sine";
}

std::optional<WaveForm> waveForm(std::string_view text) {
    for (WaveForm form : allWaveForms)
        if (rawValue(form) == text)
            return form;
    return std::nullopt;
}

Json toJSON(WaveForm form) {
    return Json(std::string(rawValue(form)));
}

void fromJSON(const Json& j, WaveForm& form) {
    std::string text = decodeString(j);
    auto value = waveForm(text);
    if (!value)
        throwDataCorrupted("Cannot read a wave form from \"" + text + "\".");
    form = *value;
}

Json toJSON(const TimelineStep& step) {
    return ObjectWriter()
        .put("durationSeconds", step.durationSeconds)
        .put("conditions", step.conditions)
        .put("ramps", step.ramps)
        .json();
}

void fromJSON(const Json& j, TimelineStep& step) {
    ObjectReader r(j);
    step.durationSeconds = r.required<double>("durationSeconds");
    step.conditions = r.required<NetworkConditions>("conditions");
    step.ramps = r.required<bool>("ramps");
}

namespace {

// A step's length; negative (and NaN) durations count as no length.
double length(const TimelineStep& step) {
    return step.durationSeconds > 0 ? step.durationSeconds : 0.0;
}

NetworkConditions evaluate(const ConstantShape& shape, double) {
    return shape.conditions;
}

// The conditions of step i, which holds t and starts at `start`.
NetworkConditions stepConditions(const TimelineShape& shape, std::size_t i, double start,
                                 double t) {
    const auto& steps = shape.steps;
    if (!steps[i].ramps)
        return steps[i].conditions;
    // The target is taken by position, even when it is a step of no length.
    std::size_t target = i + 1 < steps.size() ? i + 1 : (shape.loops ? 0 : i);
    return steps[i].conditions.interpolated(steps[target].conditions,
                                            (t - start) / length(steps[i]));
}

// Where a timeline's clock stands at t: t itself, or its place in the current pass when the
// timeline loops; nothing when the timeline is over (or has no length) and holds its last step.
std::optional<double> timelinePosition(const TimelineShape& shape, double total, double t) {
    if (!(total > 0))
        return std::nullopt;
    if (shape.loops)
        return std::fmod(t, total);
    if (t >= total)
        return std::nullopt;
    return t;
}

NetworkConditions evaluate(const TimelineShape& shape, double t) {
    const auto& steps = shape.steps;
    if (steps.empty())
        return NetworkConditions::unrestricted();
    double total = 0;
    for (const auto& step : steps)
        total += length(step);
    auto position = timelinePosition(shape, total, t);
    if (!position)
        return steps.back().conditions;
    double start = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        double end = start + length(steps[i]);
        if (*position < end)
            return stepConditions(shape, i, start, *position);
        start = end;
    }
    // Rounding in the sum can leave the position just past the last step's end.
    return steps.back().conditions;
}

NetworkConditions evaluate(const RandomWalkShape& shape, double t) {
    double step = shape.stepSeconds > 0.1 ? shape.stepSeconds : 0.1;
    double x = t / step;
    double f;
    std::uint64_t n;
    if (auto whole = checkedUInt64(std::floor(x))) {
        n = *whole;
        f = x - static_cast<double>(n);
    } else {
        // Beyond the last step number (or not a number): hold the last step's value.
        n = UINT64_MAX;
        f = 0;
    }
    double s = f * f * (3 - 2 * f);
    double un = randomWalkValue(n, shape.seed);
    double fraction = un + (randomWalkValue(n + 1, shape.seed) - un) * s;
    return shape.worst.interpolated(shape.best, fraction);
}

NetworkConditions evaluate(const WaveShape& shape, double t) {
    if (!(shape.periodSeconds > 0))
        return shape.worst;
    double p = std::fmod(t, shape.periodSeconds) / shape.periodSeconds;
    double fraction = 0;
    switch (shape.form) {
    case WaveForm::sine:
        fraction = 0.5 - 0.5 * std::cos(6.283185307179586 * p);
        break;
    case WaveForm::square:
        fraction = p < 0.5 ? 0 : 1;
        break;
    case WaveForm::sawtooth:
        fraction = p;
        break;
    case WaveForm::triangle:
        fraction = p < 0.5 ? 2 * p : 2 * (1 - p);
        break;
    }
    return shape.worst.interpolated(shape.best, fraction);
}

} // namespace

double randomWalkValue(std::uint64_t k, std::uint64_t seed) {
    // Unsigned arithmetic wraps modulo 2^64, as the walk is defined.
    std::uint64_t z = ((k * 0xd1b54a32d192ed03ull) ^ seed) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z = z ^ (z >> 31);
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

Json toJSON(const ProfileShape& shape) {
    return std::visit(
        [](const auto& value) -> Json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ConstantShape>) {
                return encodeUnion("constant", unlabelled(encode(value.conditions)));
            } else if constexpr (std::is_same_v<T, TimelineShape>) {
                return encodeUnion(
                    "timeline",
                    ObjectWriter().put("steps", value.steps).put("loops", value.loops).json());
            } else if constexpr (std::is_same_v<T, RandomWalkShape>) {
                return encodeUnion("randomWalk", ObjectWriter()
                                                     .put("worst", value.worst)
                                                     .put("best", value.best)
                                                     .put("stepSeconds", value.stepSeconds)
                                                     .put("seed", value.seed)
                                                     .json());
            } else {
                return encodeUnion("wave", ObjectWriter()
                                               .put("worst", value.worst)
                                               .put("best", value.best)
                                               .put("periodSeconds", value.periodSeconds)
                                               .put("form", value.form)
                                               .json());
            }
        },
        shape);
}

void fromJSON(const Json& j, ProfileShape& shape) {
    UnionCase c = decodeUnion(j, {"constant", "timeline", "randomWalk", "wave"});
    ObjectReader r(c.payload);
    switch (c.index) {
    case 0:
        shape = ConstantShape{decodeUnlabelled<NetworkConditions>(c.payload)};
        break;
    case 1:
        shape = TimelineShape{r.required<std::vector<TimelineStep>>("steps"),
                              r.required<bool>("loops")};
        break;
    case 2:
        shape = RandomWalkShape{
            r.required<NetworkConditions>("worst"), r.required<NetworkConditions>("best"),
            r.required<double>("stepSeconds"), r.required<std::uint64_t>("seed")};
        break;
    default:
        shape =
            WaveShape{r.required<NetworkConditions>("worst"), r.required<NetworkConditions>("best"),
                      r.required<double>("periodSeconds"), r.required<WaveForm>("form")};
        break;
    }
}

const ThrottleProfile& ThrottleProfile::defaultProfile() {
    static const ThrottleProfile profile{
        ConstantShape{NetworkConditions::presets().at(2).conditions}};
    return profile;
}

NetworkConditions ThrottleProfile::conditions(double elapsed) const {
    // Negative (and NaN) elapsed times count as the start.
    double t = elapsed > 0 ? elapsed : 0.0;
    return std::visit([t](const auto& value) { return evaluate(value, t); }, shape);
}

std::optional<double> ThrottleProfile::cycleDuration() const {
    if (const auto* timeline = std::get_if<TimelineShape>(&shape)) {
        double total = 0;
        for (const auto& step : timeline->steps)
            total += length(step);
        if (total > 0)
            return total;
    } else if (const auto* wave = std::get_if<WaveShape>(&shape)) {
        if (wave->periodSeconds > 0)
            return wave->periodSeconds;
    }
    return std::nullopt;
}

PreparedProfile::PreparedProfile(ThrottleProfile profile) : profile_(std::move(profile)) {
    if (const auto* timeline = std::get_if<TimelineShape>(&profile_.shape)) {
        stepEnds_.reserve(timeline->steps.size());
        double end = 0;
        for (const auto& step : timeline->steps)
            stepEnds_.push_back(end += length(step));
    }
}

NetworkConditions PreparedProfile::conditions(double elapsed) const {
    const auto* timeline = std::get_if<TimelineShape>(&profile_.shape);
    if (!timeline || timeline->steps.empty())
        return profile_.conditions(elapsed);
    const auto& steps = timeline->steps;
    auto position = timelinePosition(*timeline, stepEnds_.back(), elapsed > 0 ? elapsed : 0.0);
    if (!position)
        return steps.back().conditions;
    // The first step that ends after the position; steps of no length never qualify.
    auto found = std::upper_bound(stepEnds_.begin(), stepEnds_.end(), *position);
    if (found == stepEnds_.end())
        return steps.back().conditions;
    auto i = static_cast<std::size_t>(found - stepEnds_.begin());
    return stepConditions(*timeline, i, i > 0 ? stepEnds_[i - 1] : 0.0, *position);
}

Json toJSON(const ThrottleProfile& profile) {
    return ObjectWriter().put("shape", profile.shape).json();
}

void fromJSON(const Json& j, ThrottleProfile& profile) {
    profile.shape = ObjectReader(j).required<ProfileShape>("shape");
}

} // namespace tardigon
