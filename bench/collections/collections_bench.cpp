// get_collections on a large account (10,000 games; 150 own collections and 50 evaluated Steam
// dynamic ones holding 20,000 members), in-process through the dispatcher and the JSON text the
// shell writes; beside it, SQLite alone running the listing's joined query and reading every
// column. Compare the two medians.
#include "../bench_common.h"
#include "collections/collections.h"

namespace {

using namespace trelm;

// Seeds one account with 10,000 games, a tag catalog, 150 own collections and 50 Steam dynamic
// collections, all inside one transaction. It then times get_collections end to end through the
// dispatcher against SQLite running list_collections_query alone on the same file. Each dynamic
// row stores a rule, its fingerprint and the fingerprint of all 10,000 visible games. Half of the
// dynamic collections also get unknown entries.
constexpr std::int64_t game_count = 10000;
constexpr std::int64_t own_count = 150;
constexpr std::int64_t dynamic_count = 50;
// 150 + 50 = 200 collections of 100 members each, which gives the 20,000 members in the header.
constexpr std::int64_t members_each = 100;  // 200 collections: 20,000 members
// Only the even-numbered dynamic collections receive these, so 25 collections × 10 = 250 unknown
// rows.
constexpr std::int64_t unknown_each = 10;

// Four empty groups that do not accept unions come first, then one union group of three tag ids,
// seed % 400 + 1, + 401 and + 801. For example, seed 150 gives 151, 551 and 951; odd seeds give
// even ids, which the catalog does not hold.
std::string tag_rule(std::int64_t seed) {
    std::string groups;
    for (int i = 0; i < 4; ++i) groups += R"({"bAcceptUnion":false,"rgOptions":[]},)";
    return R"({"nFormatVersion":2,"strSearchText":"","setSuggestions":{},"filterGroups":[)" + groups +
           R"({"bAcceptUnion":true,"rgOptions":[)" + std::to_string(seed % 400 + 1) + "," +
           std::to_string(seed % 400 + 401) + "," + std::to_string(seed % 400 + 801) + "]}]}";
}

struct Fixture : bench::AppFolder {
    Fixture() { seed(); }

    void seed() {
        auto taken = take_store();
        auto& db = taken.connection();
        // BEGIN opens here and the COMMIT at the end closes it, so every insert of the seed shares
        // one transaction.
        MUST(db.execute_batch(
            "BEGIN;"
            "INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)"));
        auto game = MUST(db.prepare("INSERT INTO game (account_id, app_id, title, in_account, meta_source, "
                                    "meta_synced_at) VALUES (2, ?1, 'Jeu', 1, 'steam-web-api', 'x')"));
        for (std::int64_t i = 1; i <= game_count; ++i) {
            MUST(game.bind(1, i * 10));
            MUST(game.run());
            game.reset();
        }
        collections::TagCatalog catalog;
        // Only odd ids from 1 to 1,199 are named, 600 tags in all.
        for (std::uint32_t id = 1; id <= 1200; id += 2) catalog[id] = "Étiquette " + std::to_string(id);
        auto catalog_row = MUST(db.prepare(
            "INSERT INTO steam_tag_catalog (account_id, tags_json, observed_at) VALUES (2, ?1, 'x')"));
        MUST(catalog_row.bind(1, std::string_view(collections::write_tag_catalog_json(catalog))));
        MUST(catalog_row.run());

        std::vector<std::uint32_t> visible;
        for (std::int64_t i = 1; i <= game_count; ++i) visible.push_back(static_cast<std::uint32_t>(i * 10));
        // Every dynamic row stores this fingerprint of all 10,000 app ids, together with the rule
        // fingerprint built from the same rule and lists it holds.
        const std::string games = collections::games_fingerprint(visible);

        auto own = MUST(db.prepare("INSERT INTO collection (account_id, name, origin, kind) "
                                   "VALUES (2, ?1, 'trelm', 'classic')"));
        auto dynamic = MUST(db.prepare(
            "INSERT INTO collection (account_id, name, origin, kind, steam_id, filter_spec, steam_added_json, "
            "steam_removed_json, evaluated_at, evaluated_rule, evaluated_games) "
            "VALUES (2, ?1, 'steam', 'dynamic', ?2, ?3, '[10,20]', '[]', '2026-01-01T00:00:00Z', ?4, ?5)"));
        auto member = MUST(db.prepare("INSERT INTO collection_member VALUES (?1, ?2)"));
        auto unknown = MUST(db.prepare("INSERT INTO collection_unknown VALUES (?1, ?2)"));
        for (std::int64_t c = 0; c < own_count + dynamic_count; ++c) {
            // Names in an order unrelated to the ids, some differing only by case.
            std::string name = (c % 3 == 0 ? "Jeux " : "jeux ") + std::to_string((c * 7919) % 1000);
            std::int64_t id = 0;
            if (c < own_count) {
                MUST(own.bind(1, std::string_view(name)));
                MUST(own.run());
                own.reset();
            } else {
                std::string rule = tag_rule(c);
                MUST(dynamic.bind(1, std::string_view(name)));
                MUST(dynamic.bind(2, std::string_view("uc-" + std::to_string(c))));
                MUST(dynamic.bind(3, std::string_view(rule)));
                // The fingerprint covers the same rule text and the same '[10,20]' and '[]' lists
                // that the row stores.
                MUST(dynamic.bind(4, std::string_view(collections::rule_fingerprint(rule, "[10,20]", "[]"))));
                MUST(dynamic.bind(5, std::string_view(games)));
                MUST(dynamic.run());
                dynamic.reset();
            }
            // Whichever statement ran last, this is the rowid of the collection just inserted,
            // which the member and unknown rows refer to.
            id = sqlite3_last_insert_rowid(db.handle());
            for (std::int64_t m = 0; m < members_each; ++m) {
                MUST(member.bind(1, id));
                // m × 97 stays below 10,000 for m < 100, so each collection's members are distinct
                // app ids from 10 to 100,000.
                MUST(member.bind(2, ((c * 37 + m * 97) % game_count + 1) * 10));
                MUST(member.run());
                member.reset();
            }
            // Only dynamic collections with an even index get the unknown ids 3, 6, …, 30.
            if (c >= own_count && c % 2 == 0) {
                for (std::int64_t u = 0; u < unknown_each; ++u) {
                    MUST(unknown.bind(1, id));
                    MUST(unknown.bind(2, (u + 1) * 3));
                    MUST(unknown.run());
                    unknown.reset();
                }
            }
        }
        MUST(db.execute_batch("COMMIT"));
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_GetCollectionsThroughDispatcher(benchmark::State& state) {
    const app::Json args = app::Json::parse(R"({"source":"steam","expectedSteamId":"76561197960265729"})");
    bench::run_command_calls(state, *fixture().app, "get_collections", args);
}
BENCHMARK(BM_GetCollectionsThroughDispatcher)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_SqliteAloneListingQuery(benchmark::State& state) {
    // The query reads 13 columns, and its only parameter is account id 2.
    bench::run_query_alone(state, fixture().db_path(), collections::list_collections_query, 13,
                           [](sqlite3_stmt* query) { sqlite3_bind_int64(query, 1, 2); });
}
BENCHMARK(BM_SqliteAloneListingQuery)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
