// Taking the store: first opening, the migration runner from every older version with its data
// steps, the refusal of newer databases without a byte changed, and failures that leave the
// store closed so the next taker tries again.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "store_fixture.h"

namespace {

using namespace trelm;
using store::Connection;
using store::Sql;
using trelm::testing::exec;
using trelm::testing::integers;
using trelm::testing::TempFolder;

// Entry i sets user_version to i + 1, so the version recorded after migration i counts the
// migrations applied. For example, database_at(path, 5) runs migrations 0 to 4 and leaves
// user_version at 5.
constexpr Sql version_after[] = {
    "PRAGMA user_version = 1",  "PRAGMA user_version = 2",  "PRAGMA user_version = 3",
    "PRAGMA user_version = 4",  "PRAGMA user_version = 5",  "PRAGMA user_version = 6",
    "PRAGMA user_version = 7",  "PRAGMA user_version = 8",  "PRAGMA user_version = 9",
    "PRAGMA user_version = 10", "PRAGMA user_version = 11", "PRAGMA user_version = 12",
    "PRAGMA user_version = 13",
};

// A database as a build with only the first `count` migrations left it.
Connection database_at(const std::filesystem::path& path, int count) {
    // The parent folders are created first because opening a SQLite path inside a folder that does
    // not exist fails.
    std::filesystem::create_directories(path.parent_path());
    Connection connection = MUST(Connection::open(path.string()));
    // Each migration and its version bump share one immediate transaction, so the recorded version
    // always matches the steps applied. A count of 0 leaves a database file with no tables at
    // version 0.
    for (int i = 0; i < count; ++i) {
        exec(connection, "BEGIN IMMEDIATE");
        exec(connection, store::migrations()[i]);
        exec(connection, version_after[i]);
        exec(connection, "COMMIT");
    }
    // The connection is returned open so callers can seed rows at that version. Callers close it
    // by leaving a scope before the store opens the file.
    return connection;
}

// Reads the file as raw bytes so that a comparison catches any change, including in the header. A
// missing file reads as an empty string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows of the old summaries, for databases from before migration 5.
void seed_summaries(Connection& connection) {
    // Account 2 is active and account 3 is inactive. Account 1 is not inserted here, yet one
    // summary row below uses it.
    exec(connection,
         "INSERT INTO account (id, source, steam_id, active) VALUES "
         "(2, 'steam', '76561197960265729', 1), (3, 'steam', '76561197960265730', 0)");
    // Only the rows for 2/440 and 3/730 are expected in achievement_cache after the upgrade. The
    // app id 0 row, the NULL row and the account 1 row are left behind.
    exec(connection,
         "INSERT INTO player_game (account_id, app_id, achievements_json, source, synced_at) VALUES "
         "(2, 440, 'A', 'steam-web-api', 't'), "   // copied
         "(2, 0, 'B', 'steam-web-api', 't'), "     // app id 0: no achievement row can hold it
         "(2, 570, NULL, 'steam-web-api', 't'), "  // nothing to keep
         "(1, 10, 'C', 'steam-web-api', 't'), "    // the demo account
         "(3, 730, 'D', 'steam-web-api', 't')");   // an inactive Steam account: copied too
}

// Playtime history for a database at version 10, before the unresolved floors existed.
void seed_playtime(Connection& connection) {
    // The same two accounts as for the summaries, so the intervals below can reference readings of
    // an active and an inactive account.
    exec(connection,
         "INSERT INTO account (id, source, steam_id, active) VALUES "
         "(2, 'steam', '76561197960265729', 1), (3, 'steam', '76561197960265730', 0)");
    // Readings 5 and 6 share a timestamp, so among same-time readings only the id orders them.
    // Reading 3 is the last reference reading of account 2.
    exec(connection,
         "INSERT INTO playtime_reading (id, account_id, read_at, outcome, source) VALUES "
         "(1, 2, '2024-01-01T00:00:00Z', 'reference', 'steam-web-api'), "
         "(2, 2, '2024-01-02T00:00:00Z', 'measured', 'steam-web-api'), "
         "(3, 2, '2024-01-03T00:00:00Z', 'reference', 'steam-web-api'), "
         "(5, 3, '2024-02-01T00:00:00Z', 'measured', 'steam-web-api'), "
         "(6, 3, '2024-02-01T00:00:00Z', 'reference', 'steam-web-api')");
    // Each interval's app id matches a baseline below, or deliberately lacks one. The expected
    // outcome is checked after the upgrade through account_id * 1000 + app_id.
    exec(connection,
         "INSERT INTO playtime_interval (account_id, app_id, start_reading_id, end_reading_id, started_at, "
         "ended_at, minutes, source, quality, reason) VALUES "
         // a later reference of the account: unresolved, baseline dropped
         "(2, 100, 1, 2, '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z', 5, 'steam-web-api', 'continuous', NULL), "
         // ends at that very reference: kept
         "(2, 200, 2, 3, '2024-01-02T00:00:00Z', '2024-01-03T00:00:00Z', 5, 'steam-web-api', 'continuous', NULL), "
         // no baseline at all: unresolved
         "(2, 300, 1, 2, '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z', 5, 'steam-web-api', 'continuous', NULL), "
         // a reference at the same time but with a greater id: unresolved
         "(3, 500, 5, 5, '2024-02-01T00:00:00Z', '2024-02-01T00:00:00Z', 5, 'steam-web-api', 'continuous', NULL), "
         // ends at the last reading of its account: kept
         "(3, 600, 5, 6, '2024-02-01T00:00:00Z', '2024-02-01T00:00:00Z', 5, 'steam-web-api', 'continuous', NULL)");
    // The baseline for (2, 400) has no interval, so nothing makes it unresolved and it survives.
    // The baselines for (2, 100) and (3, 500) point at readings with a later reference, so they
    // are dropped.
    exec(connection,
         "INSERT INTO playtime_baseline (account_id, app_id, playtime_minutes, reading_id) VALUES "
         "(2, 100, 10, 2), (2, 200, 10, 3), (2, 400, 10, 3), (3, 500, 10, 5), (3, 600, 10, 6)");
}

// Starts from every version below SCHEMA_VERSION, from an empty file up to one migration short.
TEST(Migrations, EveryOlderVersionIsBroughtToThirteenWithItsDataSteps) {
    for (int version = 0; version < store::SCHEMA_VERSION; ++version) {
        // Tags each failure with the starting version, since one test body covers all of them.
        SCOPED_TRACE("from version " + std::to_string(version));
        TempFolder folder;
        auto path = folder.path() / "trelm.db";
        {
            // The inner scope closes the old connection before open_store opens the same file.
            Connection old = database_at(path, version);
            // Version 0 has no tables yet, so there is nothing to seed. The summaries only exist
            // before migration 5.
            if (version >= 1 && version < 5) seed_summaries(old);
            if (version == 10) seed_playtime(old);
        }
        Connection upgraded = MUST(store::open_store(path));
        // Every starting version must end at 13, with no transaction left open by the migration
        // runner.
        EXPECT_EQ(MUST(store::check_schema_version(upgraded)), 13);
        EXPECT_FALSE(upgraded.in_transaction());
        if (version >= 1 && version < 5) {
            // `schema_json IS NULL` comes back as 0 or 1, so all columns after legacy_json can be
            // read as integers.
            auto rows = MUST(upgraded.prepare(
                "SELECT account_id, app_id, legacy_json, schema_json IS NULL, has_positive, request_seq, "
                "icon_revision FROM achievement_cache ORDER BY account_id, app_id"));
            std::vector<std::string> seen;
            while (MUST(rows.step())) {
                // The last four integers are joined with no separator. "2/440/A/1000" therefore
                // reads as schema_json IS NULL = 1, with has_positive, request_seq and
                // icon_revision all 0.
                seen.push_back(std::to_string(MUST(rows.integer(0))) + "/" + std::to_string(MUST(rows.integer(1))) +
                               "/" + MUST(rows.text(2)) + "/" + std::to_string(MUST(rows.integer(3))) +
                               std::to_string(MUST(rows.integer(4))) + std::to_string(MUST(rows.integer(5))) +
                               std::to_string(MUST(rows.integer(6))));
            }
            EXPECT_EQ(seen, (std::vector<std::string>{"2/440/A/1000", "3/730/D/1000"}));
        }
        if (version == 10) {
            // Multiplying the account by 1000 packs each (account, app) pair into one integer. For
            // example, account 2 and app 100 give 2100.
            EXPECT_EQ(integers(upgraded, "SELECT account_id * 1000 + app_id FROM playtime_unresolved_floor "
                                         "ORDER BY 1"),
                      (std::vector<std::int64_t>{2100, 2300, 3500}));
            EXPECT_EQ(integers(upgraded, "SELECT account_id * 1000 + app_id FROM playtime_baseline ORDER BY 1"),
                      (std::vector<std::int64_t>{2200, 2400, 3600}));
            // The five seeded intervals are all kept. Only baselines move into the unresolved
            // floors.
            EXPECT_EQ(integers(upgraded, "SELECT count(*) FROM playtime_interval"), std::vector<std::int64_t>{5});
        }
        // Seeds arrive exactly once, whatever the starting version.
        EXPECT_EQ(integers(upgraded, "SELECT app_id FROM favorite WHERE account_id = 1 ORDER BY 1"),
                  (std::vector<std::int64_t>{900001, 900003}));
        // Exactly one preference row, whatever the starting version, so the seed is not repeated
        // by later migrations.
        EXPECT_EQ(integers(upgraded, "SELECT count(*) FROM preference"), std::vector<std::int64_t>{1});
        EXPECT_EQ(integers(upgraded, "SELECT choice_generation FROM steam_local_config"),
                  std::vector<std::int64_t>{0});
    }
}

TEST(Opening, FreshStoreIsCreatedPrivateInWalAndKeptOpen) {
    TempFolder folder;
    store::SharedStore shared;
    // Two folder levels that do not exist yet, so lock_store must create both share and
    // share/trelm.
    shared.db_path = folder.path() / "share" / "trelm" / "trelm.db";
    sqlite3* first;
    {
        // The scope releases the lock before the second take below.
        auto taken = MUST(store::lock_store(shared));
        // The raw handle is remembered so the second take can prove it was given the same
        // connection.
        first = taken.connection().handle();
        auto journal = MUST(taken.connection().prepare("PRAGMA journal_mode"));
        ASSERT_TRUE(MUST(journal.step()));
        EXPECT_EQ(MUST(journal.text(0)), "wal");
        EXPECT_EQ(integers(taken.connection(), "PRAGMA foreign_keys"), std::vector<std::int64_t>{1});
        EXPECT_EQ(MUST(store::check_schema_version(taken.connection())), 13);
    }
    // Both created folders are checked, not only the one that holds the database.
    for (auto created : {folder.path() / "share", folder.path() / "share" / "trelm"}) {
        struct stat info;
        ASSERT_EQ(stat(created.c_str(), &info), 0);
        // Masking with 0777 drops the file-type bits. 0700 means owner-only read, write and
        // search.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << created;
    }
    // The second take returns the same handle, so the shared store keeps the connection open
    // between takers instead of reopening it.
    EXPECT_EQ(MUST(store::lock_store(shared)).connection().handle(), first);
}

TEST(Opening, NewerDatabasesAreRefusedWithoutAByteChanged) {
    struct Case {
        Sql version;
        bool wal;  // left by a newer build with frames still in its write-ahead log
        const char* why;
    };
    // Version 14 is one past the 13 this build knows. A negative user_version must also count as
    // not ours.
    const Case cases[] = {
        {"PRAGMA user_version = 14", false, "one version ahead"},
        {"PRAGMA user_version = -1", false, "negative"},
        {"PRAGMA user_version = 14", true, "unmerged write-ahead log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempFolder folder;
        auto path = folder.path() / "trelm.db";
        {
            Connection newer = MUST(Connection::open(path.string()));
            // WAL mode is switched on before the writes, so the table and the version land in the
            // -wal file rather than in the main file.
            if (c.wal) exec(newer, "PRAGMA journal_mode = WAL");
            exec(newer, "CREATE TABLE future (x)");
            exec(newer, "INSERT INTO future VALUES (1)");
            exec(newer, c.version);
            newer.keep_file_on_close();
        }
        auto wal = folder.path() / "trelm.db-wal";
        // Confirms the setup: a -wal file is left only in the WAL case, so the byte comparison
        // below really covers it.
        ASSERT_EQ(std::filesystem::exists(wal), c.wal);
        std::string before = file_bytes(path);
        std::string wal_before = c.wal ? file_bytes(wal) : "";
        // Two takes, each with a fresh SharedStore, so the refusal repeats rather than happening
        // only once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            store::SharedStore shared;
            shared.db_path = path;
            ::testing::internal::CaptureStderr();
            auto taken = store::lock_store(shared);
            // Unlike the failures in the tests below, this refusal writes no diagnostic to stderr.
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
            ASSERT_FALSE(taken.ok());
            EXPECT_EQ(taken.error().kind, app::ErrorKind::Storage);
            EXPECT_EQ(taken.error().message, app::messages::storage_newer);
            // Nothing is kept open after the refusal, so the next taker starts from a closed
            // store.
            EXPECT_FALSE(shared.connection->connection.has_value());
            // The main file must be byte for byte unchanged. Merging the log or writing the header
            // would alter it.
            EXPECT_EQ(file_bytes(path), before);
            if (c.wal) {
                EXPECT_EQ(file_bytes(wal), wal_before);
            }
        }
    }
}

TEST(Opening, AFailedMigrationLeavesNoTraceAndTheNextTakerResumes) {
    TempFolder folder;
    auto path = folder.path() / "trelm.db";
    {
        // Stops at version 5. The extra table is created outside the migration runner.
        Connection old = database_at(path, 5);
        exec(old, "CREATE TABLE collection (x)");  // in the way of migration 6
    }
    store::SharedStore shared;
    shared.db_path = path;
    ::testing::internal::CaptureStderr();
    auto refused = store::lock_store(shared);
    std::string diagnostic = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.ok());
    // A failed migration answers the generic storage message, not storage_newer.
    EXPECT_EQ(refused.error().message, app::messages::storage);
    // rfind with position 0 only matches at the start, so this is a starts-with check on the
    // prefix.
    EXPECT_EQ(diagnostic.rfind("trelm : base locale : ", 0), 0u) << diagnostic;
    // Exactly one newline means the diagnostic is a single line.
    EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1);
    EXPECT_FALSE(shared.connection->connection.has_value());
    {
        Connection check = MUST(Connection::open(path.string()));
        // The version is still 5, and migration 6's collection_member table is absent, so the
        // failed step was rolled back whole.
        EXPECT_EQ(MUST(store::check_schema_version(check)), 5);
        EXPECT_EQ(integers(check, "SELECT count(*) FROM sqlite_master WHERE name = 'collection_member'"),
                  std::vector<std::int64_t>{0});
        // Removing the obstacle lets the same SharedStore succeed, showing the failure left no
        // state that blocks the next taker.
        exec(check, "DROP TABLE collection");
    }
    auto taken = MUST(store::lock_store(shared));
    EXPECT_EQ(MUST(store::check_schema_version(taken.connection())), 13);
}

TEST(Opening, NoUsableFolderIsAStorageErrorEachTime) {
    TempFolder folder;
    // A regular file named "file" makes any path beneath it impossible to use as a folder.
    std::ofstream(folder.path() / "file") << "x";
    struct Case {
        std::optional<std::filesystem::path> path;
        const char* diagnostic;  // exact, or null for "begins with the prefix"
    };
    // With no path at all, the exact diagnostic is checked. The other two cases, a path below a
    // regular file and a folder name with a byte that is not valid UTF-8, only check the prefix.
    const Case cases[] = {
        {std::nullopt, "trelm : base locale : dossier de données introuvable\n"},
        {folder.path() / "file" / "trelm" / "trelm.db", nullptr},
        {folder.path() / "bad\xFF" / "trelm.db", nullptr},
    };
    for (const Case& c : cases) {
        store::SharedStore shared;
        shared.db_path = c.path;
        // One SharedStore is taken twice, so a failure must not be remembered as success or left
        // half open.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ::testing::internal::CaptureStderr();
            auto taken = store::lock_store(shared);
            std::string diagnostic = ::testing::internal::GetCapturedStderr();
            ASSERT_FALSE(taken.ok());
            EXPECT_EQ(taken.error().kind, app::ErrorKind::Storage);
            EXPECT_EQ(taken.error().message, app::messages::storage);
            if (c.diagnostic) {
                EXPECT_EQ(diagnostic, c.diagnostic);
            } else {
                EXPECT_EQ(diagnostic.rfind("trelm : base locale : ", 0), 0u) << diagnostic;
            }
            EXPECT_FALSE(shared.connection->connection.has_value());
        }
    }
}

TEST(IconSets, KeepFourEntriesOnePerGame) {
    store::IconSetList list;
    auto entry = [](std::int64_t account, std::uint32_t app, std::string name) {
        // The key's third member is left empty, and the entry carries a single name.
        return store::IconSetEntry{{account, app, {}}, {std::move(name)}};
    };
    // Fills the list to four entries for account 1, apps 1 to 4.
    for (std::uint32_t app = 1; app <= 4; ++app) list.remember(entry(1, app, "a"));
    list.remember(entry(1, 2, "b"));   // same game: replaced, moves to the end
    list.remember(entry(2, 1, "c"));   // another account's game: the oldest goes
    std::vector<std::string> order;
    for (const auto& e : list.entries)
        order.push_back(std::to_string(e.key.account_id) + ":" + std::to_string(e.key.app_id) + *e.names.begin());
    // After the replacement the order is 1, 3, 4, 2. Adding account 2's entry drops 1:1, the
    // oldest.
    EXPECT_EQ(order, (std::vector<std::string>{"1:3a", "1:4a", "1:2b", "2:1c"}));
}

}  // namespace
