// get_library on a large account (10,000 games, 2,000 installed, 500 favourites), in-process
// through the access check, the dispatcher and the JSON text the shell writes; beside it, SQLite
// alone running the same joined query and reading every column. Compare the two medians.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "library/library.h"
#include "store/store.h"

namespace {

using namespace trelm;

constexpr std::int64_t game_count = 10000;
constexpr std::int64_t installed_count = 2000;
constexpr std::int64_t favourite_count = 500;

struct Fixture {
    std::filesystem::path folder;
    std::unique_ptr<app::App> app;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        app = std::make_unique<app::App>(MUST(app::build_app_context(app::embedded_frontend())),
                                         std::make_shared<app::PlatformServices>());
        app->setup();
        seed();
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path db_path() const { return folder / "trelm" / "trelm.db"; }

    void seed() {
        auto shared = app->states().get<store::SharedStore>();
        auto taken = MUST(store::lock_store(*shared));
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
            MUST(player.bind(3, i % 2 == 0 ? summary : std::nullopt));
            MUST(player.run());
            player.reset();
            if (i <= installed_count) {
                MUST(installation.bind(1, app_id));
                MUST(installation.bind(2, i * 1'000'003));
                MUST(installation.run());
                installation.reset();
            }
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
    Fixture& f = fixture();
    const app::Json args = app::Json::parse(R"({"source":"steam","expectedSteamId":"76561197960265729"})");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> text;
        app::Call call;
        call.command = "get_library";
        call.args = args;
        call.window = "main";
        call.resolver = app::Resolver(
            [&](app::Answer answer) {
                if (!answer.ok) std::abort();
                std::string written = app::answer_value_text(answer);  // as the headless shell does
                std::lock_guard lock(mutex);
                text = std::move(written);
                done.notify_all();
            },
            app::Resolver::Form::ValueOrText);
        f.app->deliver_call(std::move(call), app::Caller{"main", true});
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return text.has_value(); });
        bytes = text->size();
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetLibraryThroughDispatcher)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_SqliteAloneSameQuery(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(f.db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    // The store's own page cache, so both read from memory.
    if (sqlite3_exec(db, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_stmt* query = nullptr;
    auto sql = library::library_game_query.text();
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &query, nullptr) != SQLITE_OK) std::abort();
    std::int64_t rows = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(query, 1, 2);
        sqlite3_bind_double(query, 2, 1.0);
        rows = 0;
        std::size_t touched = 0;
        while (sqlite3_step(query) == SQLITE_ROW) {
            for (int column = 0; column < 16; ++column) {
                if (sqlite3_column_type(query, column) == SQLITE_TEXT)
                    touched += static_cast<std::size_t>(sqlite3_column_bytes(query, column));
                else
                    touched += static_cast<std::size_t>(sqlite3_column_int64(query, column));
            }
            ++rows;
        }
        sqlite3_reset(query);
        benchmark::DoNotOptimize(touched);
    }
    state.counters["rows"] = static_cast<double>(rows);
    sqlite3_finalize(query);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteAloneSameQuery)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
