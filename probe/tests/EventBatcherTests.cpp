#include <gtest/gtest.h>

#include "EventBatcher.h"

namespace tardigon {
namespace {

TEST(EventBatcherTests, EventsWithinTheWindowGoOutTogether) {
    EventBatcher batcher;
    EXPECT_FALSE(batcher.due());
    batcher.add(1, 10.0);
    batcher.add(2, 10.05);
    batcher.add(3, 10.1);
    ASSERT_TRUE(batcher.due());
    EXPECT_DOUBLE_EQ(*batcher.due(), 10.3); // the first event opens the window
    EXPECT_TRUE(batcher.takeDue(10.29).empty());
    auto batch = batcher.takeDue(10.3);
    EXPECT_EQ(batch, (std::vector<nlohmann::json>{1, 2, 3}));
    EXPECT_FALSE(batcher.due());
    EXPECT_TRUE(batcher.empty());
}

TEST(EventBatcherTests, LaterEventOpensANewWindow) {
    EventBatcher batcher;
    batcher.add(1, 10.0);
    ASSERT_EQ(batcher.takeDue(10.3).size(), 1u);
    batcher.add(2, 10.7);
    EXPECT_DOUBLE_EQ(*batcher.due(), 11.0);
    EXPECT_TRUE(batcher.takeDue(10.9).empty());
    EXPECT_EQ(batcher.takeDue(11.0).size(), 1u);
}

TEST(EventBatcherTests, TakeAllEmptiesAnOpenWindow) {
    EventBatcher batcher;
    EXPECT_TRUE(batcher.takeAll().empty());
    batcher.add(1, 0);
    batcher.add(2, 0.1);
    EXPECT_EQ(batcher.takeAll().size(), 2u);
    EXPECT_FALSE(batcher.due());
    EXPECT_TRUE(batcher.takeDue(100).empty());
}

} // namespace
} // namespace tardigon
