// In-process round trip of a short command: access check, dispatcher, decoding, answer.
#include <benchmark/benchmark.h>

#include "app/app.h"

namespace {

using namespace trelm::app;

// Measures the in-process cost of two short commands delivered as the main window, from the access
// check through the dispatcher to the resolver. Each iteration builds a fresh Call from arguments
// prepared once, and keeps the answer from being optimised away.
void BM_GetDemoAvailabilityRoundTrip(benchmark::State& state) {
    App app(MUST(build_app_context(embedded_frontend())), std::make_shared<PlatformServices>());
    Json args = Json::object();
    for (auto _ : state) {
        bool answered = false;
        Call call;
        call.command = "get_demo_availability";
        call.args = args;
        call.window = "main";
        call.resolver = Resolver([&](Answer answer) { answered = answer.ok; });
        app.deliver_call(std::move(call), Caller{"main", true});
        benchmark::DoNotOptimize(answered);
    }
}
BENCHMARK(BM_GetDemoAvailabilityRoundTrip);

void BM_ValidateSteamIdRoundTrip(benchmark::State& state) {
    App app(MUST(build_app_context(embedded_frontend())), std::make_shared<PlatformServices>());
    // The input is a profile URL, so the command has to pull the Steam ID out of it.
    Json args = Json::parse(R"({"input":"https://steamcommunity.com/profiles/76561197960265729"})");
    for (auto _ : state) {
        Json out;
        Call call;
        call.command = "validate_steam_id";
        call.args = args;
        call.window = "main";
        call.resolver = Resolver([&](Answer answer) { out = std::move(answer.value); });
        app.deliver_call(std::move(call), Caller{"main", true});
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ValidateSteamIdRoundTrip);

}  // namespace

BENCHMARK_MAIN();
