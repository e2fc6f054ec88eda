/*
 * Tests playtime tracking on a SyncWorld. record_playtime_reading turns each successful
 * owned-games reading into a reading row and per-game baselines, and from the second reading on,
 * into intervals with minutes, a quality and a reason. Failed readings and account_left rows break
 * the continuity between readings. The PlaytimeSync tests drive a whole synchronisation, and the
 * Commands tests cover switching tracking, deleting history and the summary of periods and local
 * months.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "sync_fixture.h"

namespace trelm::steam {
namespace {

using testing::steam_a;
using testing::SyncWorld;
using Json = app::Json;

// Ordered by end reading and then app, so output with several rows comes back in a fixed order.
constexpr store::Sql interval_rows =
    "SELECT app_id, start_reading_id, end_reading_id, started_at, ended_at, minutes, quality, reason\n"
    "FROM playtime_interval ORDER BY end_reading_id, app_id";
constexpr store::Sql baseline_rows = "SELECT app_id, playtime_minutes, reading_id, missed FROM playtime_baseline ORDER BY app_id";
constexpr store::Sql reading_rows = "SELECT id, started_at, read_at, outcome, source FROM playtime_reading ORDER BY id";

struct Recording : ::testing::Test {
    SyncWorld world;

    void SetUp() override {
        // Readings are kept only once tracking is enabled for the account, and this consent time
        // is earlier than every reading in these tests.
        world.run_sql("INSERT INTO playtime_tracking (account_id, enabled_at) SELECT id, '2026-01-01T00:00:00Z' FROM account WHERE active = 1");
    }

    // One successful reading, in its own transaction, as the synchronisation commits it.
    void reading(const std::string& started, const std::string& finished,
                 std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> counters) {
        // Each game carries only its playtime_forever counter; recent playtime and last-played
        // stay unknown.
        std::vector<SyncedGame> games;
        for (auto& [app_id, counter] : counters) games.push_back({app_id, "Jeu", counter, std::nullopt, std::nullopt});
        auto lock = world.store.take();
        auto& c = lock.connection();
        MUST(c.execute_batch("BEGIN IMMEDIATE"));
        MUST(record_playtime_reading(c, world.account_a, started, finished, games));
        MUST(c.execute_batch("COMMIT"));
    }
    void failed(const std::string& at) {
        auto lock = world.store.take();
        // A failure uses the same time as both its start and its read time.
        MUST(record_failed_reading(lock.connection(), world.account_a, at, at));
    }
    std::string rows(store::Sql sql, int columns) { return world.rows(sql, columns); }
};

TEST_F(Recording, AReferenceFirstThenMeasuredIntervals) {
    // The first reading is only a reference. App 1 gets a baseline, app 2 gets none because its
    // counter is unknown, and no interval is written. The second reading then measures 130 - 100 =
    // 30 continuous minutes and moves the baseline to reading 2.
    reading("2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z", {{1, 100}, {2, std::nullopt}});
    EXPECT_EQ(rows(reading_rows, 5), "1|2026-03-01T10:00:00Z|2026-03-01T10:00:01Z|reference|steam-web-api\n");
    EXPECT_EQ(rows(baseline_rows, 4), "1|100|1|0\n");
    EXPECT_EQ(rows(interval_rows, 8), "");
    reading("2026-03-01T10:30:00Z", "2026-03-01T10:30:01Z", {{1, 130}});
    EXPECT_EQ(rows(interval_rows, 8), "1|1|2|2026-03-01T10:00:01Z|2026-03-01T10:30:01Z|30|continuous|-\n");
    EXPECT_EQ(rows(baseline_rows, 4), "1|130|2|0\n");
}

TEST_F(Recording, ReasonsAndQualities) {
    struct Case {
        const char* why;
        std::string second_read_at;
        std::vector<std::string> failed_at;
        std::vector<std::string> account_left_at;
        std::string interval;  // minutes|quality|reason
    };
    // An interval is continuous only when the readings are at most 3600 s apart; one second more
    // gives gap. A failed reading between them, even at the baseline's own time, gives
    // failed_reading, and a later account_left row wins as the reason. The minutes are counted in
    // every case.
    const Case cases[] = {
        {"3600 s apart", "2026-03-01T11:00:00Z", {}, {}, "30|continuous|-"},
        {"3601 s apart", "2026-03-01T11:00:01Z", {}, {}, "30|interrupted|gap"},
        {"a failed reading", "2026-03-01T10:30:00Z", {"2026-03-01T10:10:00Z"}, {}, "30|interrupted|failed_reading"},
        {"failed at the baseline's time", "2026-03-01T10:30:00Z", {"2026-03-01T10:00:00Z"}, {}, "30|interrupted|failed_reading"},
        {"another account wins", "2026-03-01T10:30:00Z", {"2026-03-01T10:05:00Z"}, {"2026-03-01T10:20:00Z"},
         "30|interrupted|account_left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Clearing all three tables makes the next reading a fresh reference.
        world.run_sql("DELETE FROM playtime_interval; DELETE FROM playtime_baseline; DELETE FROM playtime_reading");
        reading("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", {{1, 100}});
        for (auto& at : c.failed_at) failed(at);
        for (auto& at : c.account_left_at) {
            auto lock = world.store.take();
            auto insert = MUST(lock.connection().prepare(
                "INSERT INTO playtime_reading (account_id, read_at, outcome, source) VALUES (?1, ?2, 'account_left', 'trelm')"));
            MUST(insert.bind(1, world.account_a));
            MUST(insert.bind(2, std::string_view(at)));
            MUST(insert.run());
        }
        reading(c.second_read_at, c.second_read_at, {{1, 130}});
        EXPECT_EQ(rows("SELECT minutes, quality, reason FROM playtime_interval", 3), c.interval + "\n");
    }
}

TEST_F(Recording, ACounterThatGoesDownIsNeverCountedTwice) {
    // From a baseline of 100, each 90 records an unknown counter_decreased interval while the
    // baseline stays at 100. 100 records nothing, and 110 records 10 minutes measured from 100.
    // The minutes below 100 are therefore never counted twice.
    const std::pair<std::uint32_t, const char*> steps[] = {
        {90, "-|unknown|counter_decreased"}, {90, "-|unknown|counter_decreased"}, {100, nullptr}, {110, "10|continuous|-"}};
    reading("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", {{1, 100}});
    int minute = 0;
    std::string expected;
    for (auto& [counter, interval] : steps) {
        minute += 10;
        std::string at = "2026-03-01T10:" + std::to_string(minute) + ":00Z";
        reading(at, at, {{1, counter}});
        if (interval) expected += std::string(interval) + "\n";
        EXPECT_EQ(rows("SELECT minutes, quality, reason FROM playtime_interval ORDER BY end_reading_id", 3), expected);
    }
    EXPECT_EQ(rows("SELECT playtime_minutes FROM playtime_baseline", 1), "110\n");
}

TEST_F(Recording, AMissingGameIsMarkedAndItsReturnInterrupted) {
    reading("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", {{1, 100}, {2, 50}});
    // A game with no counter keeps its old baseline, still pointing at reading 1 and marked
    // missed.
    reading("2026-03-01T10:10:00Z", "2026-03-01T10:10:00Z", {{1, 100}, {2, std::nullopt}});
    EXPECT_EQ(rows(baseline_rows, 4), "1|100|2|0\n2|50|1|1\n");
    // App 2 comes back with 60, so 10 minutes are recorded as interrupted with game_missing. App 1
    // is absent from this reading and gets marked missed the same way, without an interval.
    reading("2026-03-01T10:20:00Z", "2026-03-01T10:20:00Z", {{2, 60}});
    EXPECT_EQ(rows("SELECT app_id, minutes, quality, reason FROM playtime_interval", 4), "2|10|interrupted|game_missing\n");
    EXPECT_EQ(rows(baseline_rows, 4), "1|100|2|1\n2|60|3|0\n");
}

TEST_F(Recording, FloorsStartAGameAfreshWithoutInterval) {
    reading("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", {{3, 10}});
    // The resume floor of 500 lifts a counter of 480 to a baseline of 500, while 520 is used as it
    // is. The unresolved floor makes app 3 start afresh at 40 rather than measure 30 minutes from
    // 10. No interval is written, and both floor tables are emptied.
    world.run_sql(
        "INSERT INTO playtime_resume_floor (account_id, app_id, playtime_minutes) SELECT id, 1, 500 FROM account WHERE active = 1;"
        "INSERT INTO playtime_resume_floor (account_id, app_id, playtime_minutes) SELECT id, 2, 500 FROM account WHERE active = 1;"
        "INSERT INTO playtime_unresolved_floor (account_id, app_id) SELECT id, 3 FROM account WHERE active = 1");
    reading("2026-03-01T10:10:00Z", "2026-03-01T10:10:00Z", {{1, 480}, {2, 520}, {3, 40}});
    EXPECT_EQ(rows(baseline_rows, 4), "1|500|2|0\n2|520|2|0\n3|40|2|0\n");
    EXPECT_EQ(rows(interval_rows, 8), "");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM playtime_resume_floor", 1) + rows("SELECT COUNT(*) FROM playtime_unresolved_floor", 1),
              "0\n0\n");
}

TEST_F(Recording, NothingIsRecordedOutOfOrderOrBeforeTheConsent) {
    // A reading that began before the consent time is dropped, even though it finished after it.
    reading("2025-12-31T23:59:59Z", "2026-01-01T00:00:10Z", {{1, 1}});  // began before tracking
    EXPECT_EQ(rows(reading_rows, 5), "");
    reading("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", {{1, 1}});
    // A reading older than the newest stored one is dropped.
    reading("2026-03-01T09:00:00Z", "2026-03-01T09:30:00Z", {{1, 5}});  // an older request
    EXPECT_EQ(rows("SELECT COUNT(*) FROM playtime_reading", 1), "1\n");
    // The clock went back during the request: the reading starts when it ended.
    reading("2026-03-01T12:00:00Z", "2026-03-01T11:00:00Z", {{1, 5}});
    EXPECT_EQ(rows("SELECT started_at, read_at FROM playtime_reading WHERE id = 2", 2),
              "2026-03-01T11:00:00Z|2026-03-01T11:00:00Z\n");
    // With the tracking row gone, neither successful nor failed readings are stored, so the count
    // stays at 2.
    world.run_sql("DELETE FROM playtime_tracking");
    reading("2026-03-01T13:00:00Z", "2026-03-01T13:00:00Z", {{1, 9}});
    failed("2026-03-01T13:00:00Z");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM playtime_reading", 1), "2\n");
}

TEST(PlaytimeSync, AFailedSynchronisationLeavesAFailedReading) {
    SyncWorld world;
    world.run_sql("INSERT INTO playtime_tracking (account_id, enabled_at) SELECT id, '2026-01-01T00:00:00Z' FROM account WHERE active = 1");
    // A single 500 answer fails the synchronisation. A failed reading is stored at the world's
    // clock time for both its start and read time.
    world.steam.script({{500, {}, ""}});
    EXPECT_FALSE(world.synchronize().ok());
    EXPECT_EQ(world.rows("SELECT outcome, started_at, read_at FROM playtime_reading", 3),
              "failed|2026-03-01T12:00:00Z|2026-03-01T12:00:00Z\n");
}

TEST(PlaytimeSync, ATrackingSwitchDuringTheRequestDropsOnlyTheReading) {
    SyncWorld world;
    world.run_sql("INSERT INTO playtime_tracking (account_id, enabled_at) SELECT id, '2026-01-01T00:00:00Z' FROM account WHERE active = 1");
    // During the held request, the callback raises the backup generation. The games are still
    // saved, but the reading is not stored.
    world.steam.script({{200, {}, testing::owned({testing::game(1, 10)}), [&] {
                             auto lock = world.store.take();
                             MUST(store::bump_backup_generation(lock.connection(), world.account_a));
                         }}});
    ASSERT_TRUE(world.synchronize().ok());
    EXPECT_EQ(world.rows("SELECT COUNT(*) FROM playtime_reading", 1), "0\n");
    EXPECT_EQ(world.rows("SELECT playtime_minutes FROM player_game", 1), "10\n");
}

struct Commands : ::testing::Test {
    using Json = app::Json;
    SyncWorld world;

    // Turns a command result into the JSON the commands report, failing the test on an error.
    Json state(app::CommandResult<TrackingState> result) { return tracking_state_json(MUST(std::move(result))); }
    app::CommandResult<TrackingState> set(bool enabled, const std::string& now) {
        auto lock = world.store.take();
        return set_playtime_tracking(lock.connection(), steam_a, enabled, now);
    }
    std::string generation() { return world.rows("SELECT generation FROM backup_generation", 1); }
};

// Only real changes raise the generation. The second switch-on and second switch-off change
// nothing, so two changes give generation 2, and enabledSince keeps the first switch-on time.
TEST_F(Commands, SwitchingOnTwiceKeepsTheFirstTimeAndRaisesTheRevisionOnce) {
    EXPECT_EQ(state(set(true, "2026-03-01T10:00:00Z"))["enabledSince"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(state(set(true, "2026-03-01T11:00:00Z"))["enabledSince"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(generation(), "1\n");
    EXPECT_EQ(state(set(false, "2026-03-01T12:00:00Z"))["enabledSince"], nullptr);
    EXPECT_EQ(state(set(false, "2026-03-01T12:00:00Z"))["enabledSince"], nullptr);
    EXPECT_EQ(generation(), "2\n");
}

TEST_F(Commands, SwitchingOffKeepsTheHistoryAndLeavesFloors) {
    world.run_sql("INSERT INTO playtime_tracking (account_id, enabled_at) SELECT id, '2026-01-01T00:00:00Z' FROM account WHERE active = 1");
    {
        auto lock = world.store.take();
        auto& c = lock.connection();
        std::vector<SyncedGame> first{{1, "A", 100, {}, {}}, {2, "B", 7, {}, {}}};
        std::vector<SyncedGame> second{{1, "A", 130, {}, {}}, {2, "B", 7, {}, {}}};
        MUST(record_playtime_reading(c, world.account_a, "2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", first));
        MUST(record_playtime_reading(c, world.account_a, "2026-03-01T10:30:00Z", "2026-03-01T10:30:00Z", second));
        // Plants a resume floor of 900 for app 1. Switching off must keep it, along with the
        // readings, while dropping the baselines.
        MUST(c.execute_batch("INSERT INTO playtime_resume_floor (account_id, app_id, playtime_minutes) VALUES (2, 1, 900)"));
    }
    // The two readings form one closed period from the first to the last.
    Json off = state(set(false, "2026-03-01T11:00:00Z"));
    EXPECT_EQ(off["enabledSince"], nullptr);
    EXPECT_EQ(off["hasHistory"], true);
    EXPECT_EQ(off["lastReadingAt"], "2026-03-01T10:30:00Z");
    EXPECT_EQ(off["periods"].dump(), R"([{"from":"2026-03-01T10:00:00Z","to":"2026-03-01T10:30:00Z","ongoing":false}])");
    EXPECT_EQ(world.rows("SELECT app_id, playtime_minutes FROM playtime_resume_floor", 2), "1|900\n");
    EXPECT_EQ(world.rows("SELECT COUNT(*) FROM playtime_baseline", 1), "0\n");
    EXPECT_EQ(world.rows("SELECT COUNT(*) FROM playtime_reading", 1), "2\n");
}

TEST_F(Commands, DeletingTheHistoryRestartsTrackingFromNow) {
    world.run_sql("INSERT INTO playtime_tracking (account_id, enabled_at) SELECT id, '2026-01-01T00:00:00Z' FROM account WHERE active = 1");
    Json after;
    {
        auto lock = world.store.take();
        // Deleting the history re-enables tracking from the given time, raises the generation
        // once, and leaves the empty summary shown below.
        after = state(delete_playtime_history(lock.connection(), steam_a, "2026-03-02T00:00:00Z"));
    }
    EXPECT_EQ(after.dump(),
              R"({"enabledSince":"2026-03-02T00:00:00Z","lastReadingAt":null,"historySince":null,"measuredMinutes":0,)"
              R"("unknownIntervals":0,"months":0,"games":0,"hasHistory":false,"periods":[],"intervals":[]})");
    EXPECT_EQ(world.rows("SELECT generation FROM backup_generation", 1), "1\n");
    auto lock = world.store.take();
    // A steam id other than the active account's is refused as accountChanged.
    auto other = get_playtime_tracking(lock.connection(), testing::steam_b);
    EXPECT_EQ(app::error_kind_name(other.error().kind), "accountChanged");
}

TEST_F(Commands, PeriodsCollapseReferencesAndMonthsFollowTheLocalZone) {
    // history_since still takes the earliest reading, even one before consent. The period runs
    // from the last reference to the row whose read_at is not a date; that text also becomes the
    // period's end and lastReadingAt, and the period counts as ongoing.
    world.run_sql(
        "INSERT INTO playtime_tracking (account_id, enabled_at) SELECT id, '2026-01-31T00:00:00Z' FROM account WHERE active = 1;"
        "INSERT INTO playtime_reading (account_id, started_at, read_at, outcome, source) VALUES"
        " (2, NULL, '2026-01-20T10:00:00Z', 'measured', 'x'),"
        " (2, NULL, '2026-01-21T10:00:00Z', 'reference', 'x'),"
        " (2, NULL, '2026-01-31T23:30:00Z', 'reference', 'x'),"
        " (2, NULL, '2026-02-01T00:30:00Z', 'measured', 'x'),"
        " (2, NULL, '2026-02-01T01:00:00Z', 'failed', 'x'),"
        " (2, NULL, 'not a date', 'measured', 'x')");
    // TZ is saved and restored after the loop, because setenv and tzset change the zone for the
    // whole test process.
    const char* saved = std::getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    // POSIX zone names count west of Greenwich: "UTC+2" is two hours behind UTC.
    for (auto [zone, months] : {std::pair{"UTC", 2u}, std::pair{"UTC+2", 1u}}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        auto lock = world.store.take();
        TrackingState s = MUST(playtime_summary(lock.connection(), world.account_a));
        // The readings half an hour before and after a month boundary in UTC count as two months
        // there. In a zone two hours behind, both fall before the boundary, so the count drops
        // from 2 to 1.
        EXPECT_EQ(s.months, months);
        ASSERT_EQ(s.periods.size(), 1u);
        EXPECT_EQ(s.periods[0].from, "2026-01-31T23:30:00Z");
        EXPECT_EQ(s.periods[0].to, "not a date");
        EXPECT_TRUE(s.periods[0].ongoing);
        EXPECT_EQ(s.history_since, "2026-01-20T10:00:00Z");
        EXPECT_EQ(s.last_reading_at, "not a date");
    }
    if (saved) setenv("TZ", saved_tz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace trelm::steam
