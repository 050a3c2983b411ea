// The passive parsers on the relays' paths: sniffing a browser-sized ClientHello, reading a
// full-sized DNS answer, and the worst case of a relay that hands over a 16 KB buffer one byte
// at a time, each call starting from the beginning.

#include "AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "inspection/ServerNameSniffer.h"
#include "inspection/StreamInspector.h"
#include "inspection/TrafficInspector.h"

using namespace tardigon;

namespace {

Bytes capture(const std::string& name) {
    std::ifstream in(TARDIGON_SOURCE_DIR "/fuzz/corpus/TrafficInspectorFuzzer/" + name,
                     std::ios::binary);
    if (!in)
        throw std::runtime_error("missing capture " + name);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put16(Bytes& b, std::size_t at, std::size_t value) {
    b[at] = static_cast<std::uint8_t>(value >> 8);
    b[at + 1] = static_cast<std::uint8_t>(value);
}

// openssl's ClientHello grown to 517 bytes, a browser's size, with a padding extension.
Bytes clientHello517() {
    Bytes hello = capture("tls-0-upload");
    std::size_t pad = 517 - hello.size() - 4;
    hello.insert(hello.end(),
                 {0, 21, static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)});
    hello.resize(517, 0);
    put16(hello, 3, hello.size() - 5);
    hello[6] = 0;
    put16(hello, 7, hello.size() - 9);
    // The extensions length sits right after the compression methods.
    std::size_t at = 43;
    at += 1 + hello[at];
    at += 2 + hello[at] * 256u + hello[at + 1];
    at += 1 + hello[at];
    put16(hello, at, hello.size() - at - 2);
    return hello;
}

// dnsmasq's answer to a CNAME chain, grown to 512 bytes with more A records and a TXT filler.
Bytes dnsAnswer512() {
    Bytes message = capture("dns-2-response");
    std::size_t answers = message[6] * 256u + message[7];
    while (message.size() + 16 + 12 <= 512) {
        message.insert(message.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0,
                                       static_cast<std::uint8_t>(answers)});
        ++answers;
    }
    std::size_t filler = 512 - message.size() - 12;
    message.insert(message.end(),
                   {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 60, static_cast<std::uint8_t>(filler >> 8),
                    static_cast<std::uint8_t>(filler)});
    message.resize(512, 'x');
    put16(message, 6, answers + 1);
    return message;
}

template <class Call> void repeat(benchmark::State& state, const Bytes& bytes, Call call) {
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(call(bytes));
    reportAllocations(state, start);
}

void BM_SniffClientHello517(benchmark::State& state) {
    Bytes hello = clientHello517();
    if (ServerNameSniffer::serverName(hello).name != "media.tardigon.test")
        throw std::runtime_error("the padded hello does not read");
    repeat(state, hello, ServerNameSniffer::serverName);
}
BENCHMARK(BM_SniffClientHello517);

void BM_OfferedProtocolsClientHello517(benchmark::State& state) {
    repeat(state, clientHello517(), TrafficInspector::offeredProtocols);
}
BENCHMARK(BM_OfferedProtocolsClientHello517);

void BM_DNSAnswer512(benchmark::State& state) {
    Bytes message = dnsAnswer512();
    auto parsed = TrafficInspector::dnsMessage(message);
    if (!parsed || parsed->answers.size() < 25)
        throw std::runtime_error("the 512-byte answer does not read");
    state.counters["answers"] = static_cast<double>(parsed->answers.size());
    repeat(state, message, TrafficInspector::dnsMessage);
}
BENCHMARK(BM_DNSAnswer512);

// A hostile 64 KB datagram: thousands of CNAME answers whose names all lead, through
// pointers, into one long run of labels. The longest name DNS allows bounds each one.
Bytes hostileDNSMessage() {
    Bytes message{0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
    std::size_t run = message.size();
    for (int i = 0; i < 120; ++i)
        message.insert(message.end(), {1, static_cast<std::uint8_t>('a' + i % 26)});
    message.insert(message.end(), {0xC0, 12});
    std::size_t answers = 0;
    while (message.size() + 14 <= 65535) {
        message.insert(message.end(), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2,
                                       static_cast<std::uint8_t>(0xC0 | run >> 8),
                                       static_cast<std::uint8_t>(run)});
        ++answers;
    }
    put16(message, 6, answers);
    return message;
}

void BM_DNSHostileMessage(benchmark::State& state) {
    Bytes message = hostileDNSMessage();
    state.counters["answers"] =
        static_cast<double>(TrafficInspector::dnsMessage(message)->answers.size());
    repeat(state, message, TrafficInspector::dnsMessage);
}
BENCHMARK(BM_DNSHostileMessage)->Unit(benchmark::kMicrosecond);

// One iteration is the whole series of calls: 16389 of them, over prefixes of 1 to 16389
// bytes. The figure per call is the iteration time divided by 16389.
template <class Call> void everyPrefix(benchmark::State& state, const Bytes& buffer, Call call) {
    long long start = gAllocations.load();
    for (auto _ : state)
        for (std::size_t n = 1; n <= buffer.size(); ++n)
            benchmark::DoNotOptimize(call(std::span(buffer).first(n)));
    reportAllocations(state, start);
    state.counters["calls"] = static_cast<double>(buffer.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

Bytes endlessHeaders() {
    std::string text = "GET / HTTP/1.1\r\n";
    while (text.size() < ServerNameSniffer::maximumLength)
        text += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    text.resize(ServerNameSniffer::maximumLength);
    return Bytes(text.begin(), text.end());
}

Bytes endlessRecord() {
    Bytes record(ServerNameSniffer::maximumLength, 0x42);
    const std::uint8_t header[] = {22, 3, 3, 0xFF, 0xFF}; // a record longer than 16384 bytes
    std::copy(std::begin(header), std::end(header), record.begin());
    return record;
}

void BM_SniffHeadersByteAtATime(benchmark::State& state) {
    everyPrefix(state, endlessHeaders(), ServerNameSniffer::serverName);
}
BENCHMARK(BM_SniffHeadersByteAtATime)->Unit(benchmark::kMillisecond);

void BM_SniffTLSRecordByteAtATime(benchmark::State& state) {
    everyPrefix(state, endlessRecord(), ServerNameSniffer::serverName);
}
BENCHMARK(BM_SniffTLSRecordByteAtATime)->Unit(benchmark::kMicrosecond);

// The stream inspector gathers the bytes itself: one chunk of one byte per call.
void BM_StreamInspectorByteAtATime(benchmark::State& state) {
    Bytes record = endlessRecord();
    long long start = gAllocations.load();
    for (auto _ : state) {
        StreamInspector inspector;
        ConnectionDetails details;
        for (std::size_t n = 0; n < record.size(); ++n) {
            inspector.sawDownload(std::span(record).subspan(n, 1), details);
            inspector.sawUpload(std::span(record).subspan(n, 1), details);
        }
        benchmark::DoNotOptimize(details);
    }
    reportAllocations(state, start);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size() * 2));
}
BENCHMARK(BM_StreamInspectorByteAtATime)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
