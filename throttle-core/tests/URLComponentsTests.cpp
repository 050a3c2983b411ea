#include <gtest/gtest.h>

#include "model/URLComponents.h"

using namespace tardigon;

TEST(URLComponents, QueryItemsSplitAndDecodeEachNameAndValue) {
    auto url = URLComponents::parse("http://a/?a=1&b&&c=x%20y+z&d=%FF&=e&f=g=h");
    ASSERT_TRUE(url);
    std::vector<URLQueryItem> expected{{"a", "1"},   {"b", std::nullopt}, {"c", "x y+z"},
                                       {"d", "%FF"}, {"", "e"},           {"f", "g=h"}};
    EXPECT_EQ(url->queryItems(), expected);
    EXPECT_TRUE(URLComponents::parse("http://a/")->queryItems().empty());
    EXPECT_TRUE(URLComponents::parse("http://a/?")->queryItems().empty());
}
