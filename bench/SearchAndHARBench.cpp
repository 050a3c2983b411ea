#include "AllocationCounter.h"

#include <memory>
#include <string>
#include <vector>

#include "model/Base64.h"
#include "requests/HARExport.h"
#include "requests/RequestSearchIndex.h"
#include "requests/SearchQuery.h"

namespace tardigon {
namespace {

// A busy request log: 5,000 finished requests of a few apps with headers and small JSON bodies.
std::vector<RequestEvent> recordedRequests() {
    std::vector<RequestEvent> requests;
    const char* hosts[] = {"api.example.com", "cdn.example.com", "auth.example.org"};
    for (int i = 0; i < 5000; ++i) {
        RequestEvent e;
        e.id = "6F1C2A4E-1D2B-4C3A-9F00-" + std::to_string(100000000000 + i);
        e.state = RequestEvent::State::finished;
        e.bundleID = i % 4 == 0 ? "com.example.news" : "com.example.shop";
        e.device = "0B7E2C66-5A1F-4F0B-8D4C-6E1F2A3B4C5D";
        e.method = i % 5 == 0 ? "POST" : "GET";
        e.url = std::string("https://") + hosts[i % 3] + "/v1/items/" + std::to_string(i) +
                "?page=" + std::to_string(i % 7) + "&q=caf%C3%A9";
        e.status = i % 17 == 0 ? 503 : 200;
        e.startedAt = 1714564800 + (5000 - i) * 0.25;
        e.duration = 0.05 + (i % 40) * 0.05;
        e.bytesSent = e.method == "POST" ? 64 : 0;
        e.bytesReceived = 512 + i;
        e.requestHeaders = RequestEvent::Headers{{"Accept", "application/json"},
                                                 {"Authorization", "Bearer abc.def"},
                                                 {"User-Agent", "Shop/1.0"}};
        e.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"},
                                                  {"Cache-Control", "no-cache"},
                                                  {"Server", "edge"}};
        if (e.method == "POST")
            e.requestBody = base64Encode(R"({"item":)" + std::to_string(i) + R"(,"count":2})");
        e.responseBody = base64Encode(R"({"id":)" + std::to_string(i) +
                                      R"(,"name":"Item","tags":["a","b"],"price":12.5})");
        if (i % 50 == 0)
            e.injected = "Mocked";
        requests.push_back(std::move(e));
    }
    return requests;
}

// The request inspector filters every recorded request on each keystroke; the texts are cached
// after the first pass, so this is the steady state.
void BM_SearchCachedRequests(benchmark::State& state, const char* text) {
    // Shared, as the request log stores them: the index keys each text by its request.
    std::vector<std::shared_ptr<const RequestEvent>> requests;
    for (auto& request : recordedRequests())
        requests.push_back(std::make_shared<const RequestEvent>(std::move(request)));
    RequestSearchIndex index;
    std::optional<std::string> appName = "Shop";
    SearchQuery query(text);
    for (const auto& request : requests)
        index.text(request, appName);
    long long start = gAllocations.load();
    for (auto _ : state) {
        int matched = 0;
        for (const auto& request : requests)
            matched += query.matches(*request, appName, [&]() -> const std::string& {
                return index.text(request, appName);
            });
        benchmark::DoNotOptimize(matched);
    }
    reportAllocations(state, start);
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(requests.size()));
}
BENCHMARK_CAPTURE(BM_SearchCachedRequests, word, "café")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SearchCachedRequests, fields, "status:5xx -is:mocked slower-than:1s")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SearchCachedRequests, mixed, "api host:example.com -method:post")
    ->Unit(benchmark::kMicrosecond);

void BM_HARExport(benchmark::State& state) {
    auto requests = recordedRequests();
    long long start = gAllocations.load();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto data = HARExport::data(requests, "Tardigon", "1.0");
        bytes = data.size();
        benchmark::DoNotOptimize(data);
    }
    reportAllocations(state, start);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(requests.size()));
}
BENCHMARK(BM_HARExport)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tardigon

BENCHMARK_MAIN();
