// synchronize_steam for an account of 10,000 owned games, from a loopback stand-in for the Steam
// Web API: the request, the strict decoding and the one-transaction commit. "First" starts from
// an empty library each time; "Second" repeats an identical synchronisation on a filled one.
// Tracking is on in "Tracked", so the reading with its 10,000 baselines is measured too.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "steam/steam.h"
#include "store/store.h"

namespace {

using namespace trelm;

// The same count is written into game_count and drives the loop, so the header and the array
// always agree.
constexpr int game_count = 10000;
// This ID must stay equal to the literal in the account INSERT in World, since the session key and
// the sync call both use it.
const std::string steam_id = "76561197960265729";

// Game i gets app id 10 + 10·i, from 10 up to 100000. Its playtime is i·7 mod 5000 (i = 1000 gives
// 2000), its two-week time is i mod 90, and its last play is 1600000000 + i.
std::string owned_body() {
    std::string body = R"({"response":{"game_count":)" + std::to_string(game_count) + R"(,"games":[)";
    for (int i = 0; i < game_count; ++i) {
        // A comma goes before every element except the first, keeping the array valid JSON.
        if (i) body += ',';
        body += R"({"appid":)" + std::to_string(10 + i * 10) + R"(,"name":"Jeu numéro )" + std::to_string(i) +
                R"(","playtime_forever":)" + std::to_string(i * 7 % 5000) +
                R"(,"img_icon_url":"0123456789abcdef0123456789abcdef01234567","has_community_visible_stats":true,)"
                R"("playtime_2weeks":)" + std::to_string(i % 90) + R"(,"rtime_last_played":)" +
                std::to_string(1600000000 + i) + "}";
    }
    return body + "]}}";
}

// Every GET, whatever its path, gets the same prebuilt body. The server listens on its own thread
// so the benchmark thread can make requests to it.
struct FakeSteam {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string body = owned_body();

    FakeSteam() {
        server.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/json");
        });
        // Binding before the thread starts means `port` is already known when a World builds its
        // URL.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~FakeSteam() {
        // stop() must come before join(), because listen_after_bind blocks until the server is
        // stopped.
        server.stop();
        thread.join();
    }
};

// Each World has a fresh database folder holding one active Steam account, optionally with
// tracking on, and a session key in an in-memory vault.
struct World {
    std::filesystem::path folder;
    store::SharedStore store;
    steam::SteamSync sync;
    account::Credentials credentials{std::make_shared<account::KeyVault>(platform::make_secret_store("memory"))};

    World(const FakeSteam& fake, bool tracked) {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        store.db_path = folder / "trelm.db";
        // The path is cosmetic: the server's ".*" route answers any path.
        sync.owned_games_url = "http://127.0.0.1:" + std::to_string(fake.port) + "/IPlayerService/GetOwnedGames/v1/";
        auto lock = MUST(store::lock_store(store));
        MUST(lock.connection().execute_batch("INSERT INTO account (source, steam_id, active) VALUES ('steam', '76561197960265729', 1)"));
        // With tracking, the active account gets a playtime_tracking row dated long before any
        // game's last play.
        if (tracked)
            MUST(lock.connection().execute_batch(
                "INSERT INTO playtime_tracking (account_id, enabled_at) SELECT id, '2000-01-01T00:00:00Z' FROM account WHERE active = 1"));
        // The store lock is released here, before any synchronize() call works on the same store.
        lock.release();
        auto guard = account::lock_credentials(credentials);
        guard->session_key = account::SessionKey{steam_id, account::Secret("0123456789abcdef0123456789abcdef")};
    }
    ~World() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Any failure prints its message and aborts, so a broken synchronisation is never reported as
    // a fast one.
    void synchronize() {
        auto done = steam::sync_task(sync, store, credentials, steam_id);
        if (!done.ok()) {
            std::fprintf(stderr, "synchronisation : %s\n", done.error().message.c_str());
            std::abort();
        }
    }
};

// Timing is paused around building and destroying the World. Only synchronize() into an empty
// library is measured, while one server serves every iteration.
void First(benchmark::State& state) {
    FakeSteam fake;
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<World>(fake, state.range(0) != 0);
        state.ResumeTiming();
        world->synchronize();
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
}

// The untimed first synchronisation fills the library. Each timed one then writes identical data
// again.
void Second(benchmark::State& state) {
    FakeSteam fake;
    World world(fake, state.range(0) != 0);
    world.synchronize();
    for (auto _ : state) world.synchronize();
}

// Decoding alone, for comparison with the two above.
void Decode(benchmark::State& state) {
    std::string body = owned_body();
    for (auto _ : state) benchmark::DoNotOptimize(steam::decode_owned_games(body));
}

}  // namespace

// Arg 0 or 1 becomes the tracked flag through range(0) != 0.
BENCHMARK(First)->ArgName("tracked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(Second)->ArgName("tracked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(Decode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_MAIN();
