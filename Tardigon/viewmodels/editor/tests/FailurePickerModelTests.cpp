#include "viewmodels/editor/FailurePickerModel.h"
#include "viewmodels/editor/FieldNumber.h"
#include "viewmodels/tests/CommaLocale.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

using Item = FailurePickerModel::Item;

TEST(FieldNumber, ReadsDecimalNumbersOnly) {
    using S = FieldNumber::Status;
    struct Case {
        const char* in;
        S status;
        double value;
    };
    const Case cases[] = {
        {"7", S::number, 7},         {" 7 ", S::number, 7},      {"\t0.5", S::number, 0.5},
        {"+2", S::number, 2},        {"-2.5", S::number, -2.5},  {"1e3", S::number, 1000},
        {".5", S::number, 0.5},      {"", S::unreadable, 0},     {"  ", S::unreadable, 0},
        {"1,5", S::unreadable, 0},   {"+-1", S::unreadable, 0},  {"++1", S::unreadable, 0},
        {"0x1p3", S::unreadable, 0}, {"0x10", S::unreadable, 0}, {"12abc", S::unreadable, 0},
        {"inf", S::notFinite, 0},    {"-inf", S::notFinite, 0},  {"nan", S::notFinite, 0},
        {"+nan", S::notFinite, 0},   {"1e400", S::notFinite, 0}, {"-1e400", S::notFinite, 0},
    };
    for (const Case& c : cases) {
        const FieldNumber n = parseFieldNumber(c.in);
        EXPECT_EQ(n.status, c.status) << "'" << c.in << "'";
        EXPECT_EQ(n.value, c.value) << "'" << c.in << "'";
    }
}

// Which texts each field accepts; everything refused leaves the stored numbers alone.
void expectAcceptTable() {
    struct Case {
        Item item;
        int field;
        const char* text;
        bool accepted;
        double stored;
    };
    const Case cases[] = {
        {Item::refuseConnections, 0, "0", false, 50},
        {Item::refuseConnections, 0, "100", true, 100},
        {Item::refuseConnections, 0, "100.5", false, 50},
        {Item::refuseConnections, 0, "0.5", true, 0.5},
        {Item::refuseConnections, 0, " 7 ", true, 7},
        {Item::refuseConnections, 0, "1,5", false, 50},
        {Item::refuseConnections, 0, "", false, 50},
        {Item::refuseConnections, 0, "nan", false, 50},
        {Item::dropConnections, 0, "0.5", true, 0.5},
        {Item::dropConnections, 0, "0.4", false, 10},
        {Item::dropConnections, 0, "inf", false, 10},
        {Item::dropConnections, 0, "1e400", false, 10},
        {Item::outages, 0, "0.2", false, 20},
        {Item::outages, 1, "0.2", true, 0.2},
        {Item::outages, 1, "0", false, 5},
        {Item::outages, 0, "inf", false, 20},
        {Item::outages, 1, "Infinity", false, 5},
        {Item::outages, 1, "0x1p3", false, 5},
        // A field the selected item does not have takes nothing.
        {Item::refuseConnections, 1, "5", false, 50},
        {Item::requestsTimeOut, 0, "5", false, 0},
    };
    for (const Case& c : cases) {
        FailurePickerModel model;
        model.selected = c.item;
        EXPECT_EQ(model.edit(c.field, c.text), c.accepted)
            << FailurePickerModel::title(c.item) << " " << c.field << " '" << c.text << "'";
        const std::vector<FailurePickerModel::Field> fields = model.fields();
        if (static_cast<std::size_t>(c.field) < fields.size()) {
            EXPECT_EQ(fields[c.field].number, c.stored) << c.text;
        }
    }
}

TEST(FailurePickerModel, AcceptTable) {
    expectAcceptTable();
}

TEST(FailurePickerModel, AcceptTableUnderACommaLocale) {
    CommaLocale locale;
    if (!locale.active())
        GTEST_SKIP() << "could not build a German locale with localedef";
    expectAcceptTable();
}

TEST(FailurePickerModel, ShowKeepsNumbersPerModeAndSelectsTheItem) {
    FailurePickerModel model;
    model.show(std::nullopt);
    EXPECT_EQ(model.selected, Item::none);
    EXPECT_TRUE(model.fields().empty());
    EXPECT_EQ(model.helpText(), "Connections work normally, at the preset's speed.");
    EXPECT_EQ(model.currentFailure(), std::nullopt);

    model.show(FailureMode::NoResponse{});
    EXPECT_EQ(model.selected, Item::requestsTimeOut);
    EXPECT_TRUE(model.fields().empty());
    EXPECT_EQ(model.refusePercent, 50);
    EXPECT_EQ(model.dropSeconds, 10);

    model.show(FailureMode::RefuseConnections{30});
    ASSERT_EQ(model.fields().size(), 1u);
    EXPECT_EQ(model.fields()[0].unit, "% of new connections");
    // Switching to another mode and back brings each mode's own number back.
    model.selected = Item::dropConnections;
    EXPECT_EQ(model.currentFailure(), FailureMode(FailureMode::DropConnections{10}));
    model.selected = Item::refuseConnections;
    EXPECT_EQ(model.fields()[0].number, 30);

    model.show(FailureMode::Outages{40, 8});
    EXPECT_EQ(model.selected, Item::outages);
    ASSERT_EQ(model.fields().size(), 2u);
    EXPECT_EQ(model.fields()[0].unit, "s online, then");
    EXPECT_EQ(model.fields()[1].number, 8);
    EXPECT_TRUE(model.edit(1, "2.5"));
    EXPECT_EQ(model.currentFailure(), FailureMode(FailureMode::Outages{40, 2.5}));
}

TEST(FailurePickerModel, LayoutPlacesVisibleFieldsAfterThePopUp) {
    const FailurePickerLayout none = failurePickerLayout(360, {}, 32);
    EXPECT_EQ(none.popUp, (Rect{0, 0, 200, 25}));
    EXPECT_TRUE(none.fields.empty());
    EXPECT_EQ(none.help, (Rect{0, 33, 360, 32}));
    EXPECT_EQ(none.height, 65);

    const FailurePickerLayout two = failurePickerLayout(500, {80, 50}, 16);
    ASSERT_EQ(two.fields.size(), 2u);
    EXPECT_EQ(two.fields[0], (Rect{212, 1, 56, 22}));
    EXPECT_EQ(two.units[0], (Rect{274, 4, 80, 17}));
    EXPECT_EQ(two.fields[1], (Rect{364, 1, 56, 22}));
    EXPECT_EQ(two.units[1], (Rect{426, 4, 50, 17}));
    EXPECT_EQ(two.help.y, 33);

    // Too wide for the row beside the pop-up: the fields get their own row.
    const FailurePickerLayout wrapped = failurePickerLayout(448, {100, 60}, 32);
    EXPECT_EQ(wrapped.fields[0], (Rect{0, 34, 56, 22}));
    EXPECT_EQ(wrapped.fields[1], (Rect{172, 34, 56, 22}));
    EXPECT_EQ(wrapped.help, (Rect{0, 66, 448, 32}));
    EXPECT_EQ(wrapped.height, 98);
}

} // namespace
} // namespace tardigon
