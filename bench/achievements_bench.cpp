// Achievements: a 5,000-achievement schema answer and its progress answer decoded, checked and
// cleaned into the stored texts; the stored 5,000-item texts read back; and get_achievements
// through the dispatcher for a stored game of 200 and of 5,000 achievements (cache row read, view,
// JSON).
#include <map>
#include <memory>

#include "bench_common.h"
#include "achievements/achievements.h"

namespace {

using namespace trelm;
using namespace trelm::achievements;

// Builds Steam-style schema and progress JSON answers of any size, decodes them into items, writes
// those items into the stored texts, and times three stages. The stages are decoding with writing,
// reading the stored texts back, and get_achievements through the dispatcher on a data folder
// seeded with those texts. Every decode uses the same key, Steam ID, app id 440, leading argument
// 200 and the single instant `now`, so the stored progress and the cache row's timestamps agree.
constexpr std::string_view key = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view steam_id = "76561197960265729";
constexpr std::string_view cdn = "https://cdn.akamai.steamstatic.com";

// Each character k takes nibble k % 8 of the hashed value, so eight hex digits repeat five times;
// i = 1 gives value 0x9E3779B1 and the text "1b9773e9" five times over, while i = 0 gives forty
// zeros.
std::string hex_name(int i) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(40, '0');
    // Both operands are unsigned, so the product wraps modulo 2^32 instead of overflowing.
    unsigned value = static_cast<unsigned>(i) * 2654435761u;
    for (int k = 0; k < 40; ++k) out[k] = digits[(value >> (k % 8 * 4)) & 15];
    return out;
}

std::string schema_answer(int count) {
    std::string body = R"({"game":{"gameName":"Jeu","gameVersion":"12","availableGameStats":{"achievements":[)";
    for (int i = 0; i < count; ++i) {
        if (i) body += ',';
        std::string icon = std::string(cdn) + "/steamcommunity/public/images/apps/440/" + hex_name(i);
        // std::to_string of a bool prints "1" or "0", so "hidden" is 1 for i = 0, 7, 14 and so on,
        // and 0 otherwise.
        body += R"({"name":"ACH_)" + std::to_string(i) + R"(","defaultvalue":0,"displayName":"Succès numéro )" +
                std::to_string(i) + R"(","hidden":)" + std::to_string(i % 7 == 0) +
                R"(,"description":"Terminez le niveau )" + std::to_string(i) +
                R"( sans perdre une vie, puis revenez au camp.","icon":")" + icon + R"(.jpg","icongray":")" + icon +
                R"(.png"})";
    }
    return body + "]}}}";
}

// Every third achievement (i % 3 == 0) is achieved with unlock time 1600000000 + i, and the rest
// have 0; for 5,000 entries that makes 1,667 achieved.
std::string progress_answer(int count) {
    std::string body = R"({"playerstats":{"steamID":"76561197960265729","gameName":"Jeu","achievements":[)";
    for (int i = 0; i < count; ++i) {
        if (i) body += ',';
        body += R"({"apiname":"ACH_)" + std::to_string(i) + R"(","achieved":)" + std::to_string(i % 3 == 0) +
                R"(,"unlocktime":)" + std::to_string(i % 3 == 0 ? 1600000000 + i : 0) + "}";
    }
    return body + R"(],"success":true}})";
}

// Taken once, truncated to microseconds, and shared by every decode and by the fixture's freshness
// stamp.
const app::Instant now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());

void BM_DecodeAchievementAnswers(benchmark::State& state) {
    const std::string schema = schema_answer(5000);
    const std::string progress = progress_answer(5000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        SchemaFetch s = decode_schema_answer(200, schema, key, steam_id, 440, cdn);
        ProgressFetch p = decode_progress_answer(200, progress, key, steam_id, 440, now);
        // A decode that does not list items would make the timing meaningless, so the run stops.
        if (s.kind != SchemaFetch::Kind::Listed || p.kind != ProgressFetch::Kind::Listed) std::abort();
        // Only the last iteration's size survives into the counter; every iteration writes the
        // same texts.
        bytes = write_schema_items(s.items).size() + write_progress_items(p.items).size();
    }
    state.counters["stored_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DecodeAchievementAnswers)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_ReadStoredLists5000(benchmark::State& state) {
    // Decoding and writing happen once before the loop, so only the two reads are timed.
    SchemaFetch s = decode_schema_answer(200, schema_answer(5000), key, steam_id, 440, cdn);
    ProgressFetch p = decode_progress_answer(200, progress_answer(5000), key, steam_id, 440, now);
    const std::string schema_text = write_schema_items(s.items);
    const std::string progress_text = write_progress_items(p.items);
    for (auto _ : state) {
        auto a = read_schema_items(schema_text);
        auto b = read_progress_items(progress_text);
        if (!a.ok() || !b.ok()) std::abort();
        benchmark::DoNotOptimize(a.value().size() + b.value().size());
    }
}
BENCHMARK(BM_ReadStoredLists5000)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// A data folder whose one game has `count` achievements stored, fresh, with their progress.
struct Fixture {
    bench::AppFolder folder;
    // Seeds account 2 with game 440 and an empty cache row, then fills that row with the written
    // texts; the MUST calls end the run on any store error.
    explicit Fixture(int count) {
        auto lock = folder.take_store();
        auto& db = lock.connection();
        MUST(db.execute_batch(R"sql(
INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);
INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at, in_account) VALUES (2, 440, 'Jeu', 'steam', 'x', 1);
INSERT INTO achievement_cache (account_id, app_id) VALUES (2, 440);
)sql"));
        SchemaFetch s = decode_schema_answer(200, schema_answer(count), key, steam_id, 440, cdn);
        ProgressFetch p = decode_progress_answer(200, progress_answer(count), key, steam_id, 440, now);
        std::string fresh = app::format_rfc3339_seconds(now);
        // ?3 is bound once and fills schema_at, progress_at and attempted_at with the same
        // seconds-precision stamp of `now`.
        auto write = MUST(db.prepare(
            "UPDATE achievement_cache SET schema_json=?1, progress_json=?2, schema_at=?3, progress_at=?3, "
            "attempted_at=?3, outcome='ok', schema_outcome='ok', progress_outcome='ok' WHERE app_id=440"));
        std::string schema_text = write_schema_items(s.items);
        std::string progress_text = write_progress_items(p.items);
        MUST(write.bind(1, std::string_view(schema_text)));
        MUST(write.bind(2, std::string_view(progress_text)));
        MUST(write.bind(3, std::string_view(fresh)));
        MUST(write.run());
    }
};

// get_achievements through the dispatcher: the cache row read, both lists read, the view and its
// JSON. Goals: under 1 ms (median) for 200 achievements, under 30 ms for 5,000.
void BM_GetAchievements(benchmark::State& state) {
    // Kept across repetitions and across both arguments, so each size is seeded only once and its
    // folder lives until the program exits.
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    const int count = static_cast<int>(state.range(0));
    auto& f = fixtures[count];
    if (!f) f = std::make_unique<Fixture>(count);
    // The source, app id and expected Steam ID match the row seeded by Fixture.
    const app::Json args =
        app::Json::parse(R"({"source":"steam","appId":440,"expectedSteamId":"76561197960265729"})");
    std::size_t bytes = 0;
    // The call waits on a condition variable for its answer, which is why the benchmark is
    // registered with UseRealTime.
    for (auto _ : state) bytes = bench::call_through_dispatcher(*f->folder.app, "get_achievements", args).size();
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetAchievements)
    ->Arg(200)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
