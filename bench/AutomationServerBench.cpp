// Reading one automation request through the server's gate, from the request as framed to the
// command and its parameters handed on; the command itself answers at once.

#include <benchmark/benchmark.h>

#include <string>

#include "core/automation/AutomationServer.h"

using namespace tardigon;

namespace {

void read(benchmark::State& state, const std::string& body) {
    const LocalHTTPServer::Request request{
        "POST", "/set", {{"host", "127.0.0.1:47300"}, {"x-tardigon", "bench"}}, body};
    AutomationServer::Handler handler = [](AutomationRequest::Action,
                                           const AutomationServer::Parameters& parameters,
                                           AutomationReplyCallback reply) {
        reply(Json{{"count", parameters.size()}});
    };
    AutomationServer::MainExecutor main = [](std::function<void()> work) { work(); };
    for (auto _ : state) {
        int status = 0;
        AutomationServer::handle(
            request, 47300, handler, main,
            [&status](LocalHTTPServer::Response response) { status = response.status; });
        if (status != 200)
            state.SkipWithError("the request was refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["MB"] = static_cast<double>(body.size()) / (1024 * 1024);
}

// 100,000 parameters, and as many members in an array's object, which the gate writes back as
// text: reading them once kept their order by searching those already read for every one added.
void requestWithManyMembers(benchmark::State& state) {
    std::string members;
    for (int i = 0; i < 100'000; ++i)
        members += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
    read(state, R"({"app":"com.example.mail",)" + members + R"(,"other":[{)" + members + "}]}");
}
BENCHMARK(requestWithManyMembers)->Unit(benchmark::kMillisecond);

// A request of about the same size with a few parameters, one of them long text.
void requestOfFewParameters(benchmark::State& state) {
    read(state, R"({"app":"com.example.mail","down":780,"pattern":"/api/*","body":")" +
                    std::string(2'600'000, 'A') + "\"}");
}
BENCHMARK(requestOfFewParameters)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
