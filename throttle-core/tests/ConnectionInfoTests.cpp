#include <gtest/gtest.h>

#include "model/ConnectionActivity.h"
#include "model/ConnectionDetails.h"
#include "model/ConnectionInfo.h"

using namespace tardigon;

namespace {

ConnectionInfo connection(Transport transport, std::string port, ConnectionDetails details = {}) {
    ConnectionInfo info;
    info.id = *UUID::fromString("6F1D3C2A-0B4E-4F5A-9C8D-7E6F5A4B3C2D");
    info.ruleID = *UUID::fromString("11111111-2222-3333-4444-555555555555");
    info.host = "93.184.216.34";
    info.port = std::move(port);
    info.transport = transport;
    info.details = std::move(details);
    return info;
}

} // namespace

TEST(ConnectionInfo, KindTakesTheFirstRowThatApplies) {
    ConnectionDetails dnsAndTLS;
    dnsAndTLS.dns = DNSLookup{"example.com", {"A"}, {}, {}, {}};
    dnsAndTLS.tlsVersion = "TLS 1.3";
    ConnectionDetails tls;
    tls.tlsVersion = "TLS 1.2";
    ConnectionDetails emptyOffer;
    emptyOffer.offeredProtocols = std::vector<std::string>{};
    ConnectionDetails http;
    http.httpRequest = "GET /";
    ConnectionDetails onlyNegotiated;
    onlyNegotiated.negotiatedProtocol = "h2";
    ConnectionDetails onlyStatus;
    onlyStatus.httpStatus = "200 OK";

    struct Case {
        Transport transport;
        const char* port;
        ConnectionDetails details;
        const char* kind;
    } cases[] = {
        {Transport::udp, "443", {}, "QUIC"},
        {Transport::udp, "4433", {}, "UDP"},
        {Transport::udp, "0443", {}, "UDP"},
        {Transport::udp, "", {}, "UDP"},
        {Transport::tcp, "443", {}, "TCP"},
        {Transport::udp, "53", dnsAndTLS, "DNS"},
        {Transport::tcp, "443", tls, "HTTPS"},
        {Transport::tcp, "443", emptyOffer, "HTTPS"},
        {Transport::udp, "80", http, "HTTP"},
        {Transport::tcp, "443", onlyNegotiated, "TCP"},
        {Transport::udp, "443", onlyNegotiated, "QUIC"},
        {Transport::udp, "80", onlyStatus, "UDP"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connection(c.transport, c.port, c.details).kind(), c.kind)
            << c.port << " " << encodeText(c.details);
}

TEST(ConnectionInfo, DisplayHostIsTheLookedUpNameElseTheHost) {
    ConnectionDetails details;
    details.dns = DNSLookup{"api.example.com", {"A"}, {"10.0.0.1"}, {}, {}};
    EXPECT_EQ(connection(Transport::udp, "53", details).displayHost(), "api.example.com");
    EXPECT_EQ(connection(Transport::udp, "53").displayHost(), "93.184.216.34");
}

TEST(ConnectionInfo, OpenOnlyWhileOutcomeIsAbsent) {
    auto info = connection(Transport::tcp, "443");
    EXPECT_TRUE(info.isOpen());
    info.outcome = "";
    EXPECT_FALSE(info.isOpen());

    auto later = connection(Transport::tcp, "443");
    later.duration = 1.5;
    EXPECT_NE(later, connection(Transport::tcp, "443")) << "snapshots of one connection differ";
}

TEST(ConnectionInfo, JSONFormKeepsFieldsInOrderAndLeavesAbsentOnesOut) {
    auto info = connection(Transport::udp, "53");
    info.bytesUploaded = 18446744073709551615ULL;
    info.bytesDownloaded = 120;
    info.duration = 0.25;
    EXPECT_EQ(
        encodeText(info),
        R"({"id":"6F1D3C2A-0B4E-4F5A-9C8D-7E6F5A4B3C2D","ruleID":"11111111-2222-3333-4444-555555555555",)"
        R"("host":"93.184.216.34","port":"53","transport":"UDP","bytesUploaded":18446744073709551615,)"
        R"("bytesDownloaded":120,"duration":0.25,"failed":false,"details":{}})");
    auto back = decodeText<ConnectionInfo>(encodeText(info));
    EXPECT_EQ(back, info);
    EXPECT_TRUE(back.isOpen());

    Json withNullOutcome = encode(info);
    withNullOutcome["outcome"] = nullptr;
    withNullOutcome["unknown"] = 1;
    EXPECT_EQ(decode<ConnectionInfo>(withNullOutcome), info);

    info.outcome = "Closed by the server";
    info.failed = true;
    EXPECT_EQ(decodeText<ConnectionInfo>(encodeText(info)), info);
}

TEST(ConnectionInfo, ReadingFailsWithoutRequiredKeysOrWithAnUnknownTransport) {
    Json good = encode(connection(Transport::tcp, "443"));
    for (const char* key : {"failed", "details", "id", "transport", "duration"}) {
        Json bad = good;
        bad.erase(key);
        EXPECT_THROW(decode<ConnectionInfo>(bad), DecodingError) << key;
    }
    for (const char* transport : {"tcp", "Udp", "QUIC", ""}) {
        Json bad = good;
        bad["transport"] = transport;
        EXPECT_THROW(decode<ConnectionInfo>(bad), DecodingError) << transport;
    }
    Json fractional = good;
    fractional["bytesUploaded"] = 10.5;
    EXPECT_THROW(decode<ConnectionInfo>(fractional), DecodingError);
}

TEST(ConnectionDetails, EmptyOfferedListStaysDistinctFromAbsent) {
    ConnectionDetails empty;
    EXPECT_EQ(encodeText(empty), "{}");
    EXPECT_EQ(decodeText<ConnectionDetails>("{}"), empty);

    ConnectionDetails offered;
    offered.offeredProtocols = std::vector<std::string>{};
    EXPECT_EQ(encodeText(offered), R"({"offeredProtocols":[]})");
    auto back = decodeText<ConnectionDetails>(encodeText(offered));
    ASSERT_TRUE(back.offeredProtocols.has_value());
    EXPECT_TRUE(back.offeredProtocols->empty());
    EXPECT_NE(back, empty);
    EXPECT_FALSE(decodeText<ConnectionDetails>(R"({"offeredProtocols":null})").offeredProtocols);
}

TEST(ConnectionDetails, RoundTripsEveryFieldAndComparesExactly) {
    ConnectionDetails full;
    full.remoteAddress = "[2001:db8::1]:443";
    full.process = "curl";
    full.connectTime = 0.012;
    full.firstByteTime = 0.5;
    full.tlsVersion = "TLS 1.3";
    full.negotiatedProtocol = "h2";
    full.offeredProtocols = std::vector<std::string>{"h2", "http/1.1"};
    full.httpRequest = "GET /index.html";
    full.httpStatus = "200 OK";
    full.dns = DNSLookup{"example.com", {"A", "AAAA"}, {"1.2.3.4"}, "NXDOMAIN", 0.03};
    EXPECT_EQ(decodeText<ConnectionDetails>(encodeText(full)), full);

    auto reordered = full;
    reordered.offeredProtocols = std::vector<std::string>{"http/1.1", "h2"};
    EXPECT_NE(reordered, full);
    auto slower = full;
    slower.dns->responseTime = 0.04;
    EXPECT_NE(slower, full);

    EXPECT_THROW(decodeText<ConnectionDetails>(R"({"offeredProtocols":"h2"})"), DecodingError);
    EXPECT_THROW(decodeText<ConnectionDetails>("[]"), DecodingError);
}

TEST(DNSLookup, EmptyListsAreWrittenAndOptionalsLeftOut) {
    DNSLookup lookup{"example.com", {}, {}, {}, {}};
    EXPECT_EQ(encodeText(lookup), R"({"name":"example.com","types":[],"answers":[]})");
    EXPECT_EQ(decodeText<DNSLookup>(encodeText(lookup)), lookup);
    EXPECT_THROW(decodeText<DNSLookup>(R"({"name":"example.com","types":[]})"), DecodingError);
}

TEST(ConnectionActivity, RoundTripsConnectionsAndHosts) {
    ConnectionActivity activity;
    activity.connections.push_back(connection(Transport::tcp, "443"));
    activity.hosts.push_back(HostActivity{"example.com", 3, 1, 1, 100, 2000, 0});
    activity.hosts.push_back(HostActivity{"cdn.example.com", 1, 0, 0, 10, 20, 12.5});
    Json j = encode(activity);
    EXPECT_EQ(
        encodeJSONText(j["hosts"][1]),
        R"({"host":"cdn.example.com","connections":1,"openConnections":0,)"
        R"("failedConnections":0,"bytesUploaded":10,"bytesDownloaded":20,"lastSeenAgo":12.5})");
    EXPECT_EQ(decode<ConnectionActivity>(j), activity);
    EXPECT_EQ(activity.hosts[0].id(), "example.com");

    j["hosts"][0].erase("lastSeenAgo");
    EXPECT_THROW(decode<ConnectionActivity>(j), DecodingError);
    EXPECT_THROW(decodeText<ConnectionActivity>(R"({"connections":[]})"), DecodingError);
}
