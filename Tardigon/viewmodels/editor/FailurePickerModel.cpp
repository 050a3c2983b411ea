#include "viewmodels/editor/FailurePickerModel.h"

#include "viewmodels/editor/FieldNumber.h"

#include <limits>

namespace tardigon {

std::string_view FailurePickerModel::title(Item item) {
    switch (item) {
    case Item::none:
        return "None";
    case Item::refuseConnections:
        return "Refuse connections";
    case Item::requestsTimeOut:
        return "Requests time out";
    case Item::dropConnections:
        return "Drop connections";
    case Item::outages:
        return "Intermittent outages";
    }
    return {};
}

void FailurePickerModel::show(const std::optional<FailureMode>& failure) {
    // The store's echo of a number being typed changes nothing and keeps the run going.
    if (failure != currentFailure())
        endTyping();
    if (!failure) {
        selected = Item::none;
        return;
    }
    if (auto refuse = failure->as<FailureMode::RefuseConnections>()) {
        refusePercent = refuse->percent;
        if (refuse->percent < 100)
            partialRefusePercent = refuse->percent;
        selected = Item::refuseConnections;
    } else if (failure->as<FailureMode::NoResponse>()) {
        selected = Item::requestsTimeOut;
    } else if (auto drop = failure->as<FailureMode::DropConnections>()) {
        dropSeconds = drop->afterSeconds;
        selected = Item::dropConnections;
    } else if (auto outages = failure->as<FailureMode::Outages>()) {
        onlineSeconds = outages->onlineSeconds;
        offlineSeconds = outages->offlineSeconds;
        selected = Item::outages;
    }
}

void FailurePickerModel::select(Item item) {
    endTyping();
    selected = item;
    if (item == Item::refuseConnections && refusePercent >= 100)
        refusePercent = partialRefusePercent;
}

std::optional<FailureMode> FailurePickerModel::currentFailure() const {
    switch (selected) {
    case Item::none:
        return std::nullopt;
    case Item::refuseConnections:
        return FailureMode::RefuseConnections{refusePercent};
    case Item::requestsTimeOut:
        return FailureMode::NoResponse{};
    case Item::dropConnections:
        return FailureMode::DropConnections{dropSeconds};
    case Item::outages:
        return FailureMode::Outages{onlineSeconds, offlineSeconds};
    }
    return std::nullopt;
}

std::vector<FailurePickerModel::Field> FailurePickerModel::fields() const {
    switch (selected) {
    case Item::refuseConnections:
        return {{refusePercent, "% of new connections"}};
    case Item::dropConnections:
        return {{dropSeconds, "seconds after each connection opens"}};
    case Item::outages:
        return {{onlineSeconds, "s online, then"}, {offlineSeconds, "s offline"}};
    case Item::none:
    case Item::requestsTimeOut:
        break;
    }
    return {};
}

std::string_view FailurePickerModel::helpText() const {
    switch (selected) {
    case Item::none:
        return "Connections work normally, at the preset's speed.";
    case Item::refuseConnections:
        return "New connections fail at once, as if the server refused them. Open connections "
               "are reset so the app has to reconnect.";
    case Item::requestsTimeOut:
        return "Requests go out but no response ever arrives, so they time out.";
    case Item::dropConnections:
        return "Each connection is cut off partway through, like a dropped network.";
    case Item::outages:
        return "The network keeps dropping out, like a train through tunnels. Connections are "
               "cut and new ones fail until it's back.";
    }
    return {};
}

bool FailurePickerModel::edit(int field, std::string_view text) {
    double* number = nullptr;
    double minimum = 0; // exclusive for refused connections and outages offline, else inclusive
    bool inclusive = true;
    double maximum = std::numeric_limits<double>::max();
    if (selected == Item::refuseConnections && field == 0) {
        number = &refusePercent;
        inclusive = false;
        maximum = 100;
    } else if (selected == Item::dropConnections && field == 0) {
        number = &dropSeconds;
        minimum = 0.5;
    } else if (selected == Item::outages && field == 0) {
        number = &onlineSeconds;
        minimum = 0.5;
    } else if (selected == Item::outages && field == 1) {
        number = &offlineSeconds;
        inclusive = false;
    }
    if (!number)
        return false;
    std::optional<double>& start = typingStart[static_cast<std::size_t>(field)];
    if (!start)
        start = *number;
    const FieldNumber typed = parseFieldNumber(text);
    const double v = typed.value;
    if (typed.isNumber() && (inclusive ? v >= minimum : v > minimum) && v <= maximum) {
        *number = v;
        if (number == &refusePercent && v < 100)
            partialRefusePercent = v;
        return true;
    }
    *number = *start;
    if (number == &refusePercent && *start < 100)
        partialRefusePercent = *start;
    return false;
}

FailurePickerLayout failurePickerLayout(double width, const std::vector<double>& unitWidths,
                                        double helpHeight) {
    FailurePickerLayout layout;
    layout.popUp = {0, 0, 200, 25};
    double rowWidth = 0;
    for (double unitWidth : unitWidths)
        rowWidth += 56 + 6 + unitWidth + 10;
    // The fields sit right of the pop-up; where they would run past the edge (long unit texts
    // in a narrow popover) they move to a row of their own below it.
    const bool ownRow = !unitWidths.empty() && 212 + rowWidth - 10 > width;
    double x = ownRow ? 0 : 212;
    const double y = ownRow ? 33 : 0;
    for (double unitWidth : unitWidths) {
        layout.fields.push_back({x, y + 1, 56, 22});
        layout.units.push_back({x + 56 + 6, y + 4, unitWidth, 17});
        x += 56 + 6 + unitWidth + 10;
    }
    const double helpTop = ownRow ? 66 : 33;
    layout.help = {0, helpTop, width, helpHeight};
    layout.height = helpTop + helpHeight;
    return layout;
}

} // namespace tardigon
