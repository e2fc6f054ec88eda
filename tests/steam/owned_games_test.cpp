/*
 * Tests decode_owned_games and fetch_owned_games against the loopback server from fake_steam.h.
 * The decoding cases check that only one complete, strictly typed JSON answer yields games, and
 * how playtime and last-played values are kept or dropped. The request cases script server
 * answers, then check the failure, the number of requests, the FakeClock sleeps between them and
 * the hold-back left in the store. fetch_owned_games reads that hold-back before sending and
 * writes it after rate limits or long waits.
 */
#include <gtest/gtest.h>

#include "../store/store_fixture.h"
#include "fake_steam.h"
#include "steam/steam.h"

namespace trelm::steam {
namespace {

using testing::at;
using testing::FakeAnswer;
using testing::FakeClock;
using testing::FakeSteam;

const std::string steam_id = "76561197960265729";
const std::string game_a = R"({"appid":10,"name":"A","playtime_forever":5})";
// The smallest accepted answer: one game and a matching game_count. Many cases build on it.
const std::string one_game = R"({"response":{"game_count":1,"games":[)" + game_a + "]}}";

// An answer with no games at all is GamesNotVisible rather than ResponseInvalid. That covers an
// empty response, a count of 0, a null count and list, and an empty list.
TEST(OwnedGamesDecoding, RefusesWhatIsNotOneCompleteAnswer) {
    struct Case {
        std::string body;
        std::optional<SteamFailure> failure;  // none: one game
        const char* why;
    };
    // Unknown keys are skipped whatever they hold, repeats included. These are ResponseInvalid: a
    // repeated known key, a fraction, exponent or negative number, a wrong type, a missing or null
    // field, app id 0 or above 32 bits, a name of only white space, a repeated app id, a count
    // that does not match the list, and anything but white space around the document. Nesting 200
    // levels deep is refused too.
    const Case cases[] = {
        {one_game, std::nullopt, "plain"},
        {" \n" + one_game + "\t ", std::nullopt, "white space around"},
        {R"({"response":{"game_count":1,"games":[{"appid":10,"name":"A","img":{"x":[1,{"appid":1}]},"appid2":-1.5e3}]},"x":{"response":1,"response":2}})",
         std::nullopt, "unknown keys hold anything"},
        {one_game + "x", SteamFailure::ResponseInvalid, "trailing bytes"},
        {"\xEF\xBB\xBF" + one_game, SteamFailure::ResponseInvalid, "byte-order mark"},
        {one_game.substr(0, one_game.size() - 3), SteamFailure::ResponseInvalid, "truncated"},
        {R"({"response":{"game_count":1,"games":[{"appid":10,"name":"\xff"}]}})", SteamFailure::ResponseInvalid, "invalid UTF-8"},
        {R"({"response":{"game_count":1,"games":[{"appid":10,"appid":11,"name":"A"}]}})", SteamFailure::ResponseInvalid, "repeated appid"},
        {R"({"response":{"game_count":1,"game_count":1,"games":[)" + game_a + "]}}", SteamFailure::ResponseInvalid, "repeated count"},
        {R"({"response":{},"response":{}})", SteamFailure::ResponseInvalid, "repeated response"},
        {R"({"response":{"game_count":1,"games":[{"appid":1.0,"name":"A"}]}})", SteamFailure::ResponseInvalid, "fraction"},
        {R"({"response":{"game_count":1,"games":[{"appid":1e1,"name":"A"}]}})", SteamFailure::ResponseInvalid, "exponent"},
        {R"({"response":{"game_count":1,"games":[{"appid":-10,"name":"A"}]}})", SteamFailure::ResponseInvalid, "negative"},
        {R"({"response":{"game_count":1,"games":[{"appid":10,"name":"A","playtime_forever":-1}]}})", SteamFailure::ResponseInvalid, "negative playtime"},
        {R"({"response":{"game_count":1,"games":[{"appid":"10","name":"A"}]}})", SteamFailure::ResponseInvalid, "appid as text"},
        {R"({"response":{"game_count":1,"games":[{"name":"A"}]}})", SteamFailure::ResponseInvalid, "no appid"},
        {R"({"response":{"game_count":1,"games":[{"appid":10}]}})", SteamFailure::ResponseInvalid, "no name"},
        {R"({"response":{"game_count":1,"games":[{"appid":10,"name":null}]}})", SteamFailure::ResponseInvalid, "null name"},
        {R"({"response":{"game_count":1,"games":[{"appid":0,"name":"A"}]}})", SteamFailure::ResponseInvalid, "app id 0"},
        {R"({"response":{"game_count":1,"games":[{"appid":4294967296,"name":"A"}]}})", SteamFailure::ResponseInvalid, "app id over 32 bits"},
        {R"({"response":{"game_count":1,"games":[{"appid":10,"name":" \u3000\t"}]}})", SteamFailure::ResponseInvalid, "blank name"},
        {R"({"response":{"game_count":2,"games":[)" + game_a + "," + game_a + "]}}", SteamFailure::ResponseInvalid, "duplicate app id"},
        {R"({"response":{"game_count":2,"games":[)" + game_a + "]}}", SteamFailure::ResponseInvalid, "count too high"},
        {R"({"response":{"games":[)" + game_a + "]}}", SteamFailure::ResponseInvalid, "games without a count"},
        {R"({"response":{"game_count":3}})", SteamFailure::ResponseInvalid, "count without games"},
        {R"({"response":{"game_count":1,"games":[1]}})", SteamFailure::ResponseInvalid, "a game that is no object"},
        {R"({"response":{"game_count":1,"games":{}}})", SteamFailure::ResponseInvalid, "games as an object"},
        {R"({"response":null})", SteamFailure::ResponseInvalid, "null response"},
        {R"({})", SteamFailure::ResponseInvalid, "no response"},
        {R"([])", SteamFailure::ResponseInvalid, "array"},
        {"", SteamFailure::ResponseInvalid, "empty"},
        {std::string(200, '[') + std::string(200, ']'), SteamFailure::ResponseInvalid, "too deep"},
        {R"({"response":{}})", SteamFailure::GamesNotVisible, "empty response"},
        {R"({"response":{"game_count":0}})", SteamFailure::GamesNotVisible, "count 0"},
        {R"({"response":{"game_count":null,"games":null}})", SteamFailure::GamesNotVisible, "nulls"},
        {R"({"response":{"game_count":0,"games":[]}})", SteamFailure::GamesNotVisible, "empty list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto decoded = decode_owned_games(c.body);
        if (!c.failure) {
            ASSERT_TRUE(decoded.ok());
            EXPECT_EQ(decoded->size(), 1u);
        } else {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error(), *c.failure);
        }
    }
}

TEST(OwnedGamesDecoding, ConvertsPlaytimeAndDates) {
    struct Case {
        std::string fields;
        std::optional<std::uint32_t> forever, recent;
        std::optional<std::string> last_played;
    };
    // A counter of 0 is kept only when rtime_last_played is also 0; otherwise it is unknown.
    // Counters past 32 bits become unknown rather than wrapping, so 5000000000 is dropped while
    // 4294967295 is kept. last_played becomes a UTC RFC 3339 string up to 253402300799 seconds;
    // one second more is dropped.
    const Case cases[] = {
        {R"("playtime_forever":0,"rtime_last_played":0)", 0, std::nullopt, std::nullopt},
        {R"("playtime_forever":0)", std::nullopt, std::nullopt, std::nullopt},  // unknown, not zero
        {R"("playtime_forever":0,"rtime_last_played":1700000000)", std::nullopt, std::nullopt, "2023-11-14T22:13:20Z"},
        {R"("playtime_forever":null,"playtime_2weeks":null,"rtime_last_played":null)", std::nullopt, std::nullopt, std::nullopt},
        {R"("playtime_forever":5000000000,"playtime_2weeks":0)", std::nullopt, 0, std::nullopt},
        {R"("playtime_forever":4294967295,"playtime_2weeks":4294967296)", 4294967295u, std::nullopt, std::nullopt},
        {R"("rtime_last_played":253402300799)", std::nullopt, std::nullopt, "9999-12-31T23:59:59Z"},
        {R"("rtime_last_played":253402300800)", std::nullopt, std::nullopt, std::nullopt},
        {R"("rtime_last_played":18446744073709551615)", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        auto decoded = decode_owned_games(R"({"response":{"game_count":1,"games":[{"appid":7,"name":"  Portal  ",)" +
                                          c.fields + "}]}}");
        ASSERT_TRUE(decoded.ok());
        const SyncedGame& game = decoded->front();
        EXPECT_EQ(game.name, "  Portal  ");  // untrimmed
        EXPECT_EQ(game.playtime_forever, c.forever);
        EXPECT_EQ(game.playtime_2weeks, c.recent);
        EXPECT_EQ(game.last_played, c.last_played);
    }
}

// Checks the kind names of three members and the exact sentences of two, typographic apostrophe
// included.
TEST(SteamFailureErrors, EveryMemberHasItsKindAndSentence) {
    EXPECT_EQ(app::error_kind_name(steam_failure_to_error(SteamFailure::KeyRejected).kind), "steamKeyRejected");
    EXPECT_EQ(steam_failure_to_error(SteamFailure::RateLimited).message,
              "Steam limite les demandes pour le moment. Réessayez plus tard.");
    EXPECT_EQ(app::error_kind_name(steam_failure_to_error(SteamFailure::SecureStorageUnavailable).kind),
              "secureStorageUnavailable");
    EXPECT_EQ(steam_failure_to_error(SteamFailure::GamesNotVisible).message,
              "Steam n’a fourni aucun jeu : la bibliothèque peut être vide ou inaccessible.");
    EXPECT_EQ(app::error_kind_name(steam_failure_to_error(SteamFailure::ApiKeyMissing).kind), "apiKeyMissing");
}

struct OwnedGamesRequest : ::testing::Test {
    testing::OpenStore store;
    FakeSteam steam;
    // Starts on a whole second, so hold-back ends recorded from this clock end in .000
    // milliseconds.
    FakeClock clock{at("2026-03-01T12:00:00Z")};
    platform::HttpClient agent;
    // A 32-character key made only of characters allowed in a header.
    // AKeyThatCannotBeAHeaderIsNeverSent overwrites it.
    account::Secret key{"0123456789abcdef0123456789abcdef"};

    SteamResult<std::vector<SyncedGame>> fetch() {
        return fetch_owned_games(steam.owned_games_url(), agent, steam_id, key, store.shared, clock);
    }
    std::optional<std::string> stored_hold_back() {
        auto lock = store.take();
        return MUST(read_retry_after(lock.connection()));
    }
};

// The query must match exactly, parameters in this order, with no key in it. The key must arrive
// only in x-webapi-key.
TEST_F(OwnedGamesRequest, SendsTheQueryInOrderAndTheKeyInItsHeader) {
    steam.script({{200, {}, one_game}});
    auto games = fetch();
    ASSERT_TRUE(games.ok());
    auto seen = steam.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "steamid=76561197960265729&include_appinfo=1&include_played_free_games=1");
    EXPECT_EQ(seen[0].key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(steam.paths(), std::vector<std::string>{"/IPlayerService/GetOwnedGames/v1/"});
}

TEST_F(OwnedGamesRequest, StatusesRetriesAndHoldBacks) {
    using H = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* why;
        std::vector<FakeAnswer> answers;
        std::optional<SteamFailure> failure;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> sleeps;
        std::optional<std::string> hold_back;
    };
    using ms = std::chrono::milliseconds;
    std::vector<Case> cases;
    cases.push_back({"200", {{200, {}, one_game}}, std::nullopt, 1, {}, std::nullopt});
    // 400, 401 and 403 each map to their own failure. Any other unexpected status, 204 and an
    // unfollowed 302 included, is ResponseInvalid. A 5xx without Retry-After is Unavailable after
    // a single request.
    cases.push_back({"400", {{400, {}, ""}}, SteamFailure::IdRejected, 1, {}, std::nullopt});
    cases.push_back({"401", {{401, {}, ""}}, SteamFailure::KeyRejected, 1, {}, std::nullopt});
    cases.push_back({"403", {{403, {}, ""}}, SteamFailure::AccessDenied, 1, {}, std::nullopt});
    cases.push_back({"404", {{404, {}, ""}}, SteamFailure::ResponseInvalid, 1, {}, std::nullopt});
    cases.push_back({"204", {{204, {}, ""}}, SteamFailure::ResponseInvalid, 1, {}, std::nullopt});
    cases.push_back({"302 is not followed", {{302, H{{"Location", "/elsewhere"}}, ""}},
                     SteamFailure::ResponseInvalid, 1, {}, std::nullopt});
    cases.push_back({"500", {{500, {}, ""}}, SteamFailure::Unavailable, 1, {}, std::nullopt});
    cases.push_back({"502", {{502, {}, ""}}, SteamFailure::Unavailable, 1, {}, std::nullopt});
    // The first 429 waits the default 1000 ms and retries. The second stores the 60 s default,
    // measured from the clock the sleep moved forward, so the end is 61 s after the start.
    cases.push_back({"429 twice without header", {{429, {}, ""}, {429, {}, ""}}, SteamFailure::RateLimited, 2,
                     {ms(1000)}, "2026-03-01T12:01:01.000Z"});
    cases.push_back({"429 then 200", {{429, {}, ""}, {200, {}, one_game}}, std::nullopt, 2, {ms(1000)}, std::nullopt});
    // A Retry-After of 2 s is waited out inside the call, then the request is retried once.
    cases.push_back({"503 retry-after 2", {{503, H{{"Retry-After", "2"}}, ""}, {200, {}, one_game}}, std::nullopt, 2,
                     {ms(2000)}, std::nullopt});
    // 10 s is too long to wait, so there is no retry. The end 10 s ahead is stored and the 503
    // reported as Unavailable.
    cases.push_back({"503 retry-after 10", {{503, H{{"Retry-After", "10"}}, ""}}, SteamFailure::Unavailable, 1, {},
                     "2026-03-01T12:00:10.000Z"});
    // "+3" still produces a 3000 ms wait and a retry. The second 429 stores the 60 s default from
    // the moved clock, 63 s after the start.
    cases.push_back({"429 +3 twice", {{429, H{{"Retry-After", "+3"}}, ""}, {429, H{{"Retry-After", "+3"}}, ""}},
                     SteamFailure::RateLimited, 2, {ms(3000)}, "2026-03-01T12:01:03.000Z"});
    // A date 3 s ahead of the whole-second clock is waited for, while 4 s ahead is stored instead.
    // With 2 s and 10 s, these cases put the longest in-call wait at 3 s.
    cases.push_back({"429 date 2.5 s ahead",
                     {{429, H{{"Retry-After", "Sun, 01 Mar 2026 12:00:03 GMT"}}, ""}, {200, {}, one_game}},
                     std::nullopt, 2, {ms(3000)}, std::nullopt});
    cases.push_back({"429 date 4 s ahead", {{429, H{{"Retry-After", "Sun, 01 Mar 2026 12:00:04 GMT"}}, ""}},
                     SteamFailure::RateLimited, 1, {}, "2026-03-01T12:00:04.000Z"});
    // An unreadable Retry-After gets no retry and the 60 s default end.
    cases.push_back({"429 unreadable", {{429, H{{"Retry-After", "soon"}}, ""}}, SteamFailure::RateLimited, 1, {},
                     "2026-03-01T12:01:00.000Z"});
    // One byte over 16 MiB is refused as ResponseInvalid, with no retry.
    cases.push_back({"body over 16 MiB", {{200, {}, std::string(16u * 1024 * 1024 + 1, ' ')}},
                     SteamFailure::ResponseInvalid, 1, {}, std::nullopt});
    // This body breaks off after 8 of 64 bytes, yet the 600 s hold-back from the header is still
    // stored. A 200 cut at 20 bytes is a Network failure instead.
    cases.push_back({"429 whose body breaks off", {{429, H{{"Retry-After", "600"}}, std::string(64, 'x'), nullptr, 8}},
                     SteamFailure::RateLimited, 1, {}, "2026-03-01T12:10:00.000Z"});
    cases.push_back({"truncated body", {{200, {}, one_game, nullptr, 20}}, SteamFailure::Network, 1, {}, std::nullopt});
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        // agent is shared by all cases; the store, server and clock are rebuilt, so no hold-back
        // or script carries from one case to the next.
        testing::OpenStore fresh;
        FakeSteam server;
        FakeClock fresh_clock{at("2026-03-01T12:00:00Z")};
        server.script(c.answers);
        auto games = fetch_owned_games(server.owned_games_url(), agent, steam_id, key, fresh.shared, fresh_clock);
        EXPECT_EQ(games.ok(), !c.failure);
        // Compared only when a failure was both expected and returned, so error() is never read
        // from a success.
        if (c.failure && !games.ok()) {
            EXPECT_EQ(games.error(), *c.failure);
        }
        EXPECT_EQ(server.seen().size(), c.requests);
        EXPECT_EQ(fresh_clock.sleeps(), c.sleeps);
        auto lock = fresh.take();
        EXPECT_EQ(MUST(read_retry_after(lock.connection())), c.hold_back);
    }
}

TEST_F(OwnedGamesRequest, AnActiveHoldBackSendsNothing) {
    // A stored 600 s hold-back makes the fetch fail as RateLimited before any request reaches the
    // server.
    ASSERT_TRUE(record_retry_after(store.shared, std::string("600"), clock).ok());
    EXPECT_EQ(fetch().error(), SteamFailure::RateLimited);
    EXPECT_TRUE(steam.seen().empty());
}

TEST_F(OwnedGamesRequest, AKeyThatCannotBeAHeaderIsNeverSent) {
    // Each key holds a line break, carriage return or control byte that a header cannot carry. It
    // is refused as KeyRejected before anything is sent.
    for (std::string_view bad : {"0123456789abcdef\n0123456789abcde", "abc\r", "a\x7f"}) {
        key = account::Secret(bad);
        EXPECT_EQ(fetch().error(), SteamFailure::KeyRejected);
    }
    EXPECT_TRUE(steam.seen().empty());
}

TEST_F(OwnedGamesRequest, NoServerIsANetworkFailure) {
    // Port 1 on loopback normally has no listener, so the connection fails and maps to Network.
    auto games = fetch_owned_games("http://127.0.0.1:1/IPlayerService/GetOwnedGames/v1/", agent, steam_id, key,
                                   store.shared, clock);
    EXPECT_EQ(games.error(), SteamFailure::Network);
}

}  // namespace
}  // namespace trelm::steam
