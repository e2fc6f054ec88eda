// get_library on a large account (10,000 games, 2,000 installed, 500 favourites), in-process
// through the access check, the dispatcher and the JSON text the shell writes; beside it, SQLite
// alone running the same joined query and reading every column. Compare the two medians.
#include "bench_common.h"
#include "library/library.h"

namespace {

using namespace trelm;

// Seeds account 2 with 10,000 games, their player rows, 2,000 installations and 500 favourites,
// all in one transaction. It then times get_library through the dispatcher against SQLite running
// library_game_query alone on the same file, reading every one of its 16 columns.
constexpr std::int64_t game_count = 10000;
constexpr std::int64_t installed_count = 2000;
constexpr std::int64_t favourite_count = 500;

struct Fixture : bench::AppFolder {
    Fixture() { seed(); }

    void seed() {
        auto taken = take_store();
        auto& db = taken.connection();
        MUST(db.execute_batch(
            "BEGIN;"
            "INSERT INTO account (id, source, steam_id, active, last_success_at, last_attempt_at) "
            "VALUES (2, 'steam', '76561197960265729', 1, '2024-05-01T12:00:00Z', '2024-05-01T12:00:00Z')"));
        auto game = MUST(db.prepare(
            "INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) "
            "VALUES (2, ?1, ?2, 1, 'steam-web-api', '2024-05-01T12:00:00Z')"));
        auto player = MUST(db.prepare(
            "INSERT INTO player_game (account_id, app_id, playtime_minutes, last_played, achievements_json, source, "
            "synced_at, recent_playtime_minutes) VALUES (2, ?1, ?2, '2024-04-01T20:00:00Z', ?3, 'steam-web-api', "
            "'2024-05-01T12:00:00Z', 0)"));
        auto installation = MUST(db.prepare(
            "INSERT INTO installation VALUES (2, ?1, 1, ?2, '/games/x', 'steam-local', '2024-05-01T12:00:00Z')"));
        auto favourite = MUST(db.prepare("INSERT INTO favorite VALUES (2, ?1)"));
        // Two highlights are included: one has a null description, and one has an unlock time with
        // a +02:00 offset instead of Z.
        const std::optional<std::string> summary =
            R"({"kind":"available","unlocked":12,"total":40,"highlights":[)"
            R"({"name":"Premier sang","description":"Gagner une manche","unlockedAt":"2023-01-02T10:00:00Z"},)"
            R"({"name":"Vétéran","description":null,"unlockedAt":"2023-06-02T10:00:00+02:00"}]})";
        for (std::int64_t i = 1; i <= game_count; ++i) {
            std::int64_t app_id = i * 10;
            MUST(game.bind(1, app_id));
            MUST(game.bind(2, std::string_view("Jeu numéro " + std::to_string(i))));
            MUST(game.run());
            game.reset();
            MUST(player.bind(1, app_id));
            MUST(player.bind(2, i * 7));
            // Only even-numbered games carry the achievement summary, so 5,000 rows hold JSON and
            // 5,000 hold NULL.
            MUST(player.bind(3, i % 2 == 0 ? summary : std::nullopt));
            MUST(player.run());
            player.reset();
            // The installed games are the first 2,000, with app ids 10 to 20,000.
            if (i <= installed_count) {
                MUST(installation.bind(1, app_id));
                MUST(installation.bind(2, i * 1'000'003));
                MUST(installation.run());
                installation.reset();
            }
            // 10,000 / 500 = 20, so every twentieth game (app ids 200, 400, …) is a favourite.
            if (i % (game_count / favourite_count) == 0) {
                MUST(favourite.bind(1, app_id));
                MUST(favourite.run());
                favourite.reset();
            }
        }
        MUST(db.execute_batch("COMMIT"));
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_GetLibraryThroughDispatcher(benchmark::State& state) {
    const app::Json args = app::Json::parse(R"({"source":"steam","expectedSteamId":"76561197960265729"})");
    bench::run_command_calls(state, *fixture().app, "get_library", args);
}
BENCHMARK(BM_GetLibraryThroughDispatcher)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_SqliteAloneSameQuery(benchmark::State& state) {
    // Binds the same two parameters the command's query takes: account id 2 first, then the double
    // 1.0.
    bench::run_query_alone(state, fixture().db_path(), library::library_game_query, 16, [](sqlite3_stmt* query) {
        sqlite3_bind_int64(query, 1, 2);
        sqlite3_bind_double(query, 2, 1.0);
    });
}
BENCHMARK(BM_SqliteAloneSameQuery)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
