#include <gtest/gtest.h>

#include "FlowEndpoints.h"

using namespace tardigon;

TEST(FlowEndpoints, RemoteHostPrefersANonEmptyHostName) {
    const HostEndpoint endpoint{"93.184.216.34", "443"};
    EXPECT_EQ(remoteHost("example.com", endpoint), "example.com");
    EXPECT_EQ(remoteHost("", endpoint), "93.184.216.34");
    EXPECT_EQ(remoteHost(std::nullopt, endpoint), "93.184.216.34");
    EXPECT_EQ(remoteHost("", std::nullopt), std::nullopt);
    EXPECT_EQ(remoteHost(std::nullopt, std::nullopt), std::nullopt);
}

TEST(FlowEndpoints, PortTextMustBeASixteenBitNumber) {
    struct Case {
        std::string port;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"443", 443},
        {"+443", 443},
        {"0", 0},
        {"65535", 65535},
        {"0080", 80},
        {"70000", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"web", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"44 3", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        auto endpoint = networkEndpoint({"example.com", c.port});
        if (!c.expected) {
            EXPECT_EQ(endpoint, std::nullopt) << c.port;
            continue;
        }
        ASSERT_TRUE(endpoint) << c.port;
        EXPECT_EQ(endpoint->host, "example.com");
        EXPECT_EQ(endpoint->port, *c.expected) << c.port;
    }
}
