#include "viewmodels/requests/JSONTree.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

JSONTree treeOf(std::string_view json) {
    return JSONTree(JSONValue::parse(json));
}

TEST(JSONTree, PathsLabelsAndLazyChildren) {
    JSONTree tree = treeOf(R"({"items":[{"id":7}],"content-type":"x",
                              "headers":{"content-type":"json"}})");
    JSONNode& root = tree.root();
    ASSERT_EQ(root.childCount(), 3u);
    const JSONNode* id = root.child(0)->child(0)->child(0);
    EXPECT_EQ(id->label(), "id");
    EXPECT_EQ(id->path(), "items[0].id");
    EXPECT_EQ(root.child(0)->child(0)->label(), "0");
    EXPECT_EQ(root.child(1)->path(), R"(["content-type"])");
    EXPECT_EQ(root.child(2)->child(0)->path(), R"(headers["content-type"])");
    EXPECT_EQ(root.child(3), nullptr);

    JSONTree array = treeOf("[1,2,3]");
    EXPECT_EQ(array.root().child(2)->path(), "[2]");

    JSONTree empties = treeOf(R"({"o":{},"a":[],"one":{"k":1}})");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(empties.root().child(i)->isExpandable());
        EXPECT_EQ(empties.root().child(i)->childCount(), 0u);
    }
    EXPECT_EQ(valueCell(empties.root().child(0)->value()).text, "{ 0 keys }");
    EXPECT_EQ(valueCell(empties.root().child(1)->value()).text, "[ 0 items ]");
    EXPECT_EQ(valueCell(empties.root().child(2)->value()).text, "{ 1 key }");
}

TEST(JSONTree, ExpandsTopLevelRowsUpToTwelve) {
    auto arrayOf = [](int n) {
        std::string json = "[";
        for (int i = 0; i < n; ++i)
            json += std::string(i ? "," : "") + R"({"a":{"b":1}})";
        return json + "]";
    };
    EXPECT_TRUE(treeOf(arrayOf(12)).expandsTopLevelRows());
    EXPECT_FALSE(treeOf(arrayOf(13)).expandsTopLevelRows());
}

TEST(JSONTree, KeyColoursMuteOnlyArrayIndices) {
    JSONTree tree = treeOf(R"({"0":1,"list":[true]})");
    EXPECT_EQ(keyCell(*tree.root().child(0)).color, SemanticColor::systemPurple);
    EXPECT_EQ(keyCell(*tree.root().child(1)).color, SemanticColor::systemPurple);
    EXPECT_EQ(keyCell(*tree.root().child(1)->child(0)).color, SemanticColor::secondaryLabel);
    JSONTree top = treeOf("[1]");
    EXPECT_EQ(keyCell(*top.root().child(0)).color, SemanticColor::secondaryLabel);
}

TEST(JSONTree, ValueCellsColourByKindAndTooltipScalarsThatAreNotImages) {
    struct Case {
        const char* json;
        JSONCell cell;
    };
    const Case cases[] = {
        {R"("hi")", {R"("hi")", SemanticColor::systemRed, R"("hi")"}},
        {"1.50", {"1.50", SemanticColor::systemBlue, "1.50"}},
        {"true", {"true", SemanticColor::systemOrange, "true"}},
        {"null", {"null", SemanticColor::systemOrange, "null"}},
        {"[1,2]", {"[ 2 items ]", SemanticColor::secondaryLabel, std::nullopt}},
        {R"("https://x.test/a.png")",
         {R"("https://x.test/a.png")", SemanticColor::systemRed, std::nullopt}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(valueCell(JSONValue::parse(std::string_view(c.json))), c.cell) << c.json;
}

TEST(JSONTree, LongStringsAreCutInCellAndTooltip) {
    const std::string big(512 * 1024, 'x');
    const JSONCell cell = valueCell(JSONValue::string(big));
    EXPECT_EQ(cell.text, "\"" + std::string(cellTextLimit - 1, 'x') + "…");
    EXPECT_EQ(cell.toolTip, cell.text);
    // Characters, not bytes: a cut never splits one.
    std::string wide;
    for (std::size_t i = 0; i < cellTextLimit + 5; ++i)
        wide += "é";
    const std::string cut = cutText(wide);
    EXPECT_EQ(cut.size(), cellTextLimit * 2 + std::string("…").size());
    EXPECT_EQ(cutText("short"), "short");
}

TEST(JSONTree, CopyValueIsBareTextOrPrettyJSON) {
    EXPECT_EQ(copyValueText(JSONValue::string("a \"q\"\n")), "a \"q\"\n");
    EXPECT_EQ(copyValueText(JSONValue::parse(std::string_view(R"({"a":[1]})"))),
              "{\n  \"a\": [\n    1\n  ]\n}");
    EXPECT_EQ(copyValueText(JSONValue::parse(std::string_view("12"))), "12");
}

TEST(ImageURL, QualifyingAndRejectedTexts) {
    const std::string longURL = "https://x.test/" + std::string(5000, 'a') + ".png";
    const std::string longData = "data:image/png;base64," + std::string(8000, 'A');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://cdn.test/a/B.PNG", "https://cdn.test/a/B.PNG"},
        {"  http://x.test/users/avatar/7 \n", "http://x.test/users/avatar/7"},
        {"https://images.test/p", "https://images.test/p"},
        {"https://x.test/readme.txt", std::nullopt},
        {"ftp://x.test/a.png", std::nullopt},
        {"https:///a.png", std::nullopt},
        {"file:/tmp/a.png", std::nullopt},
        {"https://x.test/a b.png", std::nullopt},
        {longURL, std::nullopt},
        {longData, longData},
        {"DATA:Image/gif;base64,R0lG", "DATA:Image/gif;base64,R0lG"},
        {"not a url", std::nullopt},
    };
    for (const auto& [text, url] : cases)
        EXPECT_EQ(imageURL(JSONValue::string(text)), url) << text.substr(0, 60);
    EXPECT_EQ(imageURL(JSONValue::number("1")), std::nullopt);
}

} // namespace
} // namespace tardigon
