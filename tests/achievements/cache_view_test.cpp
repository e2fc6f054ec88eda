// Stored lists byte for byte, unreadable ones as absent, cached rows turned into views, the
// account and game guard, the stamps, and the size budget of the writes.
#include "../steam/fake_steam.h"
#include "../store/store_fixture.h"
#include "achievements/achievements.h"
#include "app/json_text.h"

namespace {

using namespace trelm;
using namespace trelm::achievements;
using trelm::testing::at;
using trelm::testing::exec;

// Two icon file names in the stored form, a forty-character hex hash and an extension; the view
// turns each into a media address of the form ach-<hash>-<extension> under the game's id.
constexpr std::string_view icon_a = "0123456789abcdef0123456789abcdef01234567.jpg";
constexpr std::string_view icon_b = "fedcba9876543210fedcba9876543210fedcba98.png";
// The Steam id of account 2, the only active account in the CacheRows fixture.
constexpr std::string_view steam_a = "76561197960265729";

// Builds a schema entry whose name and description are derived from the id, so views can be
// checked by name; each entry carries icon_a as its colour icon, icon_b as its gray one and
// icon_version 1 by default.
SchemaItem schema(std::string id, std::optional<bool> hidden = false, std::uint8_t version = 1) {
    SchemaItem item;
    item.name = "Nom " + id;
    item.description = "Desc " + id;
    // The id is moved only after name and description have been built from it.
    item.id = std::move(id);
    item.hidden = hidden;
    item.icon_version = version;
    item.icon = std::string(icon_a);
    item.icon_gray = std::string(icon_b);
    return item;
}

// Fields go in the order id, achieved, unlock time; achieved nullopt stands for a state that is
// not known.
ProgressItem progress(std::string id, std::optional<bool> achieved, std::optional<std::string> when = std::nullopt) {
    return {std::move(id), achieved, std::move(when)};
}

// ---------------------------------------------------------------------------------------------
// Stored texts
// ---------------------------------------------------------------------------------------------

TEST(StoredLists, WrittenInTheOneCompactForm) {
    SchemaItem item;
    // One id holds a quote, a backslash, a control byte and a non-ASCII letter, so every escape
    // rule is checked at once.
    item.id = "A\"\\\x01é";
    item.hidden = true;
    item.icon_version = 1;
    EXPECT_EQ(write_schema_items({item}),
              R"([{"id":"A\"\\\u0001é","name":null,"description":null,"hidden":true,"icon_version":1,"icon":null,"icon_gray":null}])");
    EXPECT_EQ(write_progress_items({progress("x", std::nullopt), progress("y", true, "2026-01-01T00:00:00Z")}),
              R"([{"id":"x","achieved":null,"unlocked_at":null},{"id":"y","achieved":true,"unlocked_at":"2026-01-01T00:00:00Z"}])");
    // An empty list is written as an empty array, not as null.
    EXPECT_EQ(write_schema_items({}), "[]");
    // Long texts are scanned sixteen bytes a step: escapes on both sides of a step, raw non-ASCII.
    std::string written;
    // Layout of the input: the quote is byte 15, the last byte of the first 16-byte step; the
    // sixteen b fill the second step; 0x1f is byte 32, the first byte of the third step; the
    // backslash is byte 56. Escapes thus fall on both edges of a step boundary, while 0x7f and the
    // two UTF-8 bytes pass unescaped.
    app::append_json_string(written, std::string(15, 'a') + "\"" + std::string(16, 'b') + "\x1f\xC3\xA9\x7f" +
                                         std::string(20, 'c') + "\\");
    EXPECT_EQ(written, "\"" + std::string(15, 'a') + "\\\"" + std::string(16, 'b') + "\\u001f\xC3\xA9\x7f" +
                           std::string(20, 'c') + "\\\\\"");
    // What is written reads back the same.
    auto items = std::vector<SchemaItem>{schema("a"), schema("b", std::nullopt, 0)};
    // The second item covers the edges of the round trip: a null hidden flag and icon version 0
    // must come back as written.
    EXPECT_EQ(read_schema_items(write_schema_items(items)).value(), items);
}

TEST(StoredLists, UnreadableTextsAsAWhole) {
    // readable states whether read_schema_items succeeds on the text.
    struct Case {
        const char* text;
        bool readable;
    };
    // Rules these cases fix: id is required and must be a string; icon_version is an integer from
    // 0 to 255 with no fraction; hidden is a boolean or null; unknown keys are allowed; a key
    // repeated inside one object is refused at any depth, also when spelled with an escape, but
    // the same key in sibling objects is fine; repeated ids across items are kept; the top level
    // is one array of objects with nothing after it.
    const Case cases[] = {
        {R"([{"id":"a"}])", true},
        {R"( [{"id":"a","extra":{"x":[1]}}] )", true},
        {R"([{"id":"a","icon_version":255,"hidden":null}])", true},
        {R"([{"name":"a"}])", false},
        {R"([{"id":"a","icon_version":256}])", false},
        {R"([{"id":"a","icon_version":-1}])", false},
        {R"([{"id":"a","icon_version":1.0}])", false},
        {R"([{"id":"a","hidden":1}])", false},
        {R"([{"id":"a","id":"b"}])", false},
        {R"([{"id":"a","extra":{"k":1,"k":2}}])", false},
        {R"([{"id":"a","extra":[{"k":{"k":1}},{"k":2}]}])", true},
        {R"([{"id":"a","extra":[{"k":1,"k":2}]}])", false},
        {R"([{"id":"a","\u0069d":"b"}])", false},
        {R"([{"id":"a","name":"x","name":null}])", false},
        {R"([{"id":"a"},{"id":"a"}])", true},
        {R"([{"id":1}])", false},
        {R"([{"id":"a","name":["x"]}])", false},
        {R"([{"id":"a"}] x)", false},
        {R"({"id":"a"})", false},
        {R"([1])", false},
    };
    // The text is printed on failure so the failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(read_schema_items(c.text).ok(), c.readable) << c.text;
    // Progress lists are read as strictly: achieved must be a boolean or null, not a number.
    EXPECT_FALSE(read_progress_items(R"([{"id":"a","achieved":0}])").ok());
    EXPECT_TRUE(read_progress_items(R"([{"id":"a","achieved":null,"unlocked_at":null}])").ok());
}

TEST(StoredLists, OutcomeNames) {
    // "uncached" is reported as "partial"; the empty name and "none" both count as invalid, while
    // a known status such as serviceUnavailable passes through unchanged.
    EXPECT_EQ(normalize_outcome("uncached"), "partial");
    EXPECT_EQ(normalize_outcome(""), "invalid");
    EXPECT_EQ(normalize_outcome("serviceUnavailable"), "serviceUnavailable");
    EXPECT_EQ(normalize_outcome("none"), "invalid");
}

// ---------------------------------------------------------------------------------------------
// Rows to views
// ---------------------------------------------------------------------------------------------

const app::Instant now = at("2026-03-10T12:00:00Z");

// A row with both lists stored, readable and fresh at now: three items, b hidden, only a unlocked,
// and every outcome "ok".
AchievementCacheRow complete_row() {
    AchievementCacheRow row;
    row.schema_json = write_schema_items({schema("a"), schema("b", true), schema("c")});
    row.schema_at = "2026-03-08T12:00:00Z";
    // Progress was fetched one hour before now and the schema two days before; the view test
    // expects no refresh, so neither age counts as stale.
    row.progress_json =
        write_progress_items({progress("a", true, "2026-03-01T00:00:00Z"), progress("b", false), progress("c", false)});
    row.progress_at = "2026-03-10T11:00:00Z";
    row.outcome = row.schema_outcome = row.progress_outcome = "ok";
    row.attempted_at = "2026-03-10T11:00:00Z";
    return row;
}

TEST(View, CompleteListWithHiddenOnesKeptSecret) {
    // 440 is the app id placed in the media addresses.
    AchievementsState view = build_achievements_view(complete_row(), now, 440);
    EXPECT_EQ(view.kind, AchievementsKind::Available);
    EXPECT_EQ(view.total, 3u);
    EXPECT_EQ(view.unlocked, 1u);
    EXPECT_TRUE(view.list_complete);
    EXPECT_FALSE(view.needs_refresh);
    EXPECT_FALSE(view.stale);
    ASSERT_EQ(view.items.size(), 3u);
    // Unlocked item a shows its colour icon, icon_a, as ach-<hash>-jpg.
    EXPECT_EQ(view.items[0].name, "Nom a");
    EXPECT_EQ(view.items[0].icon, "http://trelm-media.localhost/440/ach-0123456789abcdef0123456789abcdef01234567-jpg");
    // Item b is hidden and still locked, so its name is replaced and its description and icon are
    // withheld.
    EXPECT_EQ(view.items[1].name, "Succès caché");
    EXPECT_FALSE(view.items[1].description);
    EXPECT_FALSE(view.items[1].icon);
    EXPECT_TRUE(view.items[1].hidden);
    EXPECT_EQ(view.items[2].name, "Nom c");
    // Locked item c shows its gray icon, icon_b, which gives the png address.
    EXPECT_EQ(view.items[2].icon, "http://trelm-media.localhost/440/ach-fedcba9876543210fedcba9876543210fedcba98-png");
}

TEST(View, RowsToViews) {
    struct Case {
        const char* name;
        // Each case edits its own copy of complete_row, then checks the view built from it at now
        // for app 440.
        std::function<void(AchievementCacheRow&)> change;
        std::function<void(const AchievementsState&)> check;
    };
    const Case cases[] = {
        {"no row", [](AchievementCacheRow& r) { r = {}; },
         [](const AchievementsState& v) {
             // An empty row yields Unloaded and asks for a refresh; with no attempt recorded,
             // nothing is stale and no retry time is given.
             EXPECT_EQ(v.kind, AchievementsKind::Unloaded);
             EXPECT_TRUE(v.needs_refresh);
             EXPECT_FALSE(v.stale);
             EXPECT_FALSE(v.retry_after);
         }},
        {"progress 7 hours old", [](AchievementCacheRow& r) { r.progress_at = "2026-03-10T05:00:00Z"; },
         [](const AchievementsState& v) {
             // Seven hours without a progress fetch both asks for a refresh and marks the view
             // stale.
             EXPECT_TRUE(v.needs_refresh);
             EXPECT_TRUE(v.stale);
         }},
        {"progress half a second ahead is not fresh", [](AchievementCacheRow& r) { r.progress_at = "2026-03-10T12:00:00.5Z"; },
         [](const AchievementsState& v) { EXPECT_TRUE(v.needs_refresh); }},
        {"progress lacks one id", [](AchievementCacheRow& r) {
             // c is left out of the progress list, so the two lists no longer match.
             r.progress_json = write_progress_items({progress("a", true), progress("b", false)});
         },
         [](const AchievementsState& v) {
             // One missing progress entry makes the view Partial: total still counts the three
             // schema items, but unlocked is left unset rather than counted from an incomplete
             // list.
             EXPECT_EQ(v.kind, AchievementsKind::Partial);
             EXPECT_EQ(v.total, 3u);
             EXPECT_FALSE(v.unlocked);
         }},
        {"hidden flags untrusted after a timeout", [](AchievementCacheRow& r) { r.schema_outcome = "timeout"; },
         [](const AchievementsState& v) {
             // After a schema timeout the hidden flags are not relied on, so even c, whose flag is
             // false, gets the neutral name while locked; a keeps its name because it is unlocked.
             EXPECT_EQ(v.items[2].name, "Détails indisponibles");
             EXPECT_EQ(v.items[0].name, "Nom a");  // unlocked: shown
             EXPECT_TRUE(v.needs_refresh);
         }},
        {"unnamed unlocked", [](AchievementCacheRow& r) {
             auto item = schema("a");
             item.name.reset();
             // a is stored with no name while it is unlocked, and the view then gives it the
             // generic unnamed label.
             r.schema_json = write_schema_items({item, schema("b", true), schema("c")});
         },
         [](const AchievementsState& v) { EXPECT_EQ(v.items[0].name, "Succès sans nom"); }},
        {"progress uncached", [](AchievementCacheRow& r) { r.progress_outcome = "uncached"; },
         [](const AchievementsState& v) {
             // Uncached progress leaves every item's status Unknown and withholds every icon.
             for (const auto& item : v.items) {
                 EXPECT_EQ(item.status, AchievementStatus::Unknown);
                 EXPECT_FALSE(item.icon);
             }
             // The stored outcome "uncached" is shown through normalize_outcome as "partial".
             EXPECT_EQ(v.progress_status, "partial");
         }},
        {"unreadable list is not replaced by the partial one", [](AchievementCacheRow& r) {
             // The repeated key makes the full list unreadable; the view then shows no items
             // instead of falling back to the partial list.
             r.schema_json = R"([{"id":"a","id":"a"}])";
             r.partial_schema_json = write_schema_items({schema("z")});
         },
         [](const AchievementsState& v) { EXPECT_TRUE(v.items.empty()); }},
        {"old-format icons from the partial list", [](AchievementCacheRow& r) {
             // Version-0 entry for a with no icon, the older stored form.
             auto old = schema("a", false, 0);
             old.icon.reset();
             r.schema_json = write_schema_items({old, schema("b", true), schema("c")});
             auto fresh = schema("a");
             fresh.icon = std::string(icon_b);
             // The partial list holds the same three ids with version-1 icons, and a's colour icon
             // is switched to icon_b so the test can tell which list supplied it.
             r.partial_schema_json = write_schema_items({fresh, schema("b", true), schema("c")});
         },
         [](const AchievementsState& v) {
             // a is unlocked, so its colour icon from the partial list, icon_b, gives the png
             // address; with every icon found, no refresh is asked for.
             EXPECT_EQ(v.items[0].icon,
                       "http://trelm-media.localhost/440/ach-fedcba9876543210fedcba9876543210fedcba98-png");
             EXPECT_FALSE(v.needs_refresh);
         }},
        {"old-format icons without a source ask for a refresh", [](AchievementCacheRow& r) {
             // Version-0 entries with no partial list to borrow icons from leave the view asking
             // for a refresh.
             r.schema_json = write_schema_items({schema("a", false, 0), schema("b", true), schema("c")});
         },
         [](const AchievementsState& v) { EXPECT_TRUE(v.needs_refresh); }},
        {"network failure 100 s ago", [](AchievementCacheRow& r) {
             r.outcome = "network";
             // The attempt was made 100 s before now.
             r.attempted_at = "2026-03-10T11:58:20Z";
         },
         [](const AchievementsState& v) {
             EXPECT_EQ(v.kind, AchievementsKind::Error);
             EXPECT_EQ(v.message, "Trelm n’a pas pu joindre Steam. Vérifiez votre connexion, puis réessayez.");
             // The retry time is the attempt plus 300 s, that is 200 s after now, and the failed
             // attempt marks the view stale.
             EXPECT_EQ(v.retry_after, "2026-03-10T12:03:20Z");
             EXPECT_TRUE(v.stale);
         }},
        {"network failure 400 s ago", [](AchievementCacheRow& r) {
             r.outcome = "network";
             // Made 400 s before now, the attempt plus 300 s is already past, so no retry time is
             // given.
             r.attempted_at = "2026-03-10T11:53:20Z";
         },
         [](const AchievementsState& v) { EXPECT_FALSE(v.retry_after); }},
        {"empty schema note alone", [](AchievementCacheRow& r) { r.schema_outcome = "empty"; },
         [](const AchievementsState& v) {
             // An "empty" schema outcome makes this note the whole message, with no other sentence
             // before it.
             EXPECT_EQ(v.message,
                       "Steam a renvoyé une liste de succès vide, ce qui ne confirme pas que ce jeu n’en a aucun.");
         }},
        {"private progress note after the partial message", [](AchievementCacheRow& r) {
             // A partial overall outcome together with private progress yields two sentences: the
             // partial message first, then the private note.
             r.outcome = "partial";
             r.progress_outcome = "private";
         },
         [](const AchievementsState& v) {
             EXPECT_EQ(v.message, "La dernière réponse de Steam est incomplète ou contradictoire. Steam indique que "
                                  "les détails de jeu du profil sont privés.");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps one case's edits out of the next.
        AchievementCacheRow row = complete_row();
        c.change(row);
        c.check(build_achievements_view(row, now, 440));
    }
}

TEST(View, NoneAndLegacySummaries) {
    // A row that records only a "none" outcome, attempted two hours before now.
    AchievementCacheRow none;
    none.outcome = "none";
    none.attempted_at = "2026-03-10T10:00:00Z";
    auto view = build_achievements_view(none, now, 440);
    // None carries no total and needs no refresh two hours after the attempt; 23 hours later, 25
    // hours after the attempt, it is both stale and due for a refresh.
    EXPECT_EQ(view.kind, AchievementsKind::None);
    EXPECT_FALSE(view.total);
    EXPECT_FALSE(view.needs_refresh);
    EXPECT_FALSE(view.stale);
    view = build_achievements_view(none, now + std::chrono::hours(23), 440);
    EXPECT_TRUE(view.needs_refresh);
    EXPECT_TRUE(view.stale);

    AchievementCacheRow legacy;
    // A summary in the legacy form: unlocked exceeds total, one highlight is dated after now and
    // one lies at a fractional second just after the epoch.
    legacy.legacy_json = R"({"kind":"available","unlocked":7,"total":5,"highlights":[)"
                         R"({"name":"Passé","description":"d","unlockedAt":"2025-01-01T00:00:00Z"},)"
                         R"({"name":"Futur","description":"d","unlockedAt":"2027-01-01T00:00:00Z"},)"
                         R"({"name":"Epoch","unlockedAt":"1970-01-01T00:00:00.5Z"}]})";
    view = build_achievements_view(legacy, now, 440);
    // A legacy summary is shown as Partial and stale, with a message that its date is unknown.
    EXPECT_EQ(view.kind, AchievementsKind::Partial);
    EXPECT_TRUE(view.stale);
    EXPECT_EQ(view.message, "Ce résumé est ancien et incomplet, et sa date est inconnue.");
    ASSERT_EQ(view.items.size(), 3u);
    // Only the highlight with a past date counts as unlocked; the future-dated one is renamed and
    // Unknown, and the epoch one is Unknown as well.
    EXPECT_EQ(view.items[0].name, "Passé");
    EXPECT_EQ(view.items[0].status, AchievementStatus::Unlocked);
    EXPECT_EQ(view.items[1].name, "Détails indisponibles");
    EXPECT_EQ(view.items[1].status, AchievementStatus::Unknown);
    EXPECT_EQ(view.items[2].status, AchievementStatus::Unknown);
    // With no highlights, the message reports the counts, 2 of 5, in place of a list.
    legacy.legacy_json = R"({"kind":"available","unlocked":2,"total":5,"highlights":[]})";
    EXPECT_EQ(build_achievements_view(legacy, now, 440).message,
              "Ce résumé est ancien et sa date est inconnue : 2 sur 5 succès débloqués. La liste complète n’est "
              "pas disponible.");
}

TEST(View, WrittenInKeyOrder) {
    // A default state holding one entry named n, to pin the key order and the default of every
    // field.
    AchievementsState state;
    AchievementEntry entry;
    entry.name = "n";
    state.items.push_back(entry);
    std::string out;
    write_achievements_state(out, state);
    // By default kind is unloaded, needsRefresh and saved are true, and every optional field is
    // null.
    EXPECT_EQ(out,
              R"({"kind":"unloaded","items":[{"id":0,"name":"n","description":null,"status":"unknown","unlockedAt":null,)"
              R"("hidden":false,"icon":null}],"total":null,"unlocked":null,"listComplete":false,"schemaAt":null,)"
              R"("progressAt":null,"schemaStatus":null,"progressStatus":null,"schemaAttemptedAt":null,)"
              R"("progressAttemptedAt":null,"attemptedAt":null,"stale":false,"needsRefresh":true,"retryAfter":null,)"
              R"("message":null,"saved":true})");
}

// ---------------------------------------------------------------------------------------------
// Rows in the store
// ---------------------------------------------------------------------------------------------

class CacheRows : public ::testing::Test {
protected:
    // Account 2 is active and account 3 is not; account 2 owns games 10, 20 and 40 in the account,
    // app 0, and app 30, which has a local source and in_account NULL.
    void SetUp() override {
        auto lock = db.take();
        exec(lock.connection(), R"sql(
INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);
INSERT INTO account (id, source, steam_id, active) VALUES (3, 'steam', '76561197960265730', 0);
INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at, in_account) VALUES
  (2, 10, 'a', 'steam', 'x', 1), (2, 20, 'b', 'steam', 'x', 1), (2, 30, 'c', 'steam-local', 'x', NULL),
  (2, 0, 'zero', 'steam', 'x', 1), (2, 40, 'd', 'steam', 'x', 1), (3, 10, 'a', 'steam', 'x', 1);
)sql");
    }

    // Makes sure cache rows exist for four account and game pairs, then loads the row of app on
    // account 2 and turns its stamp into a claim of account, generation and request claim, the
    // values a later store must match.
    AchievementClaim claim(std::uint32_t app) {
        auto lock = db.take();
        // ON CONFLICT keeps rows that already exist, with their data, when claim is called again.
        exec(lock.connection(), "INSERT INTO achievement_cache(account_id, app_id) VALUES (2, 10), (2, 20), (2, 40), (3, 10) ON CONFLICT DO NOTHING");
        auto row = MUST(load_achievement_cache(lock.connection(), steam_a, app, "2026-03-10T00:00:00Z"));
        return {row.stamp->account_id, row.stamp->account_generation, row.stamp->request_claim, app};
    }

    trelm::testing::OpenStore db;
};

TEST_F(CacheRows, GuardsOfTheAccountAndGame) {
    auto lock = db.take();
    struct Case {
        std::string_view steam_id;
        std::uint32_t app;
        app::ErrorKind kind;
        std::string_view message;
    };
    const Case cases[] = {
        {"76561197960265730", 10, app::ErrorKind::AccountChanged, "Le compte a changé. Réessayez pour le compte actuel."},
        {steam_a, 99, app::ErrorKind::SteamResponseInvalid,
         "Ce jeu n’est plus dans la bibliothèque du compte. Actualisez la bibliothèque."},
        {steam_a, 0, app::ErrorKind::SteamResponseInvalid,
         "Ce jeu n’est plus dans la bibliothèque du compte. Actualisez la bibliothèque."},
        {steam_a, 30, app::ErrorKind::SteamResponseInvalid,
         "Ce jeu n’est pas confirmé dans votre compte Steam : Trelm ne demande pas ses succès."},
    };
    // Each case fails with its listed kind and message: the inactive account gives AccountChanged,
    // while an app absent from the table, app 0 and the local game 30 are refused before any cache
    // read.
    for (const Case& c : cases) {
        auto row = load_achievement_cache(lock.connection(), c.steam_id, c.app, "2026-03-10T00:00:00Z");
        ASSERT_FALSE(row.ok());
        EXPECT_EQ(row.error().kind, c.kind);
        EXPECT_EQ(row.error().message, c.message);
    }
    // App 10 passes the guards but has no cache row yet, so the load succeeds with no stamp and
    // neither kind of stamp can be read.
    auto empty = MUST(load_achievement_cache(lock.connection(), steam_a, 10, "2026-03-10T00:00:00Z"));
    EXPECT_FALSE(empty.stamp);
    EXPECT_FALSE(MUST(read_icon_stamp(lock.connection(), steam_a, 10)));
    EXPECT_FALSE(MUST(read_achievement_stamp(lock.connection(), {2, 0, 0, 10})));
}

TEST_F(CacheRows, NonTextColumnIsAStorageFailure) {
    claim(10);
    auto lock = db.take();
    // The column now holds a blob instead of text; reading it fails as Storage rather than as an
    // unreadable list.
    exec(lock.connection(), "UPDATE achievement_cache SET schema_json = X'5B5D' WHERE account_id = 2 AND app_id = 10");
    auto row = load_achievement_cache(lock.connection(), steam_a, 10, "2026-03-10T00:00:00Z");
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().kind, app::ErrorKind::Storage);
}

TEST_F(CacheRows, StampsFollowTheRowAndTheGeneration) {
    AchievementClaim first = claim(10);
    auto lock = db.take();
    // The icon stamp of the row that claim(10) created for account 2.
    auto stamp = *MUST(read_icon_stamp(lock.connection(), steam_a, 10));
    // Writing outcome and attempted_at leaves the icon stamp unchanged.
    exec(lock.connection(), "UPDATE achievement_cache SET outcome='ok', attempted_at='x' WHERE app_id = 10");
    EXPECT_EQ(*MUST(read_icon_stamp(lock.connection(), steam_a, 10)), stamp);
    // Assigning schema_outcome to itself still raises icon_revision by exactly one, so the
    // revision follows writes to that column, not changes of its value.
    exec(lock.connection(), "UPDATE achievement_cache SET schema_outcome=schema_outcome WHERE account_id=2 AND app_id=10");
    EXPECT_EQ(MUST(read_icon_stamp(lock.connection(), steam_a, 10))->icon_revision, stamp.icon_revision + 1);
    EXPECT_TRUE(MUST(read_achievement_stamp(lock.connection(), first)));
    // Raising the account generation makes the earlier claim unreadable, so work begun before an
    // account change no longer finds its stamp.
    exec(lock.connection(), "UPDATE steam_request_state SET account_generation = account_generation + 1");
    EXPECT_FALSE(MUST(read_achievement_stamp(lock.connection(), first)));
}

// Builds an update whose schema list holds a single item with a bytes-long id, so the stored text
// is about bytes plus the fixed JSON of one item.
AchievementUpdate update_with(std::size_t bytes, std::string outcome, bool complete = true) {
    AchievementUpdate update;
    update.attempted_at = "2026-03-10T01:00:00Z";
    std::string padding(bytes, 'x');
    // Fields in order id, name, description, hidden, icon_version, icon, icon_gray; the flag after
    // the text marks whether the list is the full one.
    update.schema = ListText{write_schema_items({SchemaItem{padding, {}, {}, {}, 1, {}, {}}}), complete};
    update.outcome = outcome;
    update.schema_outcome = complete ? "ok" : "partial";
    update.has_positive = true;
    // Only an "ok" outcome is allowed to evict other rows.
    update.may_evict = outcome == "ok";
    return update;
}

std::optional<std::string> column_of(store::Connection& connection, std::uint32_t app, std::int64_t account = 2) {
    // Returns the stored schema_json of the row, or nullopt when the column is NULL.
    auto query = MUST(connection.prepare("SELECT schema_json FROM achievement_cache WHERE account_id=?1 AND app_id=?2"));
    MUST(query.bind(1, account));
    MUST(query.bind(2, std::int64_t{app}));
    MUST(query.step());
    return MUST(query.optional_text(0));
}

TEST_F(CacheRows, BudgetEvictsOnlyForOkAndOnlyTheSameAccount) {
    // Three stored lists of ~1000 bytes; a budget of 3500 bytes.
    const std::pair<std::uint32_t, std::int64_t> seeded[] = {{20, 2}, {40, 2}, {10, 3}};
    // Fills three rows with a 1000-byte list each: apps 20 and 40 of account 2 through
    // store_achievement_update, in that order, then app 10 of account 3.
    for (auto [app, account] : seeded) {
        claim(10);
        auto lock = db.take();
        auto update = update_with(1000, "ok");
        // Reads the row's request_seq and the current account generation to build a claim that
        // matches that row.
        auto seq = MUST(lock.connection().prepare("SELECT request_seq, (SELECT account_generation FROM steam_request_state) FROM achievement_cache WHERE account_id=?1 AND app_id=?2"));
        MUST(seq.bind(1, account));
        MUST(seq.bind(2, std::int64_t{app}));
        ASSERT_TRUE(MUST(seq.step()));
        AchievementClaim c{account, MUST(seq.integer(1)), MUST(seq.integer(0)), app};
        // The read is reset so it is finished before the connection runs the next write.
        seq.reset();
        // Account 3 is not active: its row is written straight in SQL.
        if (account == 3) {
            auto write = MUST(lock.connection().prepare("UPDATE achievement_cache SET schema_json=?1 WHERE account_id=3 AND app_id=10"));
            MUST(write.bind(1, std::string_view(update.schema->text)));
            MUST(write.run());
        } else {
            // Each seeding write fits under 3500 and reports that it was stored.
            EXPECT_TRUE(MUST(store_achievement_update(lock.connection(), c, update, 3500)));
        }
    }
    // Claim for app 10 of account 2, whose row holds no list yet.
    AchievementClaim mine = claim(10);
    {
        auto lock = db.take();
        // Over budget with "partial": nothing else touched, the attempt recorded as uncached.
        EXPECT_FALSE(MUST(store_achievement_update(lock.connection(), mine, update_with(1000, "partial", false), 3500)));
        EXPECT_TRUE(column_of(lock.connection(), 20));
        auto outcome = MUST(lock.connection().prepare("SELECT outcome, schema_outcome, partial_schema_json FROM achievement_cache WHERE account_id=2 AND app_id=10"));
        ASSERT_TRUE(MUST(outcome.step()));
        EXPECT_EQ(MUST(outcome.text(0)), "partial");
        EXPECT_EQ(MUST(outcome.text(1)), "uncached");
        EXPECT_FALSE(MUST(outcome.optional_text(2)));
        // "ok" but clearing every other game of the account would not suffice: nothing cleared.
        EXPECT_FALSE(MUST(store_achievement_update(lock.connection(), mine, update_with(4000, "ok"), 3500)));
        EXPECT_TRUE(column_of(lock.connection(), 20));
        EXPECT_TRUE(column_of(lock.connection(), 40));
        // "ok" that one eviction covers: the least recently used game of the same account goes.
        EXPECT_TRUE(MUST(store_achievement_update(lock.connection(), mine, update_with(1000, "ok"), 3500)));
        EXPECT_FALSE(column_of(lock.connection(), 20));
        EXPECT_TRUE(column_of(lock.connection(), 40));
        EXPECT_TRUE(column_of(lock.connection(), 10, 3));
        // The write that does not grow its row always stores, however full the table.
        EXPECT_TRUE(MUST(store_achievement_update(lock.connection(), mine, update_with(1000, "partial"), 10)));
        // A claim that a newer refresh raised no longer writes.
    }
    AchievementClaim newer = claim(10);
    (void)newer;
    {
        auto lock = db.take();
        // request_seq is raised once more, so the earlier claim mine is outdated and storing with
        // it fails as AccountChanged.
        exec(lock.connection(), "UPDATE achievement_cache SET request_seq = request_seq + 1 WHERE account_id=2 AND app_id=10");
        // With no budget argument the default budget applies.
        auto refused = store_achievement_update(lock.connection(), mine, update_with(10, "ok"));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, app::ErrorKind::AccountChanged);
    }
}

TEST(Writes, MergeKeepsUncachedAndPartialLists) {
    AchievementCacheRow row;
    row.schema_json = "[S]";
    row.schema_at = "old";
    // The stored schema is marked uncached; an update that brings no schema list keeps that mark
    // even when its schema_outcome is "ok".
    row.schema_outcome = "uncached";
    AchievementUpdate update;
    update.attempted_at = "now";
    update.outcome = "ok";
    update.schema_outcome = "ok";
    update.progress = ListText{"[P]", false};
    update.progress_outcome = "partial";
    // The schema attempt time is still taken from the update, and the incomplete progress list
    // goes to partial_progress_json, leaving progress_json unset.
    merge_achievement_update(row, update);
    EXPECT_EQ(row.schema_outcome, "uncached");
    EXPECT_EQ(row.schema_attempted_at, "now");
    EXPECT_EQ(row.partial_progress_json, "[P]");
    EXPECT_FALSE(row.progress_json);
    // A complete schema list replaces the stored one and takes its time and outcome from the
    // update.
    update.schema = ListText{"[T]", true};
    merge_achievement_update(row, update);
    EXPECT_EQ(row.schema_json, "[T]");
    EXPECT_EQ(row.schema_at, "now");
    EXPECT_EQ(row.schema_outcome, "ok");
}

TEST(IconSets, RememberedPerAccountAndGameFourAtMost) {
    store::LockedIconSets cached;
    // Keys are {2, app, 0, 1, 1}; after five insertions four stay, and the first one, app 1, is
    // gone.
    for (std::uint32_t app = 1; app <= 5; ++app) remember_icon_set(cached, {2, app, 0, 1, 1}, {"u" + std::to_string(app)});
    ASSERT_EQ(cached.list.entries.size(), 4u);
    EXPECT_EQ(cached.list.entries.front().key.app_id, 2u);
    // Remembering app 3 again with a different last key field keeps four entries and moves it to
    // the back with its new names.
    remember_icon_set(cached, {2, 3, 0, 1, 2}, {"new"});
    ASSERT_EQ(cached.list.entries.size(), 4u);
    EXPECT_EQ(cached.list.entries.back().names, std::set<std::string>{"new"});
    // Entries without an icon are skipped and equal icons are counted once.
    std::vector<AchievementEntry> entries(3);
    entries[0].icon = "x";
    entries[2].icon = "x";
    EXPECT_EQ(collect_icon_keys(entries), std::set<std::string>{"x"});
}

}  // namespace
