#include <gtest/gtest.h>

#include "InspectionBytes.h"
#include "inspection/TrafficInspector.h"

namespace traffic_inspector_tests {

using namespace tardigon;
using namespace tardigon::test_support;
using Protocols = TrafficInspector::Result<std::vector<std::string>>;
using Hello = TrafficInspector::Result<TrafficInspector::ServerHello>;
using Line = TrafficInspector::Result<std::string>;

namespace {

Line request(std::string_view text) {
    return TrafficInspector::httpRequest(bytesOf(text));
}
Line status(std::string_view text) {
    return TrafficInspector::httpStatus(bytesOf(text));
}

} // namespace

TEST(TrafficInspector, OfferedProtocolsOfClientHellos) {
    using List = std::vector<std::string>;
    auto cutCiphers = clientHello({alpnExtension({"h2"})});
    cutCiphers[5 + 4 + 2 + 32 + 1] = 0xFF;
    struct Case {
        const char* what;
        Bytes bytes;
        Protocols expected;
    } cases[] = {
        {"h2 and http/1.1",
         clientHello({serverNameExtension("a.example"), alpnExtension({"h2", "http/1.1"})}),
         Protocols::found(List{"h2", "http/1.1"})},
        {"no ALPN", clientHello({serverNameExtension("a.example")}), Protocols::found(List{})},
        {"no extensions", clientHello({}), Protocols::found(List{})},
        {"the last ALPN decides", clientHello({alpnExtension({"a"}), alpnExtension({"b", ""})}),
         Protocols::found(List{"b", ""})},
        {"non-ASCII second name", clientHello({alpnExtension({"h2", "sp\xc3\xa4t", "h3"})}),
         Protocols::found(List{"h2"})},
        {"not a handshake record", bytesOf("GET / HTTP/1.1\r\n"), Protocols::none()},
        {"three bytes", {22, 3, 1}, Protocols::needMoreData()},
        {"no bytes", {}, Protocols::needMoreData()},
        {"a server hello", serverHello(0x0303, {}), Protocols::none()},
        {"cipher suites past the record", cutCiphers, Protocols::none()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrafficInspector::offeredProtocols(c.bytes), c.expected) << c.what;

    // A list name whose length runs past the extension ends the list there.
    auto truncated = clientHello({alpnExtension({"h2", "http/1.1"})});
    truncated[truncated.size() - 9] = 60;
    EXPECT_EQ(TrafficInspector::offeredProtocols(truncated), Protocols::found(List{"h2"}));
}

TEST(TrafficInspector, ServerHelloVersionAndProtocol) {
    using SH = TrafficInspector::ServerHello;
    struct Case {
        const char* what;
        Bytes bytes;
        Hello expected;
    } cases[] = {
        {"TLS 1.3 with h2", serverHello(0x0303, {tlsExtension(43, {3, 4}), alpnExtension({"h2"})}),
         Hello::found(SH{"TLS 1.3", "h2"})},
        {"without supported_versions", serverHello(0x0303, {}), Hello::found(SH{"TLS 1.2", {}})},
        {"an unknown version", serverHello(0x0300, {}), Hello::found(SH{"TLS 0x0300", {}})},
        {"TLS 1.0 and 1.1", serverHello(0x0301, {tlsExtension(43, {3, 2})}),
         Hello::found(SH{"TLS 1.1", {}})},
        {"short supported_versions", serverHello(0x0303, {tlsExtension(43, {3})}),
         Hello::found(SH{"TLS 1.2", {}})},
        {"empty ALPN list", serverHello(0x0303, {alpnExtension({})}),
         Hello::found(SH{"TLS 1.2", {}})},
        {"a later ALPN overrides", serverHello(0x0303, {alpnExtension({"h2"}), alpnExtension({})}),
         Hello::found(SH{"TLS 1.2", {}})},
        {"a client hello", clientHello({}), Hello::none()},
        {"first bytes", {22, 3, 3, 0}, Hello::needMoreData()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrafficInspector::serverHello(c.bytes), c.expected) << c.what;

    // Extensions cut short still give what was read before the cut.
    auto cut = serverHello(0x0303, {tlsExtension(43, {3, 4}), alpnExtension({"h2"})});
    cut[5 + 4 + 2 + 32 + 1 + 3] = 0x10; // extensions length far beyond the record
    EXPECT_EQ(TrafficInspector::serverHello(cut), Hello::found(SH{"TLS 1.3", "h2"}));
}

TEST(TrafficInspector, TLSRecordsWaitUpToTheCap) {
    Bytes huge{22, 3, 3, 0xFF, 0xFF};
    huge.resize(TrafficInspector::maximumLength - 1, 0);
    EXPECT_EQ(TrafficInspector::serverHello(huge), Hello::needMoreData());
    huge.resize(20000, 0);
    EXPECT_EQ(TrafficInspector::serverHello(huge), Hello::none());
    EXPECT_EQ(TrafficInspector::offeredProtocols(huge), Protocols::none());

    Bytes tiny{22, 3, 3, 0, 3, 1, 0, 0}; // record length under 4
    EXPECT_EQ(TrafficInspector::offeredProtocols(tiny), Protocols::none());
}

TEST(TrafficInspector, HTTPRequestLines) {
    std::string longTarget = "/" + std::string(599, 'x');
    struct Case {
        std::string text;
        Line expected;
    } cases[] = {
        {"GET /index.html?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", Line::found("GET /index.html?q=1")},
        {"GET  /a   HTTP/1.0 \r\n", Line::found("GET /a")},
        {"GET " + longTarget + " HTTP/1.1\r\n", Line::found("GET " + longTarget.substr(0, 500))},
        {"DELETE /item/7 HTTP/1.1\r\n", Line::found("DELETE /item/7")},
        {"G", Line::needMoreData()},
        {"PATCH", Line::needMoreData()},
        {"GETX / HTTP/1.1\r\n", Line::none()},
        {"get / HTTP/1.1\r\n", Line::none()},
        {"BREW / HTTP/1.1\r\n", Line::none()},
        {"GET /\r\n", Line::none()},
        {"GET / HTTP/1.1 extra\r\n", Line::none()},
        {"GET / SPDY/3\r\n", Line::none()},
        {"GET / HTTP/1.1", Line::needMoreData()},
        {"", Line::needMoreData()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(c.text), c.expected) << c.text;

    std::string endless = "GET /";
    endless.resize(100, 'a');
    EXPECT_EQ(request(endless), Line::needMoreData());
    endless.resize(TrafficInspector::maximumLineLength, 'a');
    EXPECT_EQ(request(endless), Line::none());
    // A line ending after the cap is out of reach, though its bytes are all there.
    EXPECT_EQ(request(endless + " HTTP/1.1\r\n"), Line::none());
}

TEST(TrafficInspector, HTTPStatusLines) {
    struct Case {
        std::string text;
        Line expected;
    } cases[] = {
        {"H", Line::needMoreData()},
        {"HT", Line::needMoreData()},
        {"HTTP/1.1 204 No Content\r\n\r\n", Line::found("204 No Content")},
        {"HTTP/1.0 404 File not found\r\n", Line::found("404 File not found")},
        {"HTTP/1.1  200 OK\r\n", Line::found(" 200 OK")},
        {"HTTP/1.1\r\n", Line::none()},
        {"HTTP/1.1 \r\n", Line::none()},
        {"SSH-2.0-OpenSSH_9.2\r\n", Line::none()},
        {"http/1.1 200 OK\r\n", Line::none()},
        {"HTTP/1.1 200 OK", Line::needMoreData()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status(c.text), c.expected) << c.text;
}

TEST(TrafficInspector, DNSMessages) {
    using M = TrafficInspector::DNSMessage;
    auto a = [](std::uint8_t x) {
        return DNSRecord{dnsName("www.example.com"), 1, {192, 0, 2, x}};
    };
    Bytes v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    auto chain =
        dnsMessage(7, true, 0, "Alias.Example.com", 1,
                   {DNSRecord{dnsName("alias.example.com"), 5, dnsName("Mid.Example.com")},
                    DNSRecord{dnsName("mid.example.com"), 5, dnsName("www.example.com")}, a(1)});
    EXPECT_EQ(TrafficInspector::dnsMessage(chain),
              (M{7,
                 true,
                 "NOERROR",
                 "alias.example.com",
                 "A",
                 {"mid.example.com", "www.example.com", "192.0.2.1"}}));

    auto mixed = dnsMessage(9, true, 0, "www.example.com", 28,
                            {DNSRecord{dnsName("www.example.com"), 28, v6},
                             DNSRecord{dnsName("www.example.com"), 1, {1, 2, 3}}, // A of 3 bytes
                             DNSRecord{dnsName("www.example.com"), 16, {3, 'a', 'b', 'c'}},
                             DNSRecord{dnsName("www.example.com"), 5, {0}}}); // CNAME to the root
    auto digits = dnsMessage(8, true, 0, "a.example", 1,
                             {DNSRecord{dnsName("a.example"), 1, {0, 9, 10, 99}},
                              DNSRecord{dnsName("a.example"), 1, {100, 199, 200, 255}}});
    EXPECT_EQ(TrafficInspector::dnsMessage(digits)->answers,
              (std::vector<std::string>{"0.9.10.99", "100.199.200.255"}));

    EXPECT_EQ(TrafficInspector::dnsMessage(mixed)->answers,
              (std::vector<std::string>{"2001:db8::1", ""}));

    struct Case {
        const char* what;
        Bytes bytes;
        std::string code;
        std::optional<std::string> name;
        std::optional<std::string> type;
    } cases[] = {
        {"NXDOMAIN", dnsMessage(1, true, 3, "nowhere.example", 1), "NXDOMAIN", "nowhere.example",
         "A"},
        {"RCODE 4", dnsMessage(1, true, 4, "a.example", 15), "RCODE4", "a.example", "TYPE15"},
        {"SERVFAIL HTTPS", dnsMessage(1, true, 2, "a.example", 65), "SERVFAIL", "a.example",
         "HTTPS"},
        {"REFUSED SVCB", dnsMessage(1, true, 5, "a.example", 64), "REFUSED", "a.example", "SVCB"},
        {"the root", dnsMessage(1, false, 0, ".", 2), "NOERROR", ".", "TYPE2"},
        {"no question", dnsMessage(1, false, 0, "", 1), "NOERROR", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto message = TrafficInspector::dnsMessage(c.bytes);
        ASSERT_TRUE(message) << c.what;
        EXPECT_EQ(message->responseCode, c.code) << c.what;
        EXPECT_EQ(message->questionName, c.name) << c.what;
        EXPECT_EQ(message->questionType, c.type) << c.what;
    }

    Bytes header = dnsMessage(1, false, 0, "", 1);
    EXPECT_FALSE(TrafficInspector::dnsMessage(Bytes(header.begin(), header.begin() + 11)));
}

TEST(TrafficInspector, BrokenDNSSectionsAndPointerLoops) {
    auto two = dnsMessage(3, true, 0, "www.example.com", 1,
                          {DNSRecord{dnsName("www.example.com"), 1, {10, 0, 0, 1}},
                           DNSRecord{dnsName("www.example.com"), 1, {10, 0, 0, 2}}});
    Bytes cutAnswer(two.begin(), two.end() - 2);
    EXPECT_EQ(TrafficInspector::dnsMessage(cutAnswer)->answers,
              std::vector<std::string>{"10.0.0.1"});

    Bytes cutQuestion(two.begin(), two.begin() + 12 + 6);
    EXPECT_FALSE(TrafficInspector::dnsMessage(cutQuestion));

    // A pointer to itself, as the question and as an answer's owner name.
    Bytes loop = dnsMessage(4, true, 0, "", 1);
    loop[5] = 1; // one question
    loop.insert(loop.end(), {0xC0, 12, 0, 1, 0, 1});
    EXPECT_FALSE(TrafficInspector::dnsMessage(loop));

    auto answerLoop =
        dnsMessage(5, true, 0, "a.example", 1, {DNSRecord{dnsName("a.example"), 1, {10, 0, 0, 1}}});
    answerLoop[7] = 2; // a second answer follows
    std::size_t at = answerLoop.size();
    answerLoop.insert(answerLoop.end(), {0xC0, static_cast<std::uint8_t>(at)});
    auto message = TrafficInspector::dnsMessage(answerLoop);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->answers, std::vector<std::string>{"10.0.0.1"});

    // Compression: an answer's owner name and CNAME target pointing back into the question.
    Bytes compressed = dnsMessage(6, true, 0, "Alias.Example.com", 1);
    compressed[7] = 1;
    compressed.insert(compressed.end(),
                      {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'w', 'w', 0xC0, 18});
    EXPECT_EQ(TrafficInspector::dnsMessage(compressed)->answers,
              std::vector<std::string>{"www.example.com"});
    // A CNAME whose name ends beyond its data is passed over.
    compressed[12 + 23 + 10 + 1] = 5;
    EXPECT_EQ(TrafficInspector::dnsMessage(compressed)->answers.size(), 0u);

    // A name longer than any real one is refused rather than assembled.
    std::string longName;
    for (int i = 0; i < 5; ++i)
        longName += std::string(60, 'a' + i) + ".";
    longName.pop_back();
    EXPECT_FALSE(TrafficInspector::dnsMessage(dnsMessage(1, false, 0, longName, 1)));
    EXPECT_TRUE(TrafficInspector::dnsMessage(dnsMessage(1, false, 0, longName.substr(0, 250), 1)));
}

} // namespace traffic_inspector_tests
