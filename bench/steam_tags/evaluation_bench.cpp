// The evaluation of dynamic collections on a generated account: 10,000 visible games, all
// described by a generated appinfo.vdf (8 store tags each from a pool of 400), and 50 rules of
// 1 to 3 tags, union and intersection mixed, about 10,000 members in all. The Steam hold-back is
// active, so no request is made. Each iteration is the second of two identical evaluations, in
// process. Goals: median under 50 ms; the membership step alone under 2 ms. The counters give the
// split (milliseconds): cache reading, membership, write transaction, listing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../bench_common.h"
#include "local/test_folders.h"
#include "steam_collections/appinfo_builder.h"
#include "steam_tags/steam_tags.h"

namespace {

using namespace trelm;
using namespace trelm::testing::appinfo;
namespace fs = std::filesystem;

// The same steam_id goes into the account row and into the evaluation call, so the evaluation
// finds that account.
constexpr const char* steam_id = "76561197960265729";
constexpr std::uint32_t game_count = 10'000;
constexpr std::uint32_t tag_pool = 400;

using bench::Random;

// Builds a filter spec with four empty groups followed by a fifth that holds the tags. For tags
// {7, 42} with union the fifth group is {"bAcceptUnion":true,"rgOptions":[7,42]}, and the string
// closes the groups array after it.
std::string rule_text(const std::vector<std::uint32_t>& tags, bool union_flag) {
    std::string groups;
    for (int n = 0; n < 4; ++n) groups += R"({"bAcceptUnion":false,"rgOptions":[]},)";
    groups += R"({"bAcceptUnion":)" + std::string(union_flag ? "true" : "false") + R"(,"rgOptions":[)";
    for (std::size_t n = 0; n < tags.size(); ++n) groups += (n ? "," : "") + std::to_string(tags[n]);
    return R"({"filterGroups":[)" + groups + R"(]}],"nFormatVersion":2,"setSuggestions":{},"strSearchText":""})";
}

// Temporary Steam folder with a generated appinfo.vdf, plus a store holding the account, 10,000
// games and 50 dynamic collections.
struct World {
    trelm::testing::TempFolder temp;
    store::SharedStore shared;
    steam_tags::TagService service;

    World() {
        fs::path root = temp.path() / "Steam";
        trelm::testing::make_steam_folder(root);
        // A fixed seed gives the same tags and rules on every run, so the timings can be compared.
        Random random{20};
        Strings strings;
        std::vector<Entry> entries;
        for (std::uint32_t n = 0; n < game_count; ++n) {
            // App ids run 10, 20, … up to 100,000 for n = 9,999, and the store rows below use the
            // same ids.
            std::uint32_t app_id = 10 + n * 10;
            Kv kv(&strings);
            kv.begin("appinfo").number("appid", app_id).begin("common").text("name", "Jeu").begin("store_tags");
            // The 8 tags are drawn from 1 to 400 with replacement, so one game can repeat a tag.
            for (int t = 0; t < 8; ++t) kv.number(std::to_string(t), 1 + random.below(tag_pool));
            kv.end().end().end().end();
            entries.push_back({app_id, kv.bytes, std::nullopt});
        }
        fs::create_directories(root / "appcache");
        trelm::testing::write_file(root / "appcache" / "appinfo.vdf", appinfo_file(entries, strings));

        shared.db_path = temp.path() / "trelm.db";
        auto taken = MUST(store::lock_store(shared));
        auto& c = taken.connection();
        // The batch opens a transaction that the COMMIT below closes, so all inserts are written
        // at once.
        MUST(c.execute_batch("BEGIN; INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', "
                             "'76561197960265729', 1)"));
        auto game = MUST(c.prepare("INSERT INTO game (account_id, app_id, title, in_account, meta_source, "
                                   "meta_synced_at) VALUES (2, ?1, 'Jeu', 1, 'steam', '2026-01-01T00:00:00Z')"));
        for (const Entry& entry : entries) {
            MUST(game.bind(1, static_cast<std::int64_t>(entry.app_id)));
            MUST(game.run());
            // Each statement is reset after it runs so it can be bound and run again for the next
            // row.
            game.reset();
        }
        auto path = MUST(c.prepare("UPDATE steam_local_config SET path=?1 WHERE id=1"));
        MUST(path.bind(1, std::string_view(root.string())));
        MUST(path.run());
        // The retry_after value set here is replaced by hold_back_now, which puts it 30 minutes
        // ahead before the evaluation.
        MUST(c.execute_batch("UPDATE steam_request_state SET retry_after='2999-01-01T00:00:00Z' WHERE id=1"));
        // ?1 appears twice, so each collection's name and its steam_id are the same text; every
        // collection gets the same added and removed lists.
        auto collection = MUST(c.prepare(
            "INSERT INTO collection (account_id, name, origin, kind, steam_id, filter_spec, steam_added_json, "
            "steam_removed_json) VALUES (2, ?1, 'steam', 'dynamic', ?1, ?2, '[5,20]', '[30]')"));
        for (int n = 0; n < 50; ++n) {
            std::vector<std::uint32_t> tags;
            std::uint32_t count = 1 + random.below(3);
            // Tags are drawn again until there are 1 to 3 distinct ones, then sorted.
            while (tags.size() < count) {
                std::uint32_t tag = 1 + random.below(tag_pool);
                if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
            }
            std::sort(tags.begin(), tags.end());
            MUST(collection.bind(1, std::string_view("règle " + std::to_string(n))));
            // n % 3 == 0 gives intersection: 17 of the 50 rules (n = 0, 3, … 48), and the other 33
            // are unions.
            MUST(collection.bind(2, std::string_view(rule_text(tags, n % 3 != 0))));
            MUST(collection.run());
            collection.reset();
        }
        MUST(c.execute_batch("COMMIT"));
        service.appinfo.environment = local::SteamEnvironment{};
    }

    // The hold-back must be read as active: a time inside the window.
    void hold_back_now() {
        auto taken = MUST(store::lock_store(shared));
        // strftime produces the same UTC form as the other timestamps, here 30 minutes after now.
        MUST(taken.connection().execute_batch(
            "UPDATE steam_request_state SET retry_after=strftime('%Y-%m-%dT%H:%M:%SZ','now','+30 minutes')"));
    }
};

void BM_SecondEvaluation(benchmark::State& state) {
    World world;
    world.hold_back_now();
    steam_tags::EvaluationTimings timings;
    // The first evaluation runs outside the timed loop, so each timed one is the second identical
    // run; the member total comes from this first result.
    auto first = steam_tags::evaluate_steam_collections_task(world.shared, world.service, steam_id, false, &timings);
    if (!first.ok()) std::abort();
    std::size_t members = 0;
    for (const auto& c : first->collections) members += c.app_ids.size();
    // Each stage's times are summed over the iterations and then divided by the iteration count,
    // so the counters are averages in milliseconds.
    double local = 0, membership = 0, write = 0, listing = 0;
    for (auto _ : state) {
        auto again = steam_tags::evaluate_steam_collections_task(world.shared, world.service, steam_id, false, &timings);
        if (!again.ok()) std::abort();
        local += timings.local_ms;
        membership += timings.membership_ms;
        write += timings.write_ms;
        listing += timings.listing_ms;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["cache_ms"] = local / n;
    state.counters["membership_ms"] = membership / n;
    state.counters["write_ms"] = write / n;
    state.counters["listing_ms"] = listing / n;
    state.counters["members"] = static_cast<double>(members);
}

// Nine repetitions are run and only the aggregates, such as median and mean, are reported.
BENCHMARK(BM_SecondEvaluation)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
