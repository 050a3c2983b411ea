#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tardigon {

// Gathers request events so that a burst costs one post: the first event after a quiet spell
// opens a window of 0.3 s, and everything that arrives within it goes out together. Time is
// handed in, so the owner decides the clock.
class EventBatcher {
public:
    static constexpr double window = 0.3;

    void add(nlohmann::json event, double now);
    // When the open window closes; nothing while no event waits.
    std::optional<double> due() const { return due_; }
    // The waiting events once their window has closed, else nothing; closes the window.
    std::vector<nlohmann::json> takeDue(double now);
    // Every waiting event at once (the process is ending).
    std::vector<nlohmann::json> takeAll();
    bool empty() const { return pending_.empty(); }

private:
    std::vector<nlohmann::json> pending_;
    std::optional<double> due_;
};

} // namespace tardigon
