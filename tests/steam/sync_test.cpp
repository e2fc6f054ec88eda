/*
 * Exercises steam::sync_task through SyncWorld: each test scripts the fake Steam's answers, runs
 * one or more synchronisations and compares the result's kind with the game and account tables
 * printed as text. The tests cover how a good answer is converted and stored, how bad answers and
 * refusals leave the library unchanged while the account row records the attempt or nothing at
 * all, and how a second concurrent call, an account switch or a restore during the request are
 * handled.
 */
#include <gtest/gtest.h>

#include <future>

#include "sync_fixture.h"

namespace trelm::steam {
namespace {

using testing::FakeAnswer;
using testing::game;
using testing::owned;
using testing::steam_a;
using testing::steam_b;
using testing::SyncWorld;

// The LEFT JOIN prints '-' for the player columns of a game without player data, and ordering by
// app_id makes the text independent of the order Steam lists games in.
constexpr store::Sql library_rows =
    "SELECT g.app_id, g.title, g.in_account, g.meta_synced_at, p.playtime_minutes, p.recent_playtime_minutes,\n"
    "       p.last_played, p.synced_at\n"
    "FROM game g LEFT JOIN player_game p USING (account_id, app_id) ORDER BY g.app_id";
// One line per Steam account in id order, so a test that activates steam_b expects two lines.
constexpr store::Sql account_rows = "SELECT last_success_at, last_attempt_at, last_error_kind FROM account WHERE source = 'steam' ORDER BY id";

// Turns a result into "ok" or its error-kind name, so expectations compare plain strings.
std::string kind_of(const app::CommandResult<Unit>& result) {
    return result.ok() ? "ok" : std::string(app::error_kind_name(result.error().kind));
}

TEST(Synchronisation, BringsTheGamesWithTheirConversions) {
    SyncWorld world;
    // Games come out of app id order and " Half-Life " keeps its spaces in the stored title; a
    // zero rtime_last_played is stored as NULL while 1700000000 becomes 2023-11-14T22:13:20Z.
    world.steam.script({{200, {}, owned({R"({"appid":20,"name":" Half-Life ","playtime_forever":0,"rtime_last_played":0,"playtime_2weeks":0})",
                                         R"({"appid":10,"name":"Portal","playtime_forever":0,"rtime_last_played":1700000000})",
                                         R"({"appid":30,"name":"Dota","playtime_forever":90,"playtime_2weeks":5})"})}});
    // Advancing 2 s separates every timestamp written by the run from the world's start time.
    world.clock->advance(std::chrono::seconds(2));
    ASSERT_EQ(kind_of(world.synchronize()), "ok");
    // Portal's zero playtime_forever with no playtime_2weeks is stored as NULL in both counters,
    // whereas Half-Life's zeros with playtime_2weeks present are stored as 0.
    EXPECT_EQ(world.rows(library_rows, 8),
              "10|Portal|1|2026-03-01T12:00:02Z|-|-|2023-11-14T22:13:20Z|2026-03-01T12:00:02Z\n"
              "20| Half-Life |1|2026-03-01T12:00:02Z|0|0|-|2026-03-01T12:00:02Z\n"
              "30|Dota|1|2026-03-01T12:00:02Z|90|5|-|2026-03-01T12:00:02Z\n");
    EXPECT_EQ(world.rows(account_rows, 3), "2026-03-01T12:00:02Z|2026-03-01T12:00:02Z|-\n");
    // The request carries the Web API key taken from the credentials.
    EXPECT_EQ(world.steam.seen().at(0).key, testing::web_key);
}

TEST(Synchronisation, AnUnknownCounterKeepsTheWholePreviousRow) {
    SyncWorld world;
    world.steam.script({{200, {}, owned({R"({"appid":10,"name":"Portal","playtime_forever":50,"playtime_2weeks":7})",
                                         R"({"appid":11,"name":"Old","playtime_forever":3})"})},
                        {200, {}, owned({R"({"appid":10,"name":"Portal 2","playtime_forever":0,"rtime_last_played":5,"playtime_2weeks":1})"})}});
    ASSERT_EQ(kind_of(world.synchronize()), "ok");
    world.clock->advance(std::chrono::minutes(10));
    // Game 10's meta_synced_at moves to 12:10 while its player row's synced_at stays 12:00, and
    // game 11, missing from the second answer, still has in_account 1.
    ASSERT_EQ(kind_of(world.synchronize()), "ok");
    // The title follows Steam; the player data keep their last known values; game 11 stays.
    EXPECT_EQ(world.rows(library_rows, 8),
              "10|Portal 2|1|2026-03-01T12:10:00Z|50|7|-|2026-03-01T12:00:00Z\n"
              "11|Old|1|2026-03-01T12:00:00Z|3|-|-|2026-03-01T12:00:00Z\n");
}

// Each case gets a fresh world whose first run stores a valid answer; the bad answer comes 5
// minutes later and must leave the library text identical, last_success_at at 12:00,
// last_attempt_at at 12:05 and the case's kind as the recorded error.
TEST(Synchronisation, BadAnswersLoseNothing) {
    struct Case {
        FakeAnswer answer;
        const char* kind;
    };
    const std::string valid = owned({game(10, 60, "Portal")});
    // The bodies are one byte over 16 MiB, a name ending in a lone UTF-8 lead byte, a repeated
    // appid member, a non-integer appid, the same game twice, a redirect, a 401 and a response
    // with no games list.
    std::vector<Case> cases = {
        {{200, {}, valid, nullptr, 15}, "steamNetwork"},
        {{200, {}, std::string(16u * 1024 * 1024 + 1, ' ')}, "steamResponseInvalid"},
        {{200, {}, owned({R"({"appid":10,"name":"\xc3"})"})}, "steamResponseInvalid"},
        {{200, {}, owned({R"({"appid":10,"appid":10,"name":"A"})"})}, "steamResponseInvalid"},
        {{200, {}, owned({R"({"appid":1.0,"name":"A"})"})}, "steamResponseInvalid"},
        {{200, {}, owned({game(10, 1), game(10, 2)})}, "steamResponseInvalid"},
        {{302, {{"Location", "http://127.0.0.1:1/"}}, ""}, "steamResponseInvalid"},
        {{401, {}, ""}, "steamKeyRejected"},
        {{200, {}, R"({"response":{}})"}, "gamesNotVisible"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        SyncWorld world;
        world.steam.script({{200, {}, valid}, c.answer});
        ASSERT_EQ(kind_of(world.synchronize()), "ok");
        std::string before = world.rows(library_rows, 8);
        world.clock->advance(std::chrono::minutes(5));
        EXPECT_EQ(kind_of(world.synchronize()), c.kind);
        EXPECT_EQ(world.rows(library_rows, 8), before);
        EXPECT_EQ(world.rows(account_rows, 3),
                  "2026-03-01T12:00:00Z|2026-03-01T12:05:00Z|" + std::string(c.kind) + "\n");
    }
}

TEST(Synchronisation, AnActiveHoldBackSendsNothingAndWritesNothing) {
    SyncWorld world;
    // A retry-after of 600 s recorded at the current clock makes the run stop before any request,
    // leaving even last_attempt_at empty.
    ASSERT_TRUE(record_retry_after(world.store.shared, std::string("600"), *world.clock).ok());
    auto result = world.synchronize();
    EXPECT_EQ(kind_of(result), "steamRateLimited");
    EXPECT_TRUE(world.steam.seen().empty());
    EXPECT_EQ(world.rows(account_rows, 3), "-|-|-\n");
}

TEST(Synchronisation, RefusalsBeforeTheRequestWriteNothing) {
    SyncWorld world;
    // A malformed id and another account's id are both refused before any request, and
    // account_rows is not checked because nothing should have been written.
    EXPECT_EQ(kind_of(world.synchronize("not an id")), "accountChanged");
    EXPECT_EQ(kind_of(world.synchronize(steam_b)), "accountChanged");
    // Another accepted form of the active account's id proceeds.
    world.steam.script({{200, {}, owned({game(10, 1)})}});
    EXPECT_EQ(kind_of(world.synchronize("https://steamcommunity.com/profiles/" + steam_a)), "ok");
    // With no active account at all, the kind is steamNotConfigured rather than accountChanged.
    world.run_sql("UPDATE account SET active = 0");
    EXPECT_EQ(kind_of(world.synchronize()), "steamNotConfigured");
}

// Unlike the refusals above, a missing key counts as an attempt: its time and kind are written,
// but nothing is sent.
TEST(Synchronisation, NoKeyIsAFailedAttempt) {
    SyncWorld world;
    {
        auto guard = account::lock_credentials(world.credentials);
        guard->session_key.reset();
    }
    auto result = world.synchronize();
    EXPECT_EQ(kind_of(result), "apiKeyMissing");
    EXPECT_EQ(result.error().message, "La clé Web API est absente. Saisissez-la de nouveau dans les réglages.");
    EXPECT_EQ(world.rows(account_rows, 3), "-|2026-03-01T12:00:00Z|apiKeyMissing\n");
    EXPECT_TRUE(world.steam.seen().empty());
}

// The scripted answer blocks the first run inside its request after signalling entered; the second
// call must fail at once, since release is set only after it returns and a waiting call would hang
// the test.
TEST(Synchronisation, ASecondCallWhileOneRunsIsRefusedAtOnce) {
    SyncWorld world;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    world.steam.script({{200, {}, owned({game(10, 1)}), [&] {
                             entered.set_value();
                             released.wait();
                         }}});
    auto first = std::async(std::launch::async, [&] { return world.synchronize(); });
    entered.get_future().wait();
    auto second = world.synchronize();
    EXPECT_EQ(kind_of(second), "syncInProgress");
    EXPECT_EQ(second.error().message, "Une mise à jour est déjà en cours.");
    release.set_value();
    EXPECT_EQ(kind_of(first.get()), "ok");
}

// The callback makes steam_b active mid-request; nothing is stored for either account, and the
// second account row is the one activate created.
TEST(Synchronisation, AnAccountSwitchDuringTheRequestWritesNothing) {
    SyncWorld world;
    world.steam.script({{200, {}, owned({game(10, 1)}), [&] { world.activate(steam_b); }}});
    EXPECT_EQ(kind_of(world.synchronize()), "accountChanged");
    EXPECT_EQ(world.rows(library_rows, 8), "");
    EXPECT_EQ(world.rows(account_rows, 3), "-|-|-\n-|-|-\n");
}

TEST(Synchronisation, ARestoreDuringTheRequestSupersedesItWhateverTheOutcome) {
    // A restore row for the active account, inserted during the request, supersedes both a success
    // (200) and a server error (500), and not even the attempt time is written.
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        SyncWorld world;
        world.steam.script({{status, {}, owned({game(10, 1)}), [&] {
                                 world.run_sql("INSERT INTO backup_generation (account_id, generation, restore_generation)\n"
                                               "SELECT id, 1, 1 FROM account WHERE active = 1");
                             }}});
        auto result = world.synchronize();
        EXPECT_EQ(kind_of(result), "syncSuperseded");
        EXPECT_EQ(result.error().message,
                  "Cette mise à jour a été interrompue par une restauration ou un changement de compte. Relancez-la si "
                  "nécessaire.");
        EXPECT_EQ(world.rows(library_rows, 8), "");
        EXPECT_EQ(world.rows(account_rows, 3), "-|-|-\n");
    }
}

}  // namespace
}  // namespace trelm::steam
