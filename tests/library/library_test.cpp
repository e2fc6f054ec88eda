// The library read: which games are visible and owned, how each stored column is read, which
// unlock times the page may show, and the road through the dispatcher.
#include <condition_variable>

#include "../store/store_fixture.h"
#include "library/library.h"

namespace {

using namespace trelm;
using app::ErrorKind;
using store::Sql;
using trelm::testing::exec;

// Steam id of account 2, the active account the Snapshot fixture reads.
constexpr const char* steam_id = "76561197960265729";

using Clock = std::chrono::system_clock;

// Builds a time from whole seconds plus nanoseconds since the epoch; duration_cast truncates to
// the clock's tick, so on a coarser clock the nanoseconds are cut.
Clock::time_point at(std::int64_t seconds, std::int64_t nanoseconds = 0) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

// A time is trusted only when it parses, carries an offset written with a colon, names a real
// calendar date, and falls no earlier than one second past the epoch and no later than now.
TEST(UnlockTime, TrustedOnlyWhenItExistsAndLiesBetween1970AndNow) {
    // Half a second past a whole second, so the cases just before and just after now test the
    // bound to the nanosecond.
    const auto now = at(1748779200, 500'000'000);  // 2025-06-01T12:00:00.5Z
    struct Case {
        const char* text;
        bool trusted;
        const char* why;
    };
    // Offsets are applied before comparing: 13:00:00+01:00 is now's whole second in UTC, half a
    // second before now, so it is trusted, while 11:00:01-01:00 is 12:00:01 in UTC, half a second
    // after now. Digits past nanoseconds are accepted, but an empty fraction is not.
    const Case cases[] = {
        {"2024-03-01T10:00:00+02:00", true, "offset"},
        {"2024-03-01t10:00:00z", true, "lower-case letters"},
        {"2024-03-01 10:00:00Z", true, "space separator"},
        {"2024-02-29T10:00:00Z", true, "leap day"},
        {"2023-02-29T10:00:00Z", false, "no leap day that year"},
        {"2024-02-30T10:00:00Z", false, "30 February"},
        {"2024-04-31T10:00:00Z", false, "31 April"},
        {"2024-13-01T10:00:00Z", false, "month 13"},
        {"2024-03-01T24:00:00Z", false, "hour 24"},
        {"2024-03-01T10:60:00Z", false, "minute 60"},
        {"2024-03-01T10:00:00", false, "no offset"},
        {"2024-03-01T10:00:00+0200", false, "offset without colon"},
        {"2024-03-01T10:00:00+24:00", false, "offset hour 24"},
        {"2024-03-01T10:00:00.Z", false, "empty fraction"},
        {"2024-03-01T10:00:00.123456789123Z", true, "fraction past nanoseconds"},
        {"2024-3-01T10:00:00Z", false, "short month"},
        {"2024-03-01T10:00:00Z ", false, "trailing space"},
        {"", false, "empty"},
        {"1970-01-01T00:00:00Z", false, "the epoch"},
        {"1970-01-01T00:00:00.999999999Z", false, "inside the first second"},
        {"1970-01-01T00:00:01Z", true, "first trusted second"},
        {"1970-01-01T01:00:00+01:00", false, "the epoch with an offset"},
        {"1969-12-31T23:59:59Z", false, "before 1970"},
        {"2025-06-01T12:00:00.5Z", true, "exactly now"},
        {"2025-06-01T12:00:00.500000001Z", false, "one nanosecond ahead"},
        {"2025-06-01T12:00:01Z", false, "one second ahead"},
        {"2025-06-01T13:00:00+01:00", true, "now in another offset"},
        {"2025-06-01T11:00:01-01:00", false, "ahead through a negative offset"},
        {"9999-12-31T23:59:59Z", false, "far future"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.text);
        // The fixed now keeps every case independent of the real clock.
        EXPECT_EQ(library::unlock_time_trusted(c.text, now), c.trusted);
    }
}

TEST(HighlightRewrite, ReplacesOnlyUntrustedHighlightsInPlace) {
    library::Library lib;
    library::LibraryGame game;
    game.app_id = 5;
    // Three of nine achievements unlocked, with no highlights yet.
    achievements::AchievementProgress progress{3, 9, {}};
    progress.highlights.push_back({"kept", "d", "2024-01-01T00:00:00Z"});
    progress.highlights.push_back({"future", "d", "2030-01-01T00:00:00Z"});
    progress.highlights.push_back({"undated", "d", std::nullopt});
    game.achievements = progress;
    lib.games.push_back(game);
    int reads = 0;
    // The clock is passed as a function; the undated highlight has no time to check, so only the
    // two dated ones call it.
    library::rewrite_game(lib.games[0], [&] {
        ++reads;
        return at(1748779200);
    });
    EXPECT_EQ(reads, 2);  // read anew for each dated highlight
    // The counts are untouched and each highlight is rewritten in its own place, so the trusted
    // one stays first.
    const auto& out = std::get<achievements::AchievementProgress>(*lib.games[0].achievements);
    EXPECT_EQ(out.unlocked, 3u);
    EXPECT_EQ(out.total, 9u);
    ASSERT_EQ(out.highlights.size(), 3u);
    EXPECT_EQ(out.highlights[0].name, "kept");
    EXPECT_EQ(out.highlights[0].unlocked_at, "2024-01-01T00:00:00Z");
    for (int i : {1, 2}) {
        // The highlight after now and the undated one both become the placeholder and lose their
        // description and time.
        EXPECT_EQ(out.highlights[i].name, "Détails indisponibles");
        EXPECT_FALSE(out.highlights[i].description);
        EXPECT_FALSE(out.highlights[i].unlocked_at);
    }
}

// Parsing the text and writing it back with the shell's writer must give the same bytes, across
// control characters, a NUL, DEL, non-ASCII text and the largest integers.
TEST(LibraryJson, IsWhatTheShellsJsonWriterWritesForTheSameValue) {
    library::Library lib;
    lib.updated_at = "2024-01-01T00:00:00Z";
    library::LibraryGame game;
    game.app_id = 4294967295u;
    game.title = std::string("quote \" slash \\ tab \t nl \n cr \r bs \b ff \f nul ") + '\0' + " \x1f \x7f é 😀";
    game.images.screenshots = {"a", "\x01"};
    // The largest u64 is written as a decimal string, as checked below.
    game.install_size_bytes = 18446744073709551615ull;
    game.playtime_minutes = 0;
    game.in_account = false;
    game.achievements = achievements::AchievementProgress{1, 2, {{"n", std::nullopt, "2024-01-01T00:00:00Z"}}};
    lib.games.push_back(game);
    // The second game reuses the first game's fields; only the app id and achievements change, so
    // both share one title.
    game.app_id = 1;
    game.achievements = achievements::NoAchievements{};
    lib.games.push_back(game);
    std::string text = library::library_json_text(lib);
    app::Json parsed = app::Json::parse(text);
    EXPECT_EQ(app::json_text(parsed), text);
    EXPECT_EQ(parsed["games"][0]["installSizeBytes"], "18446744073709551615");
    EXPECT_EQ(parsed["games"][0]["title"], game.title);
    // A game without achievements is written as an object whose kind is none.
    EXPECT_EQ(parsed["games"][1]["achievements"], app::Json::parse(R"({"kind":"none"})"));
}

class Snapshot : public ::testing::Test {
protected:
    // open_ is declared before taken_, so the store exists when take() runs; the lock is held for
    // the whole test, and these rows are the baseline every test starts from.
    Snapshot() : taken_(open_.take()) {
        exec(db(),
             "INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
             "INSERT INTO account (id, source, steam_id) VALUES (3, 'steam', '76561197960265730');"
             "INSERT INTO steam_local_root (id, path) VALUES (1, '/chosen'), (2, '/other');"
             "UPDATE steam_local_config SET root_id = 1");
    }
    store::Connection& db() { return taken_.connection(); }
    // An empty optional means nothing is visible, which differs from a library with no games.
    app::CommandResult<std::optional<library::Library>> read() { return library::library_snapshot(db(), steam_id); }
    // App id, then "owned" (1, 0 or -), per visible game.
    std::vector<std::string> shelf() {
        auto lib = MUST(read());
        std::vector<std::string> out;
        // "nothing" tells an invisible library apart from a synchronised one with no games, which
        // gives an empty list.
        if (!lib) return {"nothing"};
        for (const auto& g : lib->games)
            out.push_back(std::to_string(g.app_id) + (g.in_account ? (*g.in_account ? "+" : "-") : "?"));
        return out;
    }

    trelm::testing::OpenStore open_;
    store::StoreLock taken_;
};

TEST_F(Snapshot, VisibilityAndOwnership) {
    struct Case {
        Sql rows;
        std::vector<std::string> shelf;
        const char* why;
    };
    // Of local-only apps 1 to 5 only 1 shows: 2 is not installed, 3 has an unknown installation, 4
    // comes from root 2 and 5 has no installation row. For ownership, with the last success at
    // noon, games recorded 30 or 59 seconds after it or an hour before are not owned, while one
    // recorded 90 seconds after or with an unreadable time is unknown.
    const Case cases[] = {
        {"SELECT 1", {"nothing"}, "never synchronised, nothing visible"},
        {"UPDATE account SET last_success_at = '2024-01-01T12:00:00Z' WHERE id = 2", {}, "synchronised, owns nothing"},
        {"INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) VALUES "
         "(2, 30, 't', 1, 'steam-web-api', 'x'), (2, 10, 't', 0, 'steam-web-api', 'x'), "
         "(2, 20, 't', NULL, 'steam-web-api', 'x'), (3, 5, 't', 1, 'steam-web-api', 'x')",
         {"10-", "20?", "30+"}, "reported games in app-id order, this account only"},
        // Found only locally, never synchronised: visible while installed under the chosen root.
        {"INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) VALUES "
         "(2, 1, 't', 'steam-local', 'x'), (2, 2, 't', 'steam-local', 'x'), (2, 3, 't', 'steam-local', 'x'), "
         "(2, 4, 't', 'steam-local', 'x'), (2, 5, 't', 'steam-local', 'x');"
         "INSERT INTO installation (account_id, app_id, installed, source, checked_at) VALUES "
         "(2, 1, 1, 'steam-local', 'x'), (2, 2, 0, 'steam-local', 'x'), (2, 3, NULL, 'steam-local', 'x'), "
         "(2, 4, 1, 'steam-local', 'x');"
         "INSERT INTO steam_local_origin (account_id, app_id, root_id) VALUES "
         "(2, 1, 1), (2, 2, 1), (2, 3, 1), (2, 4, 2), (2, 5, 1)",
         {"1?"}, "installed under the chosen root only"},
        {"INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) VALUES (2, 1, 't', 'steam-local', 'x');"
         "INSERT INTO installation (account_id, app_id, installed, source, checked_at) VALUES "
         "(2, 1, 1, 'steam-local', 'x');"
         "INSERT INTO steam_local_origin (account_id, app_id, root_id) VALUES (2, 1, 1);"
         "UPDATE steam_local_config SET root_id = NULL",
         {"nothing"}, "no root chosen"},
        // Ownership of local-only games against the last successful synchronisation.
        {"UPDATE account SET last_success_at = '2024-01-01T12:00:00Z' WHERE id = 2;"
         "INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) VALUES "
         "(2, 1, 't', 'steam-local', '2024-01-01T12:00:30Z'), (2, 2, 't', 'steam-local', '2024-01-01T12:01:30Z'), "
         "(2, 3, 't', 'steam-local', '2024-01-01T11:00:00Z'), (2, 4, 't', 'steam-local', 'not a date'), "
         "(2, 5, 't', 'steam-local', '2024-01-01T12:00:59Z');"
         "INSERT INTO installation (account_id, app_id, installed, source, checked_at) "
         "SELECT 2, app_id, 1, 'steam-local', 'x' FROM game WHERE account_id = 2;"
         "INSERT INTO steam_local_origin (account_id, app_id, root_id) SELECT 2, app_id, 1 FROM game WHERE account_id = 2",
         {"1-", "2?", "3-", "4?", "5-"}, "not owned when recorded within a minute after the last synchronisation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The savepoint applies each case's batch as one unit, and releasing it keeps the rows for
        // the read.
        exec(db(), "SAVEPOINT s");
        exec(db(), c.rows);
        exec(db(), "RELEASE s");
        EXPECT_EQ(shelf(), c.shelf);
        // Restores the constructor's baseline, with no games, an account never synchronised and
        // root 1 chosen, so each case starts from the same state.
        exec(db(), "DELETE FROM steam_local_origin; DELETE FROM installation; DELETE FROM game;"
                   "UPDATE account SET last_success_at = NULL; UPDATE steam_local_config SET root_id = 1");
    }
}

TEST_F(Snapshot, EachColumnIsReadByItsType) {
    // Account 2 counts as synchronised with a time that is not a date, and game 7 gets player and
    // installation rows holding only required columns, so each case spoils one column.
    exec(db(), "UPDATE account SET last_success_at = 's' WHERE id = 2;"
               "INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) "
               "VALUES (2, 7, 't', 'steam-web-api', 'x');"
               "INSERT INTO player_game (account_id, app_id, source, synced_at) VALUES (2, 7, 's', 'd');"
               "INSERT INTO installation (account_id, app_id, source, checked_at) VALUES (2, 7, 's', 'd')");
    // Fails: the whole read fails as storage. Absent: the game is read without an achievements
    // summary. Empty: the game is read with no screenshots.
    enum Outcome { Fails, Absent, Empty };
    struct Case {
        Sql corruption;
        Outcome outcome;
        const char* why;
    };
    const Case cases[] = {
        {"UPDATE player_game SET playtime_minutes = 4294967296", Fails, "play time past 32 bits"},
        {"UPDATE player_game SET recent_playtime_minutes = 4294967296", Fails, "recent play time past 32 bits"},
        {"UPDATE player_game SET last_played = x'00'", Fails, "a date that is a blob"},
        {"UPDATE game SET genre = CAST(x'FF' AS TEXT)", Fails, "text that is not UTF-8"},
        {"UPDATE game SET title = x'41'", Fails, "a title that is a blob"},
        {"UPDATE installation SET size_bytes = 1.5", Fails, "a size that is a real"},
        {"UPDATE account SET last_attempt_at = x'41' WHERE id = 2", Fails, "a status that is a blob"},
        {"UPDATE player_game SET achievements_json = '{\"kind\":\"Nope\"}'", Absent, "unknown summary"},
        {"UPDATE player_game SET achievements_json = x'7b7d'", Absent, "summary that is a blob"},
        {"UPDATE game SET screenshots_json = 'null'", Empty, "screenshots null"},
        {"UPDATE game SET screenshots_json = '[1]'", Empty, "screenshot not text"},
        {"UPDATE game SET screenshots_json = '[\"a\"] x'", Empty, "text after the list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        exec(db(), "SAVEPOINT s");
        exec(db(), c.corruption);
        exec(db(), "RELEASE s");
        ::testing::internal::CaptureStderr();
        auto lib = read();
        std::string diagnostic = ::testing::internal::GetCapturedStderr();
        // Every case, failing or not, logs exactly one line under the local-store prefix.
        EXPECT_EQ(diagnostic.rfind("trelm : base locale : ", 0), 0u) << diagnostic;
        EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1) << diagnostic;
        // No transaction is left open, whether the read failed or succeeded.
        EXPECT_FALSE(db().in_transaction());
        if (c.outcome == Fails) {
            ASSERT_FALSE(lib.ok());
            EXPECT_EQ(lib.error().kind, ErrorKind::Storage);
        } else {
            ASSERT_TRUE(lib.ok());
            const auto& game = lib.value()->games.at(0);
            if (c.outcome == Absent) {
                EXPECT_FALSE(game.achievements);
            } else {
                EXPECT_TRUE(game.images.screenshots.empty());
            }
        }
        // Puts every spoiled column back so the next case meets only its own fault.
        exec(db(), "UPDATE player_game SET playtime_minutes = NULL, recent_playtime_minutes = NULL, "
                   "last_played = NULL, achievements_json = NULL;"
                   "UPDATE game SET genre = NULL, title = 't', screenshots_json = '[]';"
                   "UPDATE installation SET size_bytes = NULL; UPDATE account SET last_attempt_at = NULL");
    }
}

// The commands through the dispatcher, with a store in a folder of their own.
class Commands : public ::testing::Test {
protected:
    Commands() {
        // shared_ takes its copy of the pointer before the move into states_, so the test can
        // still lock the store directly.
        auto shared = std::make_shared<store::SharedStore>();
        // The store lives in its own subfolder, so that folder's existence shows whether any
        // command opened the store.
        shared->db_path = folder_.path() / "trelm" / "trelm.db";
        shared_ = shared;
        states_->manage(std::move(shared));
    }

    app::Answer call(const char* name, const char* args) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<app::Answer> answer;
        app::Call c;
        c.command = name;
        c.args = app::Json::parse(args);
        c.window = "main";
        c.resolver = app::Resolver([&](app::Answer a) {
            std::lock_guard lock(mutex);
            answer = std::move(a);
            done.notify_all();
        });
        EXPECT_TRUE(dispatcher_.dispatch_command(std::move(c)));
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return answer.has_value(); });
        return *answer;
    }

    trelm::testing::TempFolder folder_;
    std::shared_ptr<app::States> states_ = std::make_shared<app::States>();
    std::shared_ptr<store::SharedStore> shared_;
    app::Dispatcher dispatcher_{app::build_command_table(), states_};
};

TEST_F(Commands, DemoIsRefusedBeforeTheStoreIsOpened) {
    for (const char* name : {"get_library", "set_favorite", "set_favorites"}) {
        // One argument object carries the keys all three commands need, so each refusal comes from
        // the demo source alone.
        auto answer = call(name, R"({"source":"demo","appId":0,"appIds":[0],"favorite":true})");
        EXPECT_EQ(app::json_text(answer.value),
                  R"({"kind":"demoUnavailable","message":"Le mode démo n’est disponible qu’en développement."})");
    }
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "trelm"));
}

TEST_F(Commands, AppIdZeroIsRefusedBeforeTheAccountGuardAndWritesNothing) {
    // No Steam account at all: the app ids are checked once the store is taken, before the guard.
    auto one = call("set_favorite", R"({"source":"steam","appId":0,"favorite":true})");
    EXPECT_EQ(one.value["kind"], "invalidAppId");
    auto selection = call("set_favorites", R"({"source":"steam","appIds":[10,0,20],"favorite":true})");
    EXPECT_EQ(selection.value["message"],
              "La sélection de jeux est invalide. Actualisez la bibliothèque et réessayez.");
    auto taken = MUST(store::lock_store(*shared_));
    // Two rows means neither call added anything: the 0 in the selection refused it whole,
    // including 10 and 20.
    EXPECT_EQ(trelm::testing::integers(taken.connection(), "SELECT count(*) FROM favorite"),
              std::vector<std::int64_t>{2});  // the demo's two
}

TEST_F(Commands, DecodingRefusalsAreTheShellsPlainText) {
    auto answer = call("set_favorite", R"({"source":"steam","appId":-1,"favorite":true})");
    EXPECT_FALSE(answer.ok);
    // A decoding refusal is a plain string, not the kind and message object that task refusals
    // carry.
    EXPECT_EQ(answer.value,
              "invalid args `appId` for command `set_favorite`: invalid value: integer `-1`, expected u32");
    // favorite is reported missing even though every other key is present.
    auto missing = call("set_favorites", R"({"source":"steam","appIds":[1],"expectedSteamId":"x"})");
    EXPECT_EQ(missing.value,
              "invalid args `favorite` for command `set_favorites`: command set_favorites missing required key favorite");
}

}  // namespace
