#include <gtest/gtest.h>

#include "InspectionBytes.h"
#include "inspection/ByteReader.h"
#include "inspection/ServerNameSniffer.h"

using namespace tardigon;
using namespace tardigon::test_support;
using Result = ServerNameSniffer::Result;

namespace {

Result sniff(const Bytes& bytes) {
    return ServerNameSniffer::serverName(bytes);
}
Result sniff(std::string_view text) {
    return sniff(bytesOf(text));
}

} // namespace

namespace tardigon {
void PrintTo(const ServerNameSniffer::Result& r, std::ostream* out) {
    switch (r.kind) {
    case Result::Kind::name:
        *out << "name " << r.name;
        break;
    case Result::Kind::needMoreData:
        *out << "needMoreData";
        break;
    case Result::Kind::none:
        *out << "none";
        break;
    }
}
} // namespace tardigon

TEST(ServerNameSniffer, ReadsTheClientHelloServerName) {
    auto supportedVersions = tlsExtension(43, {2, 3, 4});
    struct Case {
        const char* what;
        Bytes bytes;
        Result expected;
    } cases[] = {
        {"empty", {}, Result::needMoreData()},
        {"the record type alone", {22}, Result::needMoreData()},
        {"mixed case after supported_versions",
         clientHello({supportedVersions, serverNameExtension("Api.Example.COM")}),
         Result::named("api.example.com")},
        {"handshake type 2", clientHello({serverNameExtension("a.example")}, 2), Result::none()},
        {"name type 1", clientHello({serverNameExtension("a.example", 1)}), Result::none()},
        {"empty name", clientHello({serverNameExtension("")}), Result::none()},
        {"no server_name", clientHello({supportedVersions, alpnExtension({"h2"})}), Result::none()},
        {"no extensions", clientHello({}), Result::none()},
        {"non-ASCII name", clientHello({serverNameExtension("b\xc3\xa4r.example")}),
         Result::none()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniff(c.bytes), c.expected) << c.what;
}

TEST(ServerNameSniffer, LengthsThatPointPastTheirLimitsGiveNone) {
    // Record of length 37 with handshake type 1.
    Bytes short37{22, 3, 1, 0, 37, 1};
    short37.resize(5 + 37, 0);
    EXPECT_EQ(sniff(short37), Result::none());

    // Name length running past the record end.
    auto hello = clientHello({serverNameExtension("a.example")});
    Bytes longName = hello;
    longName[longName.size() - 9 - 2] = 0x00;
    longName[longName.size() - 9 - 1] = 0x40; // name length 64 > the 9 bytes that follow
    EXPECT_EQ(sniff(longName), Result::none());

    // An earlier extension whose length points past the extensions' end.
    auto overrun = clientHello({tlsExtension(21, {0, 0}), serverNameExtension("a.example")});
    std::size_t padding = 5 + 4 + 2 + 32 + 1 + 2 + 4 + 2 + 2; // offset of the first extension
    overrun[padding + 2] = 0xFF;
    EXPECT_EQ(sniff(overrun), Result::none());

    // Cipher-suite length beyond the record.
    auto ciphers = clientHello({serverNameExtension("a.example")});
    ciphers[5 + 4 + 2 + 32 + 1] = 0xFF;
    EXPECT_EQ(sniff(ciphers), Result::none());
}

TEST(ServerNameSniffer, WaitsForTheWholeRecordUpToTheCap) {
    Bytes partial{22, 3, 1, 0x01, 0x2C}; // says 300 bytes
    partial.resize(100, 0);
    EXPECT_EQ(sniff(partial), Result::needMoreData());

    Bytes huge{22, 3, 1, 0xFF, 0xFF}; // more than 16384 bytes of body
    huge.resize(ServerNameSniffer::maximumLength - 1, 0);
    EXPECT_EQ(sniff(huge), Result::needMoreData());
    huge.push_back(0);
    EXPECT_EQ(sniff(huge), Result::none());
    huge.resize(20000, 0);
    EXPECT_EQ(sniff(huge), Result::none());

    // Every prefix of a hello waits; the whole one answers.
    auto hello = clientHello({serverNameExtension("cdn.example.net")});
    for (std::size_t n = 0; n < hello.size(); ++n)
        ASSERT_EQ(sniff(Bytes(hello.begin(), hello.begin() + n)), Result::needMoreData()) << n;
    EXPECT_EQ(sniff(hello), Result::named("cdn.example.net"));
}

TEST(ServerNameSniffer, ReadsTheHostHeader) {
    struct Case {
        std::string text;
        Result expected;
    } cases[] = {
        {"GE", Result::needMoreData()},
        {"GETX / HTTP/1.1\r\nHost: a\r\n\r\n", Result::none()},
        {"BREW / HTTP/1.1\r\nHost: a\r\n\r\n", Result::none()},
        {"GET / HTTP/1.1\r\nHost: Api.Example.COM:8080\r\n\r\n", Result::named("api.example.com")},
        {"GET / HTTP/1.1\r\nHost: Api.Example.COM:8080\r\n", Result::needMoreData()},
        {"GET / HTTP/1.1\r\n\r\n", Result::none()},
        {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", Result::named("[::1]:8080")},
        {"GET / HTTP/1.1\r\nHost: example.org:\r\n\r\n", Result::named("example.org")},
        {"GET / HTTP/1.1\r\nHost: :8080\r\n\r\n", Result::none()},
        {"GET / HTTP/1.1\r\nHost:   \r\nHost: late.example\r\n\r\n", Result::none()},
        {"GET / HTTP/1.1\r\nHost:\r\nHost: late.example\r\n\r\n", Result::named("late.example")},
        {"GET / HTTP/1.1\r\nHost : a.example\r\nhOsT:\t b.example \t\r\n\r\n",
         Result::named("b.example")},
        {"OPTIONS * HTTP/1.1\r\nAccept: */*\r\n::Host: c.example\r\n\r\n",
         Result::named("c.example")},
        {"POST /x HTTP/1.1\r\nX-Other: 1\r\n\r\n", Result::none()},
        {"CONNECT a:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\nbody", Result::named("a.example")},
        {"SSH-2.0-OpenSSH_9.2\r\n", Result::none()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniff(c.text), c.expected) << c.text;
}

TEST(ServerNameSniffer, EndlessHeadersGiveNoneAtTheCap) {
    std::string request = "GET / HTTP/1.1\r\nX-Filler: ";
    request.resize(20000, 'a');
    EXPECT_EQ(sniff(request), Result::none());
    request.resize(ServerNameSniffer::maximumLength - 1);
    EXPECT_EQ(sniff(request), Result::needMoreData());
}

TEST(ServerNameSniffer, IsIPAddressTakesOnlyWholeAddresses) {
    struct Case {
        const char* host;
        bool address;
    } cases[] = {
        {"192.0.2.1", true},      {"2001:db8::1", true},    {"::1", true}, {"example.com", false},
        {"[2001:db8::1]", false}, {"192.0.2.1:443", false}, {"", false},   {"1.2.3", false}};
    for (const auto& c : cases)
        EXPECT_EQ(ServerNameSniffer::isIPAddress(c.host), c.address) << c.host;
}

TEST(ByteReader, FailsWithoutReadingPastEnd) {
    Bytes bytes{0x00, 0x03, 'a', 'b', 'c', 0x01, 0xFF, 0x80};
    ByteReader r{bytes, 0, 5};
    EXPECT_EQ(r.readInteger(0), 0u);
    EXPECT_EQ(r.offset, 0);
    EXPECT_TRUE(r.skipField(2));
    EXPECT_EQ(r.offset, 5);
    EXPECT_FALSE(r.readInteger(1));
    EXPECT_EQ(r.offset, 5);

    ByteReader past{bytes, 0, 4}; // the field's 3 bytes end after `end`
    EXPECT_FALSE(past.skipField(2));
    EXPECT_EQ(past.offset, 2) << "stays just past the length";
    EXPECT_FALSE(past.skipField(4));
    EXPECT_EQ(past.offset, 2);

    ByteReader text{bytes, 2, 8};
    EXPECT_EQ(text.readASCII(3), "abc");
    EXPECT_EQ(text.readInteger(2), 0x01FFu);
    EXPECT_FALSE(text.readASCII(2)) << "only one byte is left";
    EXPECT_EQ(text.offset, 7);
    EXPECT_FALSE(text.readASCII(1)) << "0x80 is not ASCII";
    EXPECT_EQ(text.offset, 8) << "moves past the bytes anyway";

    ByteReader wide{bytes, 0, 8};
    EXPECT_EQ(wide.readInteger(8), 0x000361626301FF80u);
    EXPECT_FALSE(ByteReader(bytes, 0, 8).readInteger(9));
}
