// The conditions picker and the custom conditions sheet.

#include "viewmodels/editor/ConditionsPickerModel.h"
#include "viewmodels/editor/ConditionsSheetModel.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

using Strings = std::vector<std::string>;

NetworkConditions builtIn(const std::string& name) {
    for (const NetworkPreset& p : NetworkConditions::presets())
        if (p.name == name)
            return p.conditions;
    throw std::runtime_error("no preset " + name);
}

Strings titles(const PickerTiles& tiles) {
    Strings out;
    for (const PresetTile& t : tiles.grid)
        out.push_back(t.title);
    return out;
}

Strings selected(const PickerTiles& tiles) {
    Strings out;
    if (tiles.wide.isSelected)
        out.push_back(tiles.wide.title);
    for (const PresetTile& t : tiles.grid)
        if (t.isSelected)
            out.push_back(t.title);
    return out;
}

TEST(ConditionsPickerModel, TilesAndTheFirstMatchSelected) {
    const NetworkPreset my3G{"My 3G", builtIn("3G")};
    const NetworkPreset office{"Office", {5000, 1000, 30, 0, 0}};
    const NetworkPreset fullSpeed{"Full", NetworkConditions::unrestricted()};
    const std::vector<NetworkPreset> saved{my3G, office, fullSpeed};

    // Saved presets come after the built-in ones; one with unrestricted conditions has no tile.
    const PickerTiles with3G = pickerTiles(builtIn("3G"), false, saved);
    EXPECT_EQ(titles(with3G),
              (Strings{"Airplane Mode", "100% Loss", "Edge", "3G", "DSL", "LTE", "WiFi",
                       "Very Bad Network", "My 3G", "Office", "Custom\xE2\x80\xA6"}));
    // The built-in preset wins over a saved one with the same values.
    EXPECT_EQ(selected(with3G), Strings{"3G"});
    EXPECT_TRUE(with3G.grid.back().isPlaceholder);

    struct Case {
        NetworkConditions conditions;
        bool airplane;
        Strings selected;
        bool placeholder;
    };
    const Case cases[] = {
        {NetworkConditions::unrestricted(), false, {"No Throttling"}, true},
        {builtIn("3G"), true, {"Airplane Mode"}, true},
        // Airplane mode over unrestricted conditions: airplane mode alone, not No Throttling.
        {NetworkConditions::unrestricted(), true, {"Airplane Mode"}, true},
        {{std::nullopt, std::nullopt, 150, 0, 0}, true, {"Airplane Mode"}, true},
        {office.conditions, false, {"Office"}, true},
        {{std::nullopt, std::nullopt, 150, 0, 0}, false, {"Custom"}, false},
    };
    for (const Case& c : cases) {
        const PickerTiles tiles = pickerTiles(c.conditions, c.airplane, saved);
        EXPECT_EQ(selected(tiles), c.selected) << c.selected.front();
        EXPECT_EQ(tiles.grid.back().isPlaceholder, c.placeholder) << c.selected.front();
    }

    // Only saved presets can be deleted from their tile.
    for (const PresetTile& t : with3G.grid)
        EXPECT_EQ(t.deletable.has_value(), t.title == "My 3G" || t.title == "Office") << t.title;
    EXPECT_EQ(*with3G.grid[8].deletable, my3G);
}

TEST(ConditionsPickerModel, CustomTileTextsAndCapsule) {
    const PickerTiles tiles = pickerTiles({std::nullopt, std::nullopt, 150, 0, 0}, false, {});
    const PresetTile& custom = tiles.grid.back();
    EXPECT_EQ(custom.title, "Custom");
    EXPECT_EQ(custom.detail, "150 ms latency");
    EXPECT_EQ(custom.toolTip, "Edit these values, or save them as a preset.");
    EXPECT_EQ(custom.action, PresetTile::Action::custom);
    using T = CapsuleSegment::Tone;
    EXPECT_EQ(
        capsuleSegments(*custom.speeds),
        (std::vector<CapsuleSegment>{{"\xE2\x86\x93\xE2\x86\x91", "Unlimited", T::unlimited}}));
    EXPECT_EQ(tiles.wide.detail, "The speed isn't changed. Failures you choose still apply.");
    EXPECT_EQ(tiles.grid.front().detail, "No connections\nRequests fail at once");
}

TEST(ConditionsPickerModel, PresetTileDetailCapsuleAndAccessibleName) {
    using T = CapsuleSegment::Tone;
    struct Case {
        NetworkPreset preset;
        const char* detail;
        std::vector<CapsuleSegment> segments;
    };
    const Case cases[] = {
        {{"3G", builtIn("3G")},
         "200 ms latency",
         {{"\xE2\x86\x93", "780 kbps", T::normal}, {"\xE2\x86\x91", "330 kbps", T::normal}}},
        {{"Very Bad Network", builtIn("Very Bad Network")},
         "1000 \xC2\xB1"
         "200 ms \xC2\xB7 10% loss",
         {{"\xE2\x86\x93", "1 Mbps", T::normal}, {"\xE2\x86\x91", "1 Mbps", T::normal}}},
        {{"100% Loss", builtIn("100% Loss")},
         "0 ms latency",
         {{"\xE2\x86\x93\xE2\x86\x91", "Blocked", T::blocked}}},
        {{"Half", {0, std::nullopt, 12.5, 0.4, 0.5}},
         // Any jitter above 0 is shown, even when it rounds to 0.
         "13 \xC2\xB1"
         "0 ms \xC2\xB7 0.5% loss",
         {{"\xE2\x86\x93", "Blocked", T::blocked}, {"\xE2\x86\x91", "Unlimited", T::unlimited}}},
    };
    for (const Case& c : cases) {
        const PresetTile tile = presetTile(c.preset);
        EXPECT_EQ(tile.detail, c.detail) << c.preset.name;
        EXPECT_EQ(capsuleSegments(*tile.speeds), c.segments) << c.preset.name;
    }
    EXPECT_EQ(tileAccessibleName(presetTile({"3G", builtIn("3G")})),
              "3G, down 780 kbps, up 330 kbps, 200 ms latency");
    EXPECT_EQ(tileAccessibleName(pickerTiles({}, false, {}).wide), "No Throttling");
}

TEST(ConditionsPickerModel, GridMath) {
    struct Case {
        double width;
        int columns;
    };
    for (const Case& c : {Case{0, 1}, Case{150, 1}, Case{309, 1}, Case{310, 2}, Case{470, 3},
                          Case{630, 4}, Case{2000, 4}, Case{-50, 1}})
        EXPECT_EQ(pickerColumns(c.width), c.columns) << c.width;
    EXPECT_EQ(pickerHeight(640, 10), 92 + 3 * 78 + 2 * 10);
    EXPECT_EQ(pickerHeight(640, 0), 92);
    EXPECT_EQ(pickerHeight(150, 1), 170);
    EXPECT_EQ(wideTileFrame(640), (Rect{0, 0, 640, 52}));
    EXPECT_EQ(headingFrame(640), (Rect{2, 68, 640, 14}));
    // 640 wide: four tiles of 152 with 10 between them.
    EXPECT_EQ(gridTileFrame(0, 640), (Rect{0, 92, 152, 78}));
    EXPECT_EQ(gridTileFrame(5, 640), (Rect{162, 180, 152, 78}));
    // Tile widths are whole pixels: 152.75 becomes 152.
    EXPECT_EQ(gridTileFrame(3, 641), (Rect{486, 92, 152, 78}));

    const TileLayout wide = tileLayout(300, 52, true, false);
    EXPECT_EQ(wide.checkmark, (Rect{276, 19, 14, 14}));
    EXPECT_EQ(wide.title, (Rect{10, 9, 258, 17}));
    EXPECT_EQ(tileLayout(150, 78, false, true).detail, (Rect{10, 55, 130, 15}));
    EXPECT_EQ(tileLayout(150, 78, false, false).detail, (Rect{10, 30, 130, 30}));
    EXPECT_EQ(tileLayout(150, 78, false, true).title, (Rect{10, 9, 112, 17}));
    EXPECT_EQ(tileLayout(150, 78, false, true, false).title, (Rect{10, 9, 130, 17}));
}

TEST(ConditionsSheetModel, FieldTextsOfConditions) {
    EXPECT_EQ(sheetTexts(NetworkConditions::unrestricted()), (SheetTexts{"", "", "0", "0", "0"}));
    EXPECT_EQ(sheetTexts({0, 1000, 0.5, 2, 100}), (SheetTexts{"0", "1000", "0.5", "2", "100"}));
}

TEST(ConditionsSheetModel, ValidationTable) {
    const char* numbersMessage = "Enter numbers of 0 or more; loss can't be over 100%.";
    struct Case {
        SheetTexts texts;
        std::array<bool, 5> valid;
        const char* message;
    };
    const Case cases[] = {
        {{"", "", "0", "0", "0"}, {true, true, true, true, true}, ""},
        {{"-1", "", "0", "0", "0"}, {false, true, true, true, true}, numbersMessage},
        {{"", "abc", "x", "0", "0"}, {true, false, false, true, true}, numbersMessage},
        {{"", "", "0.5", "0", "100"}, {true, true, true, true, true}, ""},
        {{"", "", "0", "0", "100.5"}, {true, true, true, true, false}, numbersMessage},
        {{"0", "", " ", "\t", ""}, {true, true, true, true, true}, ""},
        {{"inf", "nan", "1e400", "1,5", "0x1p3"},
         {false, false, false, false, false},
         numbersMessage},
        {{"1e300", "", "0", "0", "0"}, {true, true, true, true, true}, ""},
    };
    for (const Case& c : cases) {
        const SheetState state = sheetState(c.texts, false, "", {});
        EXPECT_EQ(state.fieldValid, c.valid) << c.texts[0] << "|" << c.texts[1];
        EXPECT_EQ(state.message, c.message) << c.texts[0];
        EXPECT_EQ(state.applyEnabled, std::string(c.message).empty()) << c.texts[0];
        EXPECT_EQ(state.conditions.has_value(), std::string(c.message).empty());
        EXPECT_EQ(state.applyTitle, "Apply");
    }
    // Download blocked, upload unlimited.
    const SheetState blocked = sheetState({"0", "", "0", "0", "0"}, false, "", {});
    EXPECT_EQ(blocked.conditions, (NetworkConditions{0, std::nullopt, 0, 0, 0}));
}

TEST(ConditionsSheetModel, PresetNameMessages) {
    const std::vector<NetworkPreset> saved{{"Office", {5000, 1000, 30, 0, 0}}};
    const SheetTexts ok{"", "", "10", "0", "0"};
    struct Case {
        const char* name;
        std::string message;
        bool note;
        bool enabled;
    };
    const Case cases[] = {
        {"", "Name the preset to save it.", false, false},
        {"   ", "Name the preset to save it.", false, false},
        {"3g",
         "\xE2\x80\x9C"
         "3g\xE2\x80\x9D is a built-in preset. Choose another name.",
         false, false},
        {" wifi ", "\xE2\x80\x9Cwifi\xE2\x80\x9D is a built-in preset. Choose another name.", false,
         false},
        {"no throttling",
         "\xE2\x80\x9Cno throttling\xE2\x80\x9D is a built-in preset. Choose another name.", false,
         false},
        {"OFFICE", "This replaces your saved \xE2\x80\x9COFFICE\xE2\x80\x9D preset.", true, true},
        {"Home", "", false, true},
    };
    for (const Case& c : cases) {
        const SheetState state = sheetState(ok, true, c.name, saved);
        EXPECT_EQ(state.message, c.message) << c.name;
        EXPECT_EQ(state.messageIsNote, c.note) << c.name;
        EXPECT_EQ(state.applyEnabled, c.enabled) << c.name;
        EXPECT_EQ(state.applyTitle, "Save & Apply");
    }
    // A bad number is the message even with a bad name.
    EXPECT_EQ(sheetState({"-1", "", "0", "0", "0"}, true, "", saved).message,
              "Enter numbers of 0 or more; loss can't be over 100%.");
}

} // namespace
} // namespace tardigon
