#pragma once

// The endpoint failures list without widgets: its rows, the "Fail an endpoint" choices, the
// changes the user makes and where everything goes.

#include "model/EndpointFailure.h"
#include "viewmodels/common/ViewGeometry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

// What one row shows.
struct EndpointRow {
    std::string pattern;
    std::string kindTitle;
    bool isMock = false; // purple title and an edit button; otherwise orange and none
    std::string removeToolTip;
    bool operator==(const EndpointRow&) const = default;
};
EndpointRow endpointRow(const EndpointFailure& failure);

// The example pattern of the alert and the mock editor.
inline constexpr std::string_view examplePattern = "api.example.com/v1/login";

// The kinds offered in the "Fail an endpoint" alert, titled, in order.
std::vector<std::string> failureChoiceTitles();
// The entry the alert adds for the typed pattern and the chosen item; nothing for a blank
// pattern or an item out of range.
std::optional<EndpointFailure> chosenFailure(std::string_view typedPattern, int choice);

// Removes the entry at `index`; false when there is none.
bool removeEndpoint(std::vector<EndpointFailure>& failures, int index);
// Puts `edited` in place of the first entry with its id; false when none has it any more.
bool replaceEndpoint(std::vector<EndpointFailure>& failures, const EndpointFailure& edited);

struct EndpointListLayout {
    struct Row {
        Rect frame;
        Rect remove;
        Rect pattern;
        Rect kind;
        Rect edit;
    };
    Rect title;
    Rect help;
    std::vector<Row> rows;
    double buttonsY = 0;
};
EndpointListLayout endpointListLayout(double width, double helpHeight, int rowCount);

} // namespace tardigon
