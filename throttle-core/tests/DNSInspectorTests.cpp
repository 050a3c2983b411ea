#include <gtest/gtest.h>

#include "InspectionBytes.h"
#include "inspection/DNSInspector.h"

using namespace tardigon;
using namespace tardigon::test_support;

namespace {

DNSRecord a(std::uint8_t last) {
    return {dnsName("www.example.com"), 1, {192, 0, 2, last}};
}
DNSRecord aaaa() {
    return {
        dnsName("www.example.com"), 28, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
}
DNSRecord cname() {
    return {dnsName("api.example.com"), 5, dnsName("www.example.com")};
}

} // namespace

TEST(DNSInspector, QueriesAndResponsesMakeOneLookup) {
    DNSInspector inspector;
    ConnectionDetails details;
    inspector.sawQuery(dnsMessage(1, false, 0, "Api.Example.com", 1), 10.0, details);
    inspector.sawQuery(dnsMessage(2, false, 0, "api.example.com", 28), 10.1, details);
    inspector.sawQuery(dnsMessage(3, false, 0, "other.example.com", 1), 10.2, details);
    ASSERT_TRUE(details.dns);
    EXPECT_EQ(details.dns->name, "api.example.com") << "a later name does not replace the first";
    EXPECT_EQ(details.dns->types, (std::vector<std::string>{"A", "AAAA"}));

    inspector.sawResponse(dnsMessage(1, true, 0, "api.example.com", 1, {cname(), a(1)}), 10.05,
                          details);
    inspector.sawResponse(dnsMessage(2, true, 0, "api.example.com", 28, {cname(), aaaa()}), 10.4,
                          details);
    EXPECT_EQ(details.dns->answers,
              (std::vector<std::string>{"www.example.com", "192.0.2.1", "2001:db8::1"}));
    EXPECT_NEAR(*details.dns->responseTime, 0.3, 1e-9);
    EXPECT_FALSE(details.dns->error);
    EXPECT_EQ(details.dns->types, (std::vector<std::string>{"A", "AAAA"}));

    // Answered already: no second measurement. Unknown id: answers count, time does not.
    inspector.sawResponse(dnsMessage(2, true, 0, "api.example.com", 28), 20.0, details);
    inspector.sawResponse(dnsMessage(99, true, 0, "api.example.com", 1, {a(2)}), 30.0, details);
    EXPECT_NEAR(*details.dns->responseTime, 0.3, 1e-9);
    EXPECT_EQ(details.dns->answers.back(), "192.0.2.2");
    EXPECT_EQ(inspector.pending.size(), 1u) << "query 3 stays unanswered";

    // The slower of a later exchange raises the time; a faster one does not lower it.
    inspector.sawQuery(dnsMessage(4, false, 0, "api.example.com", 1), 40.0, details);
    inspector.sawResponse(dnsMessage(4, true, 0, "api.example.com", 1), 40.01, details);
    EXPECT_NEAR(*details.dns->responseTime, 0.3, 1e-9);
}

TEST(DNSInspector, ErrorsStayOnceSeen) {
    DNSInspector inspector;
    ConnectionDetails details;
    inspector.sawResponse(dnsMessage(5, true, 3, "Nowhere.Example", 1), 1.0, details);
    ASSERT_TRUE(details.dns);
    EXPECT_EQ(*details.dns, (DNSLookup{"nowhere.example", {"A"}, {}, "NXDOMAIN", std::nullopt}))
        << "a response before any query makes the lookup from its own question";
    inspector.sawResponse(dnsMessage(6, true, 0, "nowhere.example", 28), 2.0, details);
    EXPECT_EQ(details.dns->error, "NXDOMAIN");
    EXPECT_EQ(details.dns->types, std::vector<std::string>{"A"});
    inspector.sawResponse(dnsMessage(7, true, 2, "nowhere.example", 1), 3.0, details);
    EXPECT_EQ(details.dns->error, "SERVFAIL");
}

TEST(DNSInspector, IgnoresWhatIsNotItsKindOfMessage) {
    DNSInspector inspector;
    ConnectionDetails details;
    inspector.sawQuery(dnsMessage(1, true, 0, "a.example", 1, {a(1)}), 1.0, details);
    inspector.sawResponse(dnsMessage(2, false, 0, "a.example", 1), 1.0, details);
    inspector.sawQuery(dnsMessage(3, false, 0, "", 1), 1.0, details);
    inspector.sawResponse(dnsMessage(4, true, 0, "", 1), 1.0, details);
    inspector.sawQuery(bytesOf("not dns"), 1.0, details);
    EXPECT_EQ(details, ConnectionDetails());
    EXPECT_TRUE(inspector.pending.empty());

    // A repeated id overwrites the sending time.
    inspector.sawQuery(dnsMessage(9, false, 0, "a.example", 1), 1.0, details);
    inspector.sawQuery(dnsMessage(9, false, 0, "a.example", 1), 2.0, details);
    inspector.sawResponse(dnsMessage(9, true, 0, "a.example", 1), 2.5, details);
    EXPECT_DOUBLE_EQ(*details.dns->responseTime, 0.5);
}
