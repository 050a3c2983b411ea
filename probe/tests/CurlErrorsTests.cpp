#include <gtest/gtest.h>

#include "CurlErrors.h"

namespace tardigon {
namespace {

TEST(CurlErrorsTests, CurlCodesMapToURLLoadingCodes) {
    struct Case {
        int curl;
        int url;
    } cases[] = {
        {5, -1003},  {6, -1003},  {7, -1004},  {28, -1001}, {18, -1005}, {52, -1005},
        {55, -1005}, {56, -1005}, {35, -1200}, {60, -1200}, {58, -1200}, {77, -1200},
        {83, -1200}, {90, -1200}, {91, -1200}, {98, -1200}, {42, -999},  {47, -1007},
        {1, -1},     {3, -1},     {23, -1},    {0, -1},     {99, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(urlLoadingErrorCode(c.curl), c.url) << c.curl;
}

} // namespace
} // namespace tardigon
