#pragma once

// The failure picker without widgets: the mode menu, the numbers each mode needs, what typing a
// number does, and where the controls go.

#include "model/FailureMode.h"
#include "viewmodels/common/ViewGeometry.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

class FailurePickerModel {
public:
    enum class Item { none, refuseConnections, requestsTimeOut, dropConnections, outages };
    static constexpr std::array<Item, 5> allItems{Item::none, Item::refuseConnections,
                                                  Item::requestsTimeOut, Item::dropConnections,
                                                  Item::outages};
    static std::string_view title(Item item);

    // One number field of the selected item: the number it shows and the text after it.
    struct Field {
        double number;
        std::string_view unit;
    };

    // The last number typed or shown for each mode; switching modes brings them back.
    double refusePercent = 50;
    double dropSeconds = 10;
    double onlineSeconds = 20;
    double offlineSeconds = 5;
    Item selected = Item::none;
    // The last percentage below 100 for refused connections: choosing "Refuse connections"
    // after Airplane Mode (100 %) takes it, rather than Airplane Mode again.
    double partialRefusePercent = 50;
    // The number each field held when the current run of typing in it began; text that turns
    // red brings it back, so that red text stores nothing.
    std::array<std::optional<double>, 2> typingStart;

    // Shows a rule's failure: takes its numbers and selects its item. A failure other than the
    // one in force ends the run of typing.
    void show(const std::optional<FailureMode>& failure);
    // The user chose `item` from the menu.
    void select(Item item);
    // The user left a field (or pressed Return): the next text typed starts a new run.
    void endTyping() { typingStart = {}; }
    // The failure the selected item stands for, built from the stored numbers.
    std::optional<FailureMode> currentFailure() const;
    // Zero, one or two fields for the selected item, first field first.
    std::vector<Field> fields() const;
    std::string_view helpText() const;
    // Reads the text typed into field 0 or 1 of the selected item; an accepted number is stored
    // and true returned. Refused text puts back the number the field held when the typing began
    // (the owner reports the failure whenever it changed).
    bool edit(int field, std::string_view text);
};

// Where the picker's controls go at width `width`, given the unit labels' text widths and the
// help text's height. Hidden fields get no rectangle. Fields that do not fit beside the pop-up
// get a row of their own under it.
struct FailurePickerLayout {
    Rect popUp;
    std::vector<Rect> fields; // one per visible field
    std::vector<Rect> units;
    Rect help;
    double height = 0; // where the picker's content ends
};
FailurePickerLayout failurePickerLayout(double width, const std::vector<double>& unitWidths,
                                        double helpHeight);

} // namespace tardigon
