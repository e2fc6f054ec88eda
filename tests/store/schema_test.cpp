// What the schema itself refuses and what it cascades; each statement runs on a fresh store
// that holds the demo and one active Steam account (id 2).
#include "store_fixture.h"

namespace {

using namespace trelm;
using store::Sql;
using trelm::testing::exec;
using trelm::testing::integers;

// One statement and whether execute_batch must accept it. The reason labels the failure trace.
struct SchemaCase {
    Sql sql;
    bool accepted;
    const char* why;
};

TEST(Schema, ChecksKeysAndUniqueIndexes) {
    // App id 0 is accepted for favourites, games and player data but refused for achievements and
    // tags. A favourite needs an existing account but no game row. 4294967296 is 2^32, one past
    // the largest 32-bit value. Account 1 is the demo, which may be neither active nor carry a
    // Steam ID. Own collections must be classic, with no Steam ID and no rule, while a Steam
    // collection may be dynamic and carry a Steam ID. Settings and request state allow only one
    // row each.
    const SchemaCase cases[] = {
        {"INSERT INTO account (source, steam_id, active) VALUES ('steam', '76561197960265730', 1)", false,
         "a second active account"},
        {"INSERT INTO account (source) VALUES ('demo')", false, "a second demo"},
        {"UPDATE account SET active = 1 WHERE id = 1", false, "an active demo"},
        {"UPDATE account SET steam_id = '1' WHERE id = 1", false, "a demo with a Steam ID"},
        {"INSERT INTO account (source) VALUES ('steam')", false, "a Steam account without Steam ID"},
        {"INSERT INTO account (source, steam_id) VALUES ('steam', '76561197960265729')", false,
         "the same Steam account twice"},
        {"INSERT INTO account (source, steam_id) VALUES ('other', 'x')", false, "an unknown source"},
        {"INSERT INTO favorite VALUES (2, 123456)", true, "a favourite without a game row"},
        {"INSERT INTO favorite VALUES (2, 0)", true, "favourite app id 0"},
        {"INSERT INTO favorite VALUES (2, 4294967296)", false, "app id past 32 bits"},
        {"INSERT INTO favorite VALUES (99, 1)", false, "an account that does not exist"},
        {"INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) VALUES (2, 0, 't', 's', 'd')",
         true, "game app id 0"},
        {"INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) "
         "VALUES (2, 1, 't', 2, 's', 'd')",
         false, "a flag that is not 0 or 1"},
        {"INSERT INTO installation VALUES (2, 0, 1, -1, NULL, 'steam-local', 'd')", false, "a negative size"},
        {"INSERT INTO player_game (account_id, app_id, source, synced_at, recent_playtime_minutes) "
         "VALUES (2, 0, 's', 'd', 0)",
         true, "player data of app id 0"},
        {"INSERT INTO achievement_cache (account_id, app_id) VALUES (2, 0)", false, "achievements of app 0"},
        {"INSERT INTO steam_game_tags (account_id, app_id) VALUES (2, 0)", false, "tags of app 0"},
        {"INSERT INTO steam_game_tags (account_id, app_id, tags_json) VALUES (2, 1, '[]')", false,
         "tags without their time"},
        {"INSERT INTO collection (account_id, name, origin, kind) VALUES (2, '   ', 'trelm', 'classic')", false,
         "a blank collection name"},
        {"INSERT INTO collection (account_id, name, origin, kind, steam_id) VALUES (2, 'a', 'trelm', 'classic', 'x')",
         false, "an own collection with a Steam ID"},
        {"INSERT INTO collection (account_id, name, origin, kind, filter_spec) "
         "VALUES (2, 'a', 'trelm', 'classic', 'r')",
         false, "an own collection with a rule"},
        {"INSERT INTO collection (account_id, name, origin, kind) VALUES (2, 'a', 'trelm', 'dynamic')", false,
         "an own dynamic collection"},
        {"INSERT INTO collection (account_id, name, origin, kind, steam_id) VALUES (2, 'a', 'steam', 'dynamic', 'x')",
         true, "a Steam collection"},
        {"INSERT INTO preference (id) VALUES (2)", false, "a second settings row"},
        {"INSERT INTO steam_request_state (id) VALUES (2)", false, "a second request state row"},
        {"UPDATE preference SET app_update_auto_check = 2", false, "an update flag out of range"},
        {"INSERT INTO backup_generation VALUES (2, -1, 0)", false, "a negative revision"},
        {"INSERT INTO steam_local_status VALUES (2, 'done', 'd')", false, "an unknown scan status"},
    };
    // Each case gets its own store, so an accepted statement leaves nothing behind for the next
    // one.
    for (const SchemaCase& c : cases) {
        SCOPED_TRACE(c.why);
        trelm::testing::OpenStore open;
        auto taken = open.take();
        // Account 2 is the owner that the per-account statements name. Without it, their inserts
        // would be refused for a missing account rather than for the check under test.
        exec(taken.connection(),
             "INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)");
        // Only acceptance is compared, not which constraint refused.
        EXPECT_EQ(taken.connection().execute_batch(c.sql).ok(), c.accepted);
    }
}

TEST(Schema, PlaytimeIntervalChecks) {
    // Values are positional: the seventh is the minutes, the ninth the kind and the tenth the
    // reason. A continuous interval needs minutes and no reason, an unknown one needs a reason and
    // no minutes, and an interrupted one needs a known reason and refuses zero minutes.
    const SchemaCase cases[] = {
        {"INSERT INTO playtime_interval VALUES (2, 1, 1, 1, 'a', 'b', 5, 's', 'continuous', NULL)", true, "continuous"},
        {"INSERT INTO playtime_interval VALUES (2, 1, 1, 1, 'a', 'b', NULL, 's', 'unknown', 'gap')", true, "unknown"},
        {"INSERT INTO playtime_interval VALUES (2, 1, 1, 1, 'a', 'b', 5, 's', 'unknown', 'gap')", false,
         "unknown with minutes"},
        {"INSERT INTO playtime_interval VALUES (2, 1, 1, 1, 'a', 'b', 0, 's', 'interrupted', 'gap')", false,
         "zero minutes"},
        {"INSERT INTO playtime_interval VALUES (2, 1, 1, 1, 'a', 'b', 5, 's', 'continuous', 'gap')", false,
         "continuous with a reason"},
        {"INSERT INTO playtime_interval VALUES (2, 1, 1, 1, 'a', 'b', 5, 's', 'interrupted', NULL)", false,
         "interrupted without a reason"},
        {"INSERT INTO playtime_interval VALUES (2, 1, 1, 1, 'a', 'b', 5, 's', 'interrupted', 'other')", false,
         "an unknown reason"},
    };
    for (const SchemaCase& c : cases) {
        SCOPED_TRACE(c.why);
        trelm::testing::OpenStore open;
        auto taken = open.take();
        // Account 2 and reading 1 exist in each fresh store before the interval statement runs.
        exec(taken.connection(),
             "INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
             "INSERT INTO playtime_reading (id, account_id, read_at, outcome, source) "
             "VALUES (1, 2, 'a', 'reference', 's')");
        EXPECT_EQ(taken.connection().execute_batch(c.sql).ok(), c.accepted);
    }
}

TEST(Schema, DeletesCascadeAndTheIconRevisionFollowsVisibleChanges) {
    trelm::testing::OpenStore open;
    auto taken = open.take();
    auto& db = taken.connection();
    // Favourite 10, collection 7 with member 10, reading 1 with a baseline for app 10, and an
    // achievement cache row all belong to account 2, so the deletes below can be followed through
    // each table.
    exec(db,
         "INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
         "INSERT INTO favorite VALUES (2, 10);"
         "INSERT INTO collection (id, account_id, name, origin, kind) VALUES (7, 2, 'c', 'trelm', 'classic');"
         "INSERT INTO collection_member VALUES (7, 10);"
         "INSERT INTO playtime_reading (id, account_id, read_at, outcome, source) VALUES (1, 2, 'a', 'reference', 's');"
         "INSERT INTO playtime_baseline (account_id, app_id, playtime_minutes, reading_id) VALUES (2, 10, 5, 1);"
         "INSERT INTO achievement_cache (account_id, app_id) VALUES (2, 10);");

    // Touching accessed_at alone leaves icon_revision at 0.
    exec(db, "UPDATE achievement_cache SET accessed_at = 'now'");
    EXPECT_EQ(integers(db, "SELECT icon_revision FROM achievement_cache"), std::vector<std::int64_t>{0});
    exec(db, "UPDATE achievement_cache SET schema_json = NULL");  // same value still counts
    // The two updates above each raise icon_revision by one, giving 2.
    exec(db, "UPDATE achievement_cache SET progress_outcome = 'x'");
    EXPECT_EQ(integers(db, "SELECT icon_revision FROM achievement_cache"), std::vector<std::int64_t>{2});

    // Removing the reading also removes the baseline that points at it.
    exec(db, "DELETE FROM playtime_reading");
    EXPECT_EQ(integers(db, "SELECT count(*) FROM playtime_baseline"), std::vector<std::int64_t>{0});
    // Deleting the account clears its favourites, the members of its collection and its
    // achievement cache, so the sum of the three counts is 0.
    exec(db, "DELETE FROM account WHERE id = 2");
    EXPECT_EQ(integers(db, "SELECT (SELECT count(*) FROM favorite WHERE account_id = 2) + "
                           "(SELECT count(*) FROM collection_member) + (SELECT count(*) FROM achievement_cache)"),
              std::vector<std::int64_t>{0});
    // The settings row is not removed with the account.
    EXPECT_EQ(integers(db, "SELECT count(*) FROM preference"), std::vector<std::int64_t>{1});
}

}  // namespace
