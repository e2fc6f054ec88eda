// Steam answers to fetch results, the requests as a loopback Web API sees them (query, key
// header, hold-back), the refresh's request decisions and its waits, and the icon scope.
#include <future>

#include "../steam/fake_steam.h"
#include "../store/store_fixture.h"
#include "achievements/achievements.h"

namespace {

using namespace trelm;
using namespace trelm::achievements;
using trelm::testing::at;
using trelm::testing::exec;
using trelm::testing::FakeAnswer;

// Steam id of account 2, the active account in World.
constexpr std::string_view steam_a = "76561197960265729";
// The key requests send in their header; an answer that contains it in any form is rejected.
constexpr std::string_view web_key = "0123456789ABCDEF0123456789ABCDEF";
// Base of the icon addresses; an address is accepted only when it starts with this text exactly.
constexpr std::string_view cdn = "https://cdn.akamai.steamstatic.com";
// Forty lowercase hex digits, the form of an accepted icon file name.
const std::string hex40 = "fedcba9876543210fedcba9876543210fedcba98";

// Full icon address for app 440 under the cdn base.
std::string icon_url(std::string_view tail) { return std::string(cdn) + "/steamcommunity/public/images/apps/440/" + std::string(tail); }

// Wraps achievement elements in the shape of a GetSchemaForGame answer.
std::string schema_body(const std::string& elements) {
    return R"({"game":{"gameName":"g","availableGameStats":{"achievements":[)" + elements + "]}}}";
}

// Schema element with hidden written as the integer 0; extra appends raw JSON fields.
std::string element(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","displayName":"D )" + name + R"(","hidden":0)" + extra + "}";
}

// Player answer naming steam_a with success true, an identity and status that decode as Listed.
std::string progress_body(const std::string& elements) {
    return R"({"playerstats":{"steamID":"76561197960265729","gameName":"g","achievements":[)" + elements +
           R"(],"success":true}})";
}

// Progress element; achieved and time go in as raw JSON, so tests can send non-integer values.
std::string unlock(const std::string& name, const std::string& achieved, const std::string& time) {
    return R"({"apiname":")" + name + R"(","achieved":)" + achieved + R"(,"unlocktime":)" + time + "}";
}

// Decodes for app 440 and account steam_a, passing web_key so an echoed key can be detected.
SchemaFetch schema_of(const std::string& body, long status = 200) {
    return decode_schema_answer(status, body, web_key, steam_a, 440, cdn);
}

const app::Instant now = at("2026-03-10T12:00:00Z");

// now is passed so that unlock times after it can be refused.
ProgressFetch progress_of(const std::string& body, long status = 200) {
    return decode_progress_answer(status, body, web_key, steam_a, 440, now);
}

TEST(SchemaAnswers, StatusesShapesAndCaps) {
    using K = SchemaFetch::Kind;
    std::string many;
    // 10001 elements, a count the decoder rejects as too many.
    for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + element("A" + std::to_string(i));
    struct Case {
        const char* name;
        std::string body;
        long status;
        K kind;
        std::string failure;
    };
    // An empty game object means no achievements (Empty), while a stats section without an
    // achievements list is invalid; status 403 maps to accessDenied and 400 to invalid.
    const Case cases[] = {
        {"empty game", R"({"game":{}})", 200, K::Empty, ""},
        {"stats only", R"({"game":{"availableGameStats":{"stats":[]}}})", 200, K::Failed, "invalid"},
        {"403", "{}", 403, K::Failed, "accessDenied"},
        {"400", "{}", 400, K::Failed, "invalid"},
        {"10 001 achievements", schema_body(many), 200, K::Failed, "invalid"},
        {"empty object", "{}", 200, K::Failed, "invalid"},
        {"not JSON", "{\"game\":", 200, K::Failed, "invalid"},
        {"key echoed in lower case", schema_body(element("a", R"(,"description":"0123456789abcdef0123456789abcdef")")), 200, K::Failed, "invalid"},
        {"key as an object key", R"({"x":{"0123456789ABCDEF0123456789ABCDEF":1},"game":{}})", 200, K::Failed, "invalid"},
        {"key in a repeated key's first value", R"({"x":"0123456789abcdef0123456789abcdef","x":"y","game":{}})", 200, K::Failed, "invalid"},
        {"key behind escapes", R"({"x":"\u0030123456789abcdef0123456789abcdef","game":{}})", 200, K::Failed, "invalid"},
        {"another game", R"({"game":{"appid":441}})", 200, K::Failed, "invalid"},
        {"deeper than 128", R"({"game":{},"x":)" + std::string(128, '[') + std::string(128, ']') + "}", 200, K::Failed, "invalid"},
        {"128 deep", R"({"game":{},"x":)" + std::string(127, '[') + std::string(127, ']') + "}", 200, K::Empty, ""},
    };
    // The key is searched across the whole text regardless of case, in object keys, in a value
    // later overwritten by a repeated key and after escapes are undone. Depth counts the outer
    // object: 127 arrays inside it make 128 levels and pass, 128 arrays make 129 and fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaFetch fetch = schema_of(c.body, c.status);
        EXPECT_EQ(fetch.kind, c.kind);
        EXPECT_EQ(fetch.failure, c.failure);
    }
}

TEST(SchemaAnswers, CleaningDuplicatesHiddenAndIcons) {
    std::string long_name(300, 'n');
    // A has valid icons; B comes twice; C's name carries an escaped character; D has a 300-byte
    // display name, hidden as a JSON boolean and a description of spaces and control characters; E
    // has hidden 1 and one uppercase hex digit in its icon; the last name is 257 bytes long.
    std::string body = schema_body(
        element("A", R"(,"icon":")" + icon_url(hex40 + ".jpg") + R"(","icongray":")" + icon_url(hex40 + ".png") + "\"") +
        "," + element("B") + "," + element("B") + "," + R"({"name":"C\u202E"})" + "," +
        R"({"name":"D","displayName":")" + long_name + R"( ","hidden":true,"description":" \u0007 \u200E "})" + "," +
        R"({"name":"E","hidden":1,"icon":")" + icon_url(hex40.substr(0, 39) + "A.jpg") + R"("})" + "," +
        R"({"name":")" + std::string(257, 'x') + R"("})");
    SchemaFetch fetch = schema_of(body);
    ASSERT_EQ(fetch.kind, SchemaFetch::Kind::Listed);
    // Dropping entries marks the list incomplete.
    EXPECT_FALSE(fetch.complete);
    ASSERT_EQ(fetch.items.size(), 3u);  // A, D, E: both B and the bad names dropped
    EXPECT_EQ(fetch.items[0].id, "A");
    EXPECT_EQ(fetch.items[0].hidden, false);
    EXPECT_EQ(fetch.items[0].icon, hex40 + ".jpg");
    EXPECT_EQ(fetch.items[0].icon_gray, hex40 + ".png");
    EXPECT_EQ(fetch.items[0].icon_version, 1);
    // D's trailing space is cut and its name is limited to 256 bytes.
    EXPECT_EQ(fetch.items[1].name, std::string(256, 'n'));
    EXPECT_FALSE(fetch.items[1].hidden);  // a JSON boolean is not Steam's flag
    // A description left empty after cleaning is absent.
    EXPECT_FALSE(fetch.items[1].description);
    // E's integer 1 is taken as the hidden flag.
    EXPECT_EQ(fetch.items[2].hidden, true);
    // A single uppercase digit in the hash is enough to refuse the icon.
    EXPECT_FALSE(fetch.items[2].icon);
}

TEST(SchemaAnswers, IconAddressesComparedAsWritten) {
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::string tail = hex40 + ".png";
    // Any difference in the written form is refused: query, fragment, explicit port, host case,
    // scheme, app id, dot segments, user info, and a gif extension.
    const Case cases[] = {
        {icon_url(tail), true},
        {icon_url(tail) + "?x=1", false},
        {icon_url(tail) + "#f", false},
        {"https://cdn.akamai.steamstatic.com:443/steamcommunity/public/images/apps/440/" + tail, false},
        {"https://CDN.akamai.steamstatic.com/steamcommunity/public/images/apps/440/" + tail, false},
        {"http://cdn.akamai.steamstatic.com/steamcommunity/public/images/apps/440/" + tail, false},
        {"https://cdn.akamai.steamstatic.com/steamcommunity/public/images/apps/441/" + tail, false},
        {"https://cdn.akamai.steamstatic.com/steamcommunity/public/images/apps/x/../440/" + tail, false},
        {"https://user@cdn.akamai.steamstatic.com/steamcommunity/public/images/apps/440/" + tail, false},
        {icon_url(hex40 + ".gif"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(achievement_icon_from_url(c.url, 440, cdn).has_value(), c.accepted) << c.url;
    // App id 0 refuses even an otherwise exact address.
    EXPECT_FALSE(achievement_icon_from_url(icon_url(tail), 0, cdn));
}

TEST(ProgressAnswers, StatusesIdentityAndItems) {
    using K = ProgressFetch::Kind;
    struct Case {
        const char* name;
        std::string body;
        long status;
        K kind;
    };
    // Error texts are matched exactly, so the no-stats text with a trailing period is only
    // Unavailable; a 403 naming another account, a 200 without success, an answer for another
    // steamID and an empty list all fail.
    const Case cases[] = {
        {"no stats", R"({"playerstats":{"error":"Requested app has no stats","success":false}})", 400, K::NoStats},
        {"other 400", R"({"playerstats":{"error":"Requested app has no stats.","success":false}})", 400, K::Unavailable},
        {"private", R"({"playerstats":{"error":"Profile is not public","success":false}})", 403, K::Private},
        {"other 403", R"({"playerstats":{"success":false}})", 403, K::Unavailable},
        {"403 of another account", R"({"playerstats":{"steamid":"1","error":"Profile is not public","success":false}})", 403, K::Failed},
        {"200 without success", R"({"playerstats":{"success":false,"achievements":[]}})", 200, K::Failed},
        {"another account", R"({"playerstats":{"steamID":"76561197960265730","success":true,"achievements":[{"apiname":"a","achieved":1}]}})", 200, K::Failed},
        {"empty list", progress_body(""), 200, K::Failed},
        {"listed", progress_body(unlock("a", "1", "1700000000")), 200, K::Listed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progress_of(c.body, c.status).kind, c.kind);
    }

    // Eight elements covering the edge cases of flag and time; 1893456000 lies after now.
    ProgressFetch fetch = progress_of(progress_body(
        unlock("a", "1", "1700000000") + "," + unlock("b", "0", "1700000000") + "," + unlock("c", "1", "1893456000") +
        "," + unlock("d", "2", "0") + "," + unlock("e", "0", "0") + "," + unlock("f", "1.0", "0") + "," +
        unlock("g", "1", "-5") + "," + unlock("g2", "1", "1e9")));
    ASSERT_EQ(fetch.kind, ProgressFetch::Kind::Listed);
    // Items whose state is unclear keep the list marked incomplete.
    EXPECT_FALSE(fetch.complete);
    ASSERT_EQ(fetch.items.size(), 8u);
    // 1700000000 seconds after the epoch is turned into this UTC text.
    EXPECT_EQ(fetch.items[0], (ProgressItem{"a", true, "2023-11-14T22:13:20Z"}));
    EXPECT_EQ(fetch.items[1], (ProgressItem{"b", std::nullopt, std::nullopt}));  // contradictory
    EXPECT_EQ(fetch.items[2], (ProgressItem{"c", true, std::nullopt}));          // in the future
    // achieved 2 is neither flag, so both fields are unknown.
    EXPECT_EQ(fetch.items[3], (ProgressItem{"d", std::nullopt, std::nullopt}));
    // Not achieved with time 0 is a plain locked item.
    EXPECT_EQ(fetch.items[4], (ProgressItem{"e", false, std::nullopt}));
    // 1.0 is not accepted as an integer flag.
    EXPECT_EQ(fetch.items[5].achieved, std::nullopt);
    // A negative or exponent-form time is dropped while the achieved flag is kept.
    EXPECT_EQ(fetch.items[6], (ProgressItem{"g", true, std::nullopt}));
    EXPECT_EQ(fetch.items[7], (ProgressItem{"g2", true, std::nullopt}));
}

// ---------------------------------------------------------------------------------------------
// Against a loopback Web API
// ---------------------------------------------------------------------------------------------

struct World {
    // World bundles a store, a loopback Web API, a clock fixed at now, the service under test and
    // credentials kept in memory.
    trelm::testing::OpenStore db;
    trelm::testing::FakeSteam steam;
    std::shared_ptr<trelm::testing::FakeClock> clock = std::make_shared<trelm::testing::FakeClock>(now);
    AchievementService service;
    account::Credentials credentials{std::make_shared<account::KeyVault>(platform::make_secret_store("memory"))};

    World() {
        // The service sends requests to the loopback base on the real paths and checks icon
        // addresses against cdn.
        service.schema_url = steam.base() + std::string(schema_path);
        service.progress_url = steam.base() + std::string(progress_path);
        service.community_base = std::string(cdn);
        service.clock = clock;
        {
            // The store is let go before the key holder is taken: the program takes them the other way.
            auto lock = db.take();
            exec(lock.connection(), R"sql(
INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);
INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at, in_account) VALUES
  (2, 440, 'a', 'steam', 'x', 1), (2, 441, 'b', 'steam', 'x', 1), (2, 442, 'c', 'steam', 'x', 1),
  (2, 443, 'd', 'steam', 'x', 1), (2, 444, 'e', 'steam', 'x', 1), (2, 30, 'local', 'steam-local', 'x', NULL);
)sql");
        }
        // Sets steam_a's key as the session key each request sends.
        auto guard = account::lock_credentials(credentials);
        guard->session_key = account::SessionKey{std::string(steam_a), account::Secret(web_key)};
    }

    // One refresh of app for steam_a through achievements_task; force asks Steam even when the
    // cache is fresh.
    CommandResult<AchievementsState> refresh(std::uint32_t app = 440, bool force = false) {
        return achievements_task(service, db.shared, credentials, std::string(steam_a), app, force);
    }
};

// A has an icon and B has none; in good_progress A is unlocked and B locked.
const std::string good_schema =
    schema_body(element("A", R"(,"icon":")" + icon_url(hex40 + ".jpg") + "\"") + "," + element("B"));
const std::string good_progress = progress_body(unlock("A", "1", "1700000000") + "," + unlock("B", "0", "0"));

TEST(WebApi, QueriesKeyHeaderAndStoredView) {
    World world;
    // Answers are served in order: the schema request first, the progress request second.
    world.steam.script({{200, {}, good_schema}, {200, {}, good_progress}});
    auto view = MUST(world.refresh());
    auto seen = world.steam.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(world.steam.paths()[0], "/ISteamUserStats/GetSchemaForGame/v2/");
    // The key never appears in the query; it travels in a header, checked below.
    EXPECT_EQ(seen[0].query, "appid=440&l=french");
    EXPECT_EQ(world.steam.paths()[1], "/ISteamUserStats/GetPlayerAchievements/v1/");
    EXPECT_EQ(seen[1].query, "appid=440&l=french&steamid=76561197960265729");
    EXPECT_EQ(seen[0].key, web_key);
    EXPECT_EQ(view.kind, AchievementsKind::Available);
    EXPECT_EQ(view.unlocked, 1u);
    // saved true means the result reached the store.
    EXPECT_TRUE(view.saved);
    EXPECT_FALSE(view.needs_refresh);
    EXPECT_EQ(view.items[0].icon, "http://trelm-media.localhost/440/ach-" + hex40 + "-jpg");
    // Fresh now: a second refresh sends nothing.
    MUST(world.refresh());
    EXPECT_EQ(world.steam.seen().size(), 2u);
    // Forced: both again.
    world.steam.script({{200, {}, good_schema}, {200, {}, good_progress}});
    MUST(world.refresh(440, true));
    EXPECT_EQ(world.steam.seen().size(), 4u);
}

TEST(WebApi, HoldBackStopsTheProgressAndTheNextRefresh) {
    World world;
    // A 429 with Retry-After 600 on the schema request.
    world.steam.script({{429, {{"Retry-After", "600"}}, ""}});
    auto view = MUST(world.refresh());
    EXPECT_EQ(world.steam.seen().size(), 1u);  // the progress was not asked once held back
    EXPECT_EQ(view.kind, AchievementsKind::Error);
    EXPECT_EQ(view.schema_status, "rateLimited");
    EXPECT_EQ(view.progress_status, "rateLimited");
    // The hold-back's end replaces the view's own, as stored (milliseconds).
    EXPECT_EQ(view.retry_after, "2026-03-10T12:10:00.000Z");
    // 301 s is still inside the 600 s hold-back, so the refresh sends nothing.
    world.clock->advance(std::chrono::seconds(301));
    view = MUST(world.refresh());
    EXPECT_EQ(world.steam.seen().size(), 1u);
    // 901 s after the 429 the hold-back is over and one request goes out; the 503 stops the
    // refresh there and is reported as serviceUnavailable.
    world.clock->advance(std::chrono::seconds(600));
    world.steam.script({{503, {}, ""}});
    view = MUST(world.refresh());
    EXPECT_EQ(world.steam.seen().size(), 2u);
    EXPECT_EQ(view.schema_status, "serviceUnavailable");
}

TEST(WebApi, NoAchievementsThenPartialOnceDataExisted) {
    World world;
    const std::string no_stats = R"({"playerstats":{"error":"Requested app has no stats","success":false}})";
    // An empty schema and a no-stats progress answer give None with nothing left to refresh.
    world.steam.script({{200, {}, R"({"game":{}})"}, {400, {}, no_stats}});
    auto view = MUST(world.refresh());
    EXPECT_EQ(view.kind, AchievementsKind::None);
    EXPECT_FALSE(view.needs_refresh);
    {
        auto lock = world.db.take();
        // Marks the row as having held positive data before.
        exec(lock.connection(), "UPDATE achievement_cache SET has_positive = 1");
    }
    world.steam.script({{200, {}, R"({"game":{}})"}, {400, {}, no_stats}});
    // The same answers now give Partial, since data once existed for this game.
    view = MUST(world.refresh(440, true));
    EXPECT_EQ(view.kind, AchievementsKind::Partial);
}

TEST(WebApi, MismatchedListsStoreThePartialProgress) {
    World world;
    // Progress names only A, so B is missing.
    world.steam.script({{200, {}, good_schema}, {200, {}, progress_body(unlock("A", "1", "0"))}});
    auto view = MUST(world.refresh());
    EXPECT_EQ(view.kind, AchievementsKind::Partial);
    EXPECT_EQ(view.progress_status, "partial");
    auto lock = world.db.take();
    auto row = MUST(lock.connection().prepare("SELECT progress_json, partial_progress_json, outcome FROM achievement_cache"));
    ASSERT_TRUE(MUST(row.step()));
    // progress_json stays NULL and the progress goes to partial_progress_json.
    EXPECT_FALSE(MUST(row.optional_text(0)));
    EXPECT_TRUE(MUST(row.optional_text(1)));
    EXPECT_EQ(MUST(row.text(2)), "partial");
}

TEST(WebApi, MissingKeyRecordsWithoutARequest) {
    World world;
    // Removes the session key.
    account::lock_credentials(world.credentials)->session_key.reset();
    auto view = MUST(world.refresh());
    // No request is sent; the missing key is reported in the view's message.
    EXPECT_TRUE(world.steam.seen().empty());
    EXPECT_EQ(view.message, "La clé Web API est absente. Saisissez-la de nouveau dans les réglages.");
}

TEST(Refresh, SameGameWaitsAndTakesTheFirstResult) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        World world;
        // entered tells the test that the first refresh is inside the schema request; release lets
        // that request finish.
        std::promise<void> entered;
        std::promise<void> release;
        auto released = release.get_future().share();
        FakeAnswer held{200, {}, good_schema};
        // Runs while the loopback server answers the held request, blocking the first refresh
        // there.
        held.during = [&] {
            entered.set_value();
            released.wait();
        };
        world.steam.script({held, {200, {}, good_progress}});
        auto first = std::async(std::launch::async, [&] { return world.refresh(); });
        entered.get_future().wait();
        auto second = std::async(std::launch::async, [&] { return world.refresh(440, force); });
        // The second call is counted as a waiter before the first one ends.
        for (;;) {
            // Spins until the second call is counted, reading waiters under the service mutex.
            std::lock_guard lock(world.service.in_flight_mutex);
            if (world.service.waiters == 1) break;
        }
        // Answers for a second round, used only when the waiting call is forced.
        world.steam.script({{200, {}, good_schema}, {200, {}, good_progress}});
        release.set_value();
        EXPECT_TRUE(first.get().ok());
        auto view = second.get();
        ASSERT_TRUE(view.ok());
        EXPECT_EQ(view->kind, AchievementsKind::Available);
        // Without force, the waiter takes the first result and nothing more is sent; with force,
        // it sends its own two requests after the first refresh ends.
        EXPECT_EQ(world.steam.seen().size(), force ? 4u : 2u);
    }
}

TEST(Refresh, LimitsOnGamesWaitersAndTime) {
    World world;
    // Waiting for a game already in flight gives up after 50 ms.
    world.service.wait_limit = std::chrono::milliseconds(50);
    {
        std::lock_guard lock(world.service.in_flight_mutex);
        // Four games marked in flight for steam_a.
        for (std::uint32_t app : {441u, 442u, 443u, 444u}) world.service.in_flight.insert({std::string(steam_a), app});
    }
    // A fifth game is refused at once.
    auto refused = world.refresh(440);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Trop de fiches sont en cours d’actualisation. Réessayez.");
    // 441 is in flight and never finishes, so the call waits out the 50 ms and fails.
    auto waited = world.refresh(441);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().message,
              "La lecture des succès de ce jeu n’est toujours pas terminée. Réessayez dans un instant.");
    // With eight waiters already counted, a new waiter is refused without waiting.
    world.service.waiters = 8;
    auto crowded = world.refresh(441);
    ASSERT_FALSE(crowded.ok());
    EXPECT_EQ(crowded.error().message,
              "Trop de demandes attendent déjà la lecture des succès de ce jeu. Réessayez dans un instant.");
    // None of the refused calls reaches Steam.
    EXPECT_TRUE(world.steam.seen().empty());
}

TEST(Refresh, OverBudgetAnswersFromMemoryAndRemembersItsIcons) {
    World world;
    // A 300-byte budget.
    world.service.cache_budget = 300;
    {
        auto lock = world.db.take();
        // Another game's legacy summary fills the budget; it is never evicted.
        exec(lock.connection(), "INSERT INTO achievement_cache(account_id, app_id) VALUES (2, 441)");
        // The 300 spaces of legacy_json fill the budget by themselves.
        auto fill = MUST(lock.connection().prepare("UPDATE achievement_cache SET legacy_json=?1 WHERE app_id=441"));
        MUST(fill.bind(1, std::string_view(std::string(300, ' '))));
        MUST(fill.run());
    }
    world.steam.script({{200, {}, good_schema}, {200, {}, good_progress}});
    auto view = MUST(world.refresh());
    // The answer cannot be stored, yet the view is returned with its icon addresses.
    EXPECT_FALSE(view.saved);
    EXPECT_EQ(view.items[0].icon, "http://trelm-media.localhost/440/ach-" + hex40 + "-jpg");
    // The icon names of that unsaved view are kept in recent_icon_sets as a single set.
    std::lock_guard lock(world.db.shared.recent_icon_sets->mutex);
    ASSERT_EQ(world.db.shared.recent_icon_sets->list.entries.size(), 1u);
    EXPECT_TRUE(world.db.shared.recent_icon_sets->list.entries[0].names.contains(*view.items[0].icon));
}

// ---------------------------------------------------------------------------------------------
// Icon scope
// ---------------------------------------------------------------------------------------------

TEST(IconScope, TokenSequenceAndDroppedIconRequests) {
    World world;
    // Media state built on the same store.
    auto media = media::build_media_shared(std::nullopt, world.db.shared, nullptr, {});
    struct Step {
        std::uint64_t token;
        bool active;
        std::uint32_t app;
        bool accepted;
    };
    // Token 0 is refused; 5 is accepted, then refused when sent again as active, then accepted
    // when made inactive; the older 4 is refused; 7 for another game is accepted.
    const Step steps[] = {{0, true, 440, false}, {5, true, 440, true}, {5, true, 440, false},
                          {5, false, 440, true}, {4, false, 440, false}, {7, true, 441, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.token);
        EXPECT_EQ(MUST(apply_icon_scope(world.db.shared, *media, steam_a, step.app, step.token, step.active)),
                  step.accepted);
    }
    // The scope ends as steam_a, token 7, app 441.
    EXPECT_EQ(media->state.icon_scope, (media::IconScope{std::string(steam_a), 7, 441}));

    // A pending icon request is answered without a picture at the next change.
    int answered = 0;
    {
        media::PendingRequest pending;
        // A queued request for an achievement icon of app 440, with one responder that counts its
        // answers.
        pending.job.key = {440, media::MediaKind::achievement_icon(hex40, false)};
        pending.responders.emplace_back([&](media::MediaResponse) { ++answered; });
        std::lock_guard lock(media->state_mutex);
        media->state.pending_requests.emplace(pending.job.key, std::move(pending));
    }
    // Token 8 with no account clears the scope, answers the pending request and empties the queue.
    EXPECT_TRUE(MUST(apply_icon_scope(world.db.shared, *media, "", 0, 8, false)));
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(media->state.pending_requests.empty());

    // Another account fails with AccountChanged and the local game 30 is refused as unconfirmed;
    // neither sets a scope.
    auto other = apply_icon_scope(world.db.shared, *media, "76561197960265730", 440, 9, true);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind, app::ErrorKind::AccountChanged);
    auto local = apply_icon_scope(world.db.shared, *media, steam_a, 30, 9, true);
    ASSERT_FALSE(local.ok());
    EXPECT_EQ(local.error().message, "Ce jeu n’est pas confirmé dans votre compte Steam : Trelm ne demande pas ses succès.");
    EXPECT_FALSE(media->state.icon_scope);
}

TEST(IconScope, IconWantedOnlyForTheScopedGamesShownIcons) {
    World world;
    world.steam.script({{200, {}, good_schema}, {200, {}, good_progress}});
    // The refresh stores the view whose icon names the scope checks.
    MUST(world.refresh());
    auto media = media::build_media_shared(std::nullopt, world.db.shared, nullptr, {});
    media->achievement_reads = achievement_icon_reads();
    // Builds an icon job for app with the given name and icon stamp.
    auto job = [&](std::string name, std::optional<std::uint64_t> token, std::uint32_t app = 440) {
        media::MediaJob out;
        out.key = {app, media::MediaKind::achievement_icon(name, false)};
        out.icon_stamp = token;
        return out;
    };
    EXPECT_FALSE(media::is_icon_wanted(*media, job(hex40, std::nullopt)));  // no scope
    ASSERT_TRUE(MUST(apply_icon_scope(world.db.shared, *media, steam_a, 440, 3, true)));
    // An icon is wanted only when the job's stamp equals the scope token, its app matches the
    // scope and its name is among the icons shown.
    EXPECT_TRUE(media::is_icon_wanted(*media, job(hex40, 3)));
    EXPECT_FALSE(media::is_icon_wanted(*media, job(hex40, 2)));
    EXPECT_FALSE(media::is_icon_wanted(*media, job(hex40, 3, 441)));
    EXPECT_FALSE(media::is_icon_wanted(*media, job(std::string(40, 'a'), 3)));  // not in the view
    // The refresh left one cached icon set.
    std::lock_guard lock(world.db.shared.cached_icon_sets->mutex);
    EXPECT_EQ(world.db.shared.cached_icon_sets->list.entries.size(), 1u);
}

}  // namespace
