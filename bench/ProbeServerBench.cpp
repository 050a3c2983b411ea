// Reading one report of request events through the probe server's route, from its text to the
// request log: the reading thread's work and the main queue's together, here on one thread.

#include <benchmark/benchmark.h>

#include <string>

#include "core/http/ProbeServer.h"

using namespace tardigon;

namespace {

std::string event(const std::string& id, const std::string& more) {
    return R"({"id":")" + id +
           R"(","state":"finished","bundleID":"com.example.app","method":"GET",)"
           R"("url":"https://api.example.com/items","startedAt":1714564800,"status":200)" +
           more + "}";
}

void read(benchmark::State& state, const std::string& body) {
    RequestLog log;
    ProbeServer probe([] { return ThrottleConfiguration{}; }, log,
                      [](std::function<void()> work) { work(); });
    for (auto _ : state) {
        auto response = probe.handle({"POST", "/events", {}, body});
        if (response.status != 200)
            state.SkipWithError("the report was refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["MB"] = static_cast<double>(body.size()) / (1024 * 1024);
}

// One event whose objects hold 100,000 members each: its list of cuts, a key no event has and
// its request headers. Reading it once cost the square of the members.
void reportWithManyKeys(benchmark::State& state) {
    std::string members;
    for (int i = 0; i < 100'000; ++i)
        members += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
    read(state, "[" +
                    event("many", R"(,"cut":{)" + members + R"(},"other":{)" + members +
                                      R"(},"requestHeaders":{)" + members + "}") +
                    "]");
}
BENCHMARK(reportWithManyKeys)->Unit(benchmark::kMillisecond);

// A report of about the same size as the probe sends it: 5,000 events with a few headers each.
void reportOfTypicalEvents(benchmark::State& state) {
    std::string body = "[";
    for (int i = 0; i < 5000; ++i)
        body += (i ? "," : "") +
                event("e" + std::to_string(i),
                      R"(,"duration":0.25,"bytesReceived":5120,"requestHeaders":)"
                      R"({"Accept":"application/json","User-Agent":"Example/1.0 iPhone"},)"
                      R"("responseHeaders":{"Content-Type":"application/json",)"
                      R"("Cache-Control":"no-cache","Date":"Wed, 01 May 2024 12:00:00 GMT"},)"
                      R"("responseBody":")" +
                          std::string(400, 'A') + "\"");
    read(state, body + "]");
}
BENCHMARK(reportOfTypicalEvents)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
