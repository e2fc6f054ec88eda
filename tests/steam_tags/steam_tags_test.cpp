// The membership rule as one table, the two tag answers served by a loopback fake, and the tag
// caches: due boundaries, claims that supersede each other, an account switch between claim and
// store, and a game the answer leaves out.
#include <gtest/gtest.h>

#include "local/test_folders.h"
#include "steam/fake_steam.h"
#include "steam_tags/steam_tags.h"

namespace trelm::steam_tags {
namespace {

using app::ErrorKind;
using collections::TagFilter;
using steam::SteamFailure;
using trelm::testing::at;
using trelm::testing::FakeAnswer;
using trelm::testing::FakeClock;
using trelm::testing::FakeSteam;
using trelm::testing::TempFolder;
using Ids = std::vector<std::uint32_t>;

// The same id as account 2, which TagWorld inserts as the active account.
constexpr const char* steam_id = "76561197960265729";

// ---------------------------------------------------------------------------------------------
// Membership

struct GameCase {
    // `old` affects only the stale flag, and in this table only when the game ends up a member.
    std::uint32_t app_id;
    TagSource source;
    Ids tags;
    bool old = false;
};

// One collection rule and its expected outcome: the members in ascending order, the undecided
// games in ascending order, and whether any member rests on old cached tags.
struct MembershipCase {
    const char* name;
    TagFilter filter;
    Ids added, removed;
    Ids members, undecided;
    bool stale;
};

// Local tags decide for good, so 20 with tag 3 is simply out. Cached tags that match make a
// member, while cached tags that fail to match leave the game undecided, as having no tags does.
// The TagFilter boolean picks any-of (true) or all-of, so 50 with only tag 7 is undecided under
// all-of {7, 19}. Added ids are members even when not visible, repeats collapse, and an id both
// added and removed is out.
TEST(Membership, FollowsTheRuleForEverySourceOfTags) {
    const std::vector<GameCase> games = {
        {10, TagSource::Local, {19}},         {20, TagSource::Local, {3}},
        {30, TagSource::Cached, {3}},         {40, TagSource::None, {}},
        {50, TagSource::Cached, {7}},         {60, TagSource::Cached, {7, 19, 30}},
        {70, TagSource::Local, {7}},          {80, TagSource::Cached, {19}, true},
        {90, TagSource::Local, {7, 19}},
    };
    // An empty filter matches nothing yet decides every game, so only added ids minus removed ones
    // remain. stale is set whenever a member, matched or added, has old cached tags (80), and
    // clears once 80 is removed.
    const std::vector<MembershipCase> cases = {
        {"union", {{7, 19}, true}, {}, {}, {10, 50, 60, 70, 80, 90}, {30, 40}, true},
        {"intersection", {{7, 19}, false}, {}, {}, {60, 90}, {30, 40, 50, 80}, false},
        {"old cached match removed", {{19}, true}, {}, {80}, {10, 60, 90}, {30, 40, 50}, false},
        {"added and removed is out", {{19}, true}, {20, 30}, {30}, {10, 20, 60, 80, 90}, {40, 50}, true},
        {"added not visible, repeated", {{7, 19}, false}, {999, 999, 5}, {}, {5, 60, 90, 999}, {30, 40, 50, 80},
         false},
        {"no tags: added only", {{}, false}, {40, 1000}, {1000}, {40}, {}, false},
        {"added old cached sets stale", {{}, false}, {80}, {}, {80}, {}, true},
        {"local tags are never old", {{7}, true}, {70}, {}, {50, 60, 70, 90}, {30, 40, 80}, false},
    };
    Ids visible;
    std::vector<GameTagView> views;
    for (const GameCase& game : games) {
        visible.push_back(game.app_id);
        views.push_back({game.source, game.tags, game.old});
    }
    std::vector<TagFilter> filters;
    for (const MembershipCase& c : cases) filters.push_back(c.filter);
    // The index is built once from every visible game and all the filters, then asked once per
    // collection; 7 is only the id echoed back.
    MembershipIndex index(visible, views, filters);
    for (const MembershipCase& c : cases) {
        SCOPED_TRACE(c.name);
        EvaluatedCollection out = index.evaluate(7, c.filter, c.added, c.removed);
        EXPECT_EQ(out.collection_id, 7);
        EXPECT_EQ(out.members, c.members);
        EXPECT_EQ(out.undecided, c.undecided);
        EXPECT_EQ(out.stale, c.stale);
    }
}

// ---------------------------------------------------------------------------------------------
// A store with one account and visible games

class TagWorld : public ::testing::Test {
protected:
    // One active account with five visible games. The client is aimed at the loopback fake, with a
    // clock fixed at the same instant the stores below use as their stamp, so due checks and
    // hold-back ends come out exact.
    void SetUp() override {
        shared.db_path = temp.path() / "trelm.db";
        run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)");
        for (std::uint32_t app_id : {10u, 20u, 30u, 570u, 730u}) add_game(app_id);
        client = TagClient::for_base(steam.base(), clock);
    }

    void run(store::Sql sql) {
        auto taken = MUST(store::lock_store(shared));
        ASSERT_TRUE(taken.connection().execute_batch(sql).ok());
    }
    void add_game(std::uint32_t app_id) {
        auto taken = MUST(store::lock_store(shared));
        auto insert = MUST(taken.connection().prepare(
            "INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at) VALUES (2, ?1, "
            "'Jeu', 1, 'steam', '2026-01-01T00:00:00Z')"));
        MUST(insert.bind(1, static_cast<std::int64_t>(app_id)));
        MUST(insert.run());
    }
    // Keyed by app id; games outside the account get no entry even when asked for.
    GameTagRows rows(const Ids& ids) {
        auto taken = MUST(store::lock_store(shared));
        return MUST(read_game_tag_rows(taken.connection(), steam_id, ids));
    }
    GameTagClaim claim(const Ids& ids) {
        auto taken = MUST(store::lock_store(shared));
        return MUST(claim_game_tags(taken.connection(), steam_id, ids));
    }
    // Every store uses the clock's instant as its stamp.
    app::CommandResult<Unit> store_tags(const GameTagClaim& claim, const GameTagOutcome& outcome) {
        auto taken = MUST(store::lock_store(shared));
        return store_game_tags(taken.connection(), steam_id, claim, outcome, "2026-03-01T12:00:00Z");
    }

    TempFolder temp;
    store::SharedStore shared;
    FakeSteam steam;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(at("2026-03-01T12:00:00Z"));
    TagClient client;
};

// ---------------------------------------------------------------------------------------------
// The answers

std::string items(const std::string& inner) { return R"({"response":{"store_items":[)" + inner + "]}}"; }
// Builds `count` objects with consecutive tagids starting at `first`; tags_of(3) gives tagids 1, 2
// and 3.
std::string tags_of(int count, int first = 1) {
    std::string out = "[";
    for (int n = 0; n < count; ++n) out += (n ? "," : "") + std::string(R"({"tagid":)") + std::to_string(first + n) + "}";
    return out + "]";
}

using Answer = std::optional<Ids>;
using Answers = std::map<std::uint32_t, Answer>;

TEST_F(TagWorld, GetItemsAnswersAreReadStrictly) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<Answers> expected;  // none: refused as responseInvalid
    };
    // Every asked id appears in an accepted result. nullopt means no usable tags came for that
    // game, while an empty Ids means the game has none.
    const Ids asked = {570, 730, 10};
    // Faults in the answer's framing refuse the whole answer: appid and id disagreeing, success 1
    // with only id, repeated or unasked ids, a fractional appid, more items than asked. Faults
    // inside one item leave only that game without an answer: success other than 1, more than 20
    // tags, a tag with no tagid, tagid 0, a repeated tag. Tags come back sorted, as {9, 19} shows.
    const std::vector<Case> cases = {
        {"appid and id agree", items(R"({"appid":570,"id":570,"success":1,"tags":[{"tagid":19},{"tagid":9}]})"),
         Answers{{10, {}}, {570, Ids{9, 19}}, {730, {}}}},
        {"appid and id differ", items(R"({"appid":570,"id":730,"success":1,"tags":[]})"), std::nullopt},
        {"id only, success 1", items(R"({"id":570,"success":1,"tags":[]})"), std::nullopt},
        {"id only, no success", items(R"({"id":570,"tags":[]})"), Answers{{10, {}}, {570, {}}, {730, {}}}},
        {"repeated id", items(R"({"appid":570,"success":1},{"appid":570,"success":1})"), std::nullopt},
        {"unrequested id", items(R"({"appid":440,"success":1,"tags":[]})"), std::nullopt},
        {"more items than asked", items(R"({"appid":570},{"appid":730},{"appid":10},{"appid":20})"), std::nullopt},
        {"success 2 and no success", items(R"({"appid":570,"success":2,"tags":[]},{"appid":730,"tags":[]})"),
         Answers{{10, {}}, {570, {}}, {730, {}}}},
        {"20 tags, 21 tags, empty",
         items(R"({"appid":570,"success":1,"tags":)" + tags_of(20) + R"(},{"appid":730,"success":1,"tags":)" +
               tags_of(21) + R"(},{"appid":10,"success":1,"tags":[]})"),
         Answers{{10, Ids{}}, {570, [] { Ids v; for (std::uint32_t n = 1; n <= 20; ++n) v.push_back(n); return v; }()},
                 {730, {}}}},
        {"tag without tagid, tagid 0, repeated tag",
         items(R"({"appid":570,"success":1,"tags":[{"name":"x"}]},{"appid":730,"success":1,"tags":[{"tagid":0}]},)"
               R"({"appid":10,"success":1,"tags":[{"tagid":4},{"tagid":4}]})"),
         Answers{{10, {}}, {570, {}}, {730, {}}}},
        {"appid written 570.0", items(R"({"appid":570.0,"success":1,"tags":[]})"), std::nullopt},
        {"no store_items", R"({"response":{}})", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
        {"depth 129", std::string(128, '[') + std::string(128, ']'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steam.script({FakeAnswer{200, {}, c.body}});
        auto got = fetch_store_tags(client, shared, asked);
        if (!c.expected) {
            ASSERT_FALSE(got.ok());
            // The second member is true in these cases, where a request was sent; the refusals
            // before sending below carry false.
            EXPECT_EQ(got.error(), (TagRequestFailure{SteamFailure::ResponseInvalid, true}));
        } else {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, *c.expected);
        }
    }
    // The request itself: one input_json, keys in byte order, ids as given; no key header.
    auto seen = steam.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.front().has_key);
    EXPECT_EQ(steam.paths().front(), "/IStoreBrowseService/GetItems/v1/");
    // Keys come out in byte order at every level and ids keep the caller's order, so the body is
    // fixed text. include_tag_count 20 matches the count past which a game's tags are dropped.
    EXPECT_EQ(store_items_input_json(asked),
              R"({"context":{"country_code":"FR","language":"french"},"data_request":{"include_tag_count":20},)"
              R"("ids":[{"appid":570},{"appid":730},{"appid":10}]})");
}

TEST_F(TagWorld, BadIdListsAreRefusedBeforeSending) {
    Ids many;
    // 51 ids is one past the largest list accepted. It is refused before any request leaves, as
    // are the empty list, the zero id and the repeated id, so the fake sees nothing.
    for (std::uint32_t n = 1; n <= 51; ++n) many.push_back(n);
    for (const Ids& ids : {Ids{}, Ids{0}, Ids{5, 5}, many}) {
        auto got = fetch_store_tags(client, shared, ids);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), (TagRequestFailure{SteamFailure::ResponseInvalid, false}));
    }
    EXPECT_TRUE(steam.seen().empty());
}

// Builds `count` tags with ids 1 to count, all named "T".
std::string catalog_of(int count) {
    std::string out = R"({"response":{"tags":[)";
    for (int n = 1; n <= count; ++n)
        out += (n > 1 ? "," : "") + std::string(R"({"tagid":)") + std::to_string(n) + R"(,"name":"T"})";
    return out + "]}}";
}

TEST_F(TagWorld, TagListAnswersAreReadStrictly) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<TagCatalog> expected;
    };
    // Names are trimmed and must keep visible text. Directional marks, isolate marks and C1
    // controls refuse the whole catalog, as do a repeated tagid, a name over 200 characters, an
    // empty list and more than 10,000 tags. The result is keyed by id, so 9 comes before 19.
    const std::vector<Case> cases = {
        {"trimmed names", R"({"response":{"tags":[{"tagid":19,"name":"  Action "},{"tagid":9,"name":"Stratégie"}]}})",
         TagCatalog{{9, "Stratégie"}, {19, "Action"}}},
        {"only spaces", R"({"response":{"tags":[{"tagid":19,"name":"   "}]}})", std::nullopt},
        {"right-to-left mark", R"({"response":{"tags":[{"tagid":19,"name":"Ac\u200Ftion"}]}})", std::nullopt},
        {"isolate mark", R"({"response":{"tags":[{"tagid":19,"name":"\u2067x"}]}})", std::nullopt},
        {"C1 control", R"({"response":{"tags":[{"tagid":19,"name":"a\u0085b"}]}})", std::nullopt},
        {"repeated tagid", R"({"response":{"tags":[{"tagid":1,"name":"a"},{"tagid":1,"name":"b"}]}})", std::nullopt},
        {"201 characters", R"({"response":{"tags":[{"tagid":1,"name":")" + std::string(201, 'a') + R"("}]}})",
         std::nullopt},
        {"0 tags", catalog_of(0), std::nullopt},
        {"10,001 tags", catalog_of(10'001), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steam.script({FakeAnswer{200, {}, c.body}});
        auto got = fetch_tag_catalog(client, shared);
        if (!c.expected) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), (TagRequestFailure{SteamFailure::ResponseInvalid, true}));
        } else {
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, *c.expected);
        }
    }
    // 10,000 tags is the largest catalog accepted; the request asks for French names in its query.
    steam.script({FakeAnswer{200, {}, catalog_of(10'000)}});
    auto full = fetch_tag_catalog(client, shared);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->size(), 10'000u);
    EXPECT_EQ(steam.seen().back().query, "language=french");
    EXPECT_EQ(steam.paths().back(), "/IStoreService/GetTagList/v1/");
}

std::optional<std::string> stored_retry_after(store::SharedStore& shared) {
    auto taken = MUST(store::lock_store(shared));
    return MUST(steam::read_retry_after(taken.connection()));
}

TEST_F(TagWorld, EveryStatusHasItsFailure) {
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        SteamFailure failure;
        std::optional<std::string> hold_back;  // the stored end afterwards
    };
    // Only 503 and 429 leave a hold-back. 503 without a header holds requests back one minute past
    // the clock. 429 follows Retry-After, where 120 seconds gives two minutes. The end is stored
    // with milliseconds.
    const std::vector<Case> cases = {
        {404, {}, SteamFailure::ResponseInvalid, std::nullopt},
        {204, {}, SteamFailure::ResponseInvalid, std::nullopt},
        {302, {}, SteamFailure::ResponseInvalid, std::nullopt},
        {502, {}, SteamFailure::Unavailable, std::nullopt},
        {500, {}, SteamFailure::Unavailable, std::nullopt},
        {503, {}, SteamFailure::Unavailable, "2026-03-01T12:01:00.000Z"},
        {429, {{"Retry-After", "120"}}, SteamFailure::RateLimited, "2026-03-01T12:02:00.000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // Cleared before each case so the hold-back left by 503 cannot block the 429 request that
        // follows it.
        run("UPDATE steam_request_state SET retry_after=NULL WHERE id=1");
        steam.script({FakeAnswer{c.status, c.headers, "{}"}});
        auto got = fetch_tag_catalog(client, shared);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), (TagRequestFailure{c.failure, true}));
        EXPECT_EQ(stored_retry_after(shared), c.hold_back);
    }
    // Within the hold-back nothing is sent.
    std::size_t sent = steam.seen().size();
    // The 429 case left a two-minute hold-back and the fake clock has not moved. This request is
    // therefore refused as rate-limited with false, and the count of seen requests stays the same.
    auto held = fetch_store_tags(client, shared, Ids{570});
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), (TagRequestFailure{SteamFailure::RateLimited, false}));
    EXPECT_EQ(steam.seen().size(), sent);
    // Bodies past 4 MiB, and bodies cut short.
    run("UPDATE steam_request_state SET retry_after=NULL WHERE id=1");
    // Five MiB of spaces, past the 4 MiB cap, is refused as an invalid response.
    steam.script({FakeAnswer{200, {}, std::string(5 * 1024 * 1024, ' ')}});
    auto large = fetch_tag_catalog(client, shared);
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error(), (TagRequestFailure{SteamFailure::ResponseInvalid, true}));
    // The trailing field makes the fake end the body early. A truncated body is a network failure,
    // not an invalid answer.
    steam.script({FakeAnswer{200, {}, catalog_of(3), {}, 10}});
    auto cut = fetch_tag_catalog(client, shared);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), (TagRequestFailure{SteamFailure::Network, true}));
}

// An answer trickling in faster than the stall limit would let it go on: the whole-answer
// limit (shortened here) ends it as a time-out, for both requests.
TEST_F(TagWorld, ATricklingAnswerEndsAsATimeout) {
    // Shortened so the test ends quickly. Each fetch consumes one scripted answer, hence the two
    // copies.
    client.answer_limit = std::chrono::milliseconds(300);
    FakeAnswer trickling{200, {}, catalog_of(3)};
    trickling.trickle = std::chrono::milliseconds(50);
    steam.script({trickling, trickling});
    auto catalog = fetch_tag_catalog(client, shared);
    ASSERT_FALSE(catalog.ok());
    EXPECT_EQ(catalog.error(), (TagRequestFailure{SteamFailure::Timeout, true}));
    auto tags = fetch_store_tags(client, shared, Ids{570});
    ASSERT_FALSE(tags.ok());
    EXPECT_EQ(tags.error(), (TagRequestFailure{SteamFailure::Timeout, true}));
}

// ---------------------------------------------------------------------------------------------
// The caches

TEST(TagDue, BoundariesOfEveryStamp) {
    app::Instant now = at("2026-03-08T12:00:00Z");
    struct Case {
        const char* name;
        GameTagRow row;
        bool due;
    };
    // Tags fall due at 7 days after observed_at and not a second before. A stamp half a second
    // ahead is tolerated, but one an hour ahead counts as due, as does an unreadable stamp. After
    // a failure a game waits 300 seconds, and that wait holds even when its tags are over two
    // months old. Passing true makes every row due.
    const std::vector<Case> cases = {
        {"no row", {}, true},
        {"observed 6 days ago", {Ids{1}, "2026-03-02T12:00:00Z", "2026-03-02T12:00:00Z", {}}, false},
        {"observed 7 days ago", {Ids{1}, "2026-03-01T12:00:00Z", "2026-03-01T12:00:00Z", {}}, true},
        {"observed one second short of 7 days", {Ids{1}, "2026-03-01T12:00:01Z", {}, {}}, false},
        {"observed an hour ahead", {Ids{1}, "2026-03-08T13:00:00Z", {}, {}}, true},
        {"observed half a second ahead", {Ids{1}, "2026-03-08T12:00:00.5Z", {}, {}}, false},
        {"stamp unreadable", {Ids{1}, "hier", {}, {}}, true},
        {"failed 299 s ago", {{}, {}, "2026-03-08T11:55:01Z", "reseau"}, false},
        {"failed 300 s ago", {{}, {}, "2026-03-08T11:55:00Z", "reseau"}, true},
        {"failed recently, old tags", {Ids{1}, "2026-01-01T00:00:00Z", "2026-03-08T11:59:00Z", "delai"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(game_tags_due(c.row, now, false), c.due);
        EXPECT_TRUE(game_tags_due(c.row, now, true));
    }
    // The catalog is not due one second short of 29 days and is due at 30 days.
    TagCatalogRow catalog{TagCatalog{{1, "a"}}, "2026-02-07T12:00:01Z", {}, {}};
    EXPECT_FALSE(tag_catalog_due(catalog, now, false));
    catalog.observed_at = "2026-02-06T12:00:00Z";
    EXPECT_TRUE(tag_catalog_due(catalog, now, false));
}

TEST_F(TagWorld, AnAnswerWithoutAGameStoresIndividualForIt) {
    GameTagClaim taken = claim({10, 20, 30});
    // 10 gets its tags and 20 an empty list. 30, left out of the answer, gets no tags, the error
    // kind "individuel" and a stamped attempt.
    ASSERT_TRUE(store_tags(taken, StoreTagAnswers{{10, Ids{9, 19, 4182}}, {20, Ids{}}, {30, std::nullopt}}).ok());
    GameTagRows after = rows({10, 20, 30, 4242});
    ASSERT_EQ(after.size(), 3u);  // 4242 is not a game of the account
    EXPECT_EQ(after[10].tags, (Ids{9, 19, 4182}));
    EXPECT_EQ(after[10].observed_at, "2026-03-01T12:00:00Z");
    EXPECT_EQ(after[20].tags, Ids{});
    EXPECT_FALSE(after[30].tags);
    EXPECT_EQ(after[30].error_kind, "individuel");
    EXPECT_EQ(after[30].attempted_at, "2026-03-01T12:00:00Z");

    // A failure keeps the earlier tags.
    GameTagClaim again = claim({10});
    // A string outcome is a failure: it records the error kind and keeps the earlier tags.
    ASSERT_TRUE(store_tags(again, std::string("limitation")).ok());
    EXPECT_EQ(rows({10})[10].tags, (Ids{9, 19, 4182}));
    EXPECT_EQ(rows({10})[10].error_kind, "limitation");
}

TEST_F(TagWorld, TheOlderOfTwoClaimsLoses) {
    GameTagClaim first = claim({10, 20});
    // The second claim overlaps the first on game 20 and supersedes it. The first store is then
    // refused and writes nothing, not even game 10, which no later claim took.
    GameTagClaim second = claim({20});
    auto refused = store_tags(first, StoreTagAnswers{{10, Ids{1}}, {20, Ids{2}}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::SteamCollectionsUnavailable);
    EXPECT_EQ(refused.error().message, messages::tags_superseded);
    EXPECT_FALSE(rows({10})[10].tags);  // all or nothing
    ASSERT_TRUE(store_tags(second, StoreTagAnswers{{20, Ids{2}}}).ok());
    EXPECT_EQ(rows({20})[20].tags, Ids{2});
    // An answer that does not cover the claim is refused too.
    GameTagClaim third = claim({30});
    // The claim was for 30 but the answer covers only 10, so the store is refused.
    EXPECT_FALSE(store_tags(third, StoreTagAnswers{{10, Ids{1}}}).ok());
}

TEST_F(TagWorld, AnAccountSwitchBetweenClaimAndStoreWritesNothing) {
    GameTagClaim taken = claim({10});
    // Bumping account_generation between claim and store stands for an account activation; the
    // store then writes neither tags nor an error.
    run("UPDATE steam_request_state SET account_generation=account_generation+1 WHERE id=1");
    auto refused = store_tags(taken, StoreTagAnswers{{10, Ids{1}}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::AccountChanged);
    EXPECT_FALSE(rows({10})[10].tags);
    EXPECT_FALSE(rows({10})[10].error_kind);

    CatalogClaim catalog = [&] {
        auto lock = MUST(store::lock_store(shared));
        return MUST(claim_tag_catalog(lock.connection(), steam_id));
    }();
    // Making another account active after the catalog claim gives AccountChanged for the catalog
    // store as well.
    run("UPDATE account SET active=0; INSERT INTO account (id, source, steam_id, active) VALUES (3, 'steam', "
        "'76561197960265730', 1)");
    auto changed = store_tag_catalog(shared, steam_id, catalog, TagCatalog{{1, "a"}}, "2026-03-01T12:00:00Z");
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().kind, ErrorKind::AccountChanged);
}

TEST_F(TagWorld, ClaimsRefuseBadListsAndGamesNoLongerVisible) {
    auto lock = MUST(store::lock_store(shared));
    // Each list is refused with the same message before any game is looked up.
    for (const Ids& ids : {Ids{}, Ids{0}, Ids{10, 10}}) {
        auto refused = claim_game_tags(lock.connection(), steam_id, ids);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, messages::invalid_game_list);
    }
    auto hidden = claim_game_tags(lock.connection(), steam_id, Ids{10, 4242});
    ASSERT_FALSE(hidden.ok());
    EXPECT_EQ(hidden.error().message, messages::game_not_in_account);
    // Rolled back: the first game was not claimed either.
    auto none = MUST(lock.connection().prepare("SELECT COUNT(*) FROM steam_game_tags"));
    ASSERT_TRUE(MUST(none.step()));
    EXPECT_EQ(MUST(none.integer(0)), 0);
}

TEST_F(TagWorld, TheCatalogIsStoredInIdOrderAndUnreadableTagsAreAStorageError) {
    CatalogClaim catalog = [&] {
        auto lock = MUST(store::lock_store(shared));
        return MUST(claim_tag_catalog(lock.connection(), steam_id));
    }();
    ASSERT_TRUE(store_tag_catalog(shared, steam_id, catalog, TagCatalog{{19, "Action"}, {9, "Stratégie"}},
                                  "2026-03-01T12:00:00Z")
                    .ok());
    {
        auto lock = MUST(store::lock_store(shared));
        auto text = MUST(lock.connection().prepare("SELECT tags_json FROM steam_tag_catalog"));
        ASSERT_TRUE(MUST(text.step()));
        // Offset 1, just after the opening brace, shows "9" is the first key. The ids are ordered
        // as numbers, whereas byte order would have put "19" first.
        EXPECT_EQ(MUST(text.text(0)).find("\"9\""), 1u);
        auto names = MUST(collections::read_tag_names(lock.connection(), 2));
        EXPECT_EQ(names, (TagCatalog{{9, "Stratégie"}, {19, "Action"}}));
    }
    // A tags_json that is not complete JSON; reading it back gives a Storage error rather than an
    // empty or absent row.
    run("INSERT INTO steam_game_tags (account_id, app_id, tags_json, observed_at) VALUES (2, 10, '[1,2', "
        "'2026-03-01T12:00:00Z')");
    auto lock = MUST(store::lock_store(shared));
    auto broken = read_game_tag_rows(lock.connection(), steam_id, Ids{10});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, ErrorKind::Storage);
}

}  // namespace
}  // namespace trelm::steam_tags
