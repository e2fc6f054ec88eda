// The listing on seeded stores: order, members, the states and out-of-date flag of the Steam
// dynamic collections, tag names, counts, and the stored values that fail the whole listing.
#include <sqlite3.h>

#include "../store/store_fixture.h"
#include "collections/collections.h"

namespace {

using namespace trelm;
using collections::Collection;
using collections::EvaluationStatus;
using trelm::testing::exec;

// The active account seeded in SetUp; rows of account 3 must never appear in its listing.
constexpr std::int64_t account = 2;

// A Steam dynamic rule: tags 19 and 7, any of them.
constexpr const char* tag_rule =
    R"({"nFormatVersion":2,"strSearchText":"","setSuggestions":{},"filterGroups":[)"
    R"({"bAcceptUnion":false,"rgOptions":[]},{"bAcceptUnion":false,"rgOptions":[]},)"
    R"({"bAcceptUnion":false,"rgOptions":[]},{"bAcceptUnion":false,"rgOptions":[]},)"
    R"({"bAcceptUnion":true,"rgOptions":[19,7]}]})";

// Each test gets a fresh store and holds its lock for the whole test.
class Listing : public ::testing::Test {
protected:
    // Games 10 and 20 come from Steam. Game 30 is local and installed under the current root, 40
    // is installed under an old root, 50 is not installed, and 60 belongs to the other account.
    // Only 10, 20 and 30 are visible.
    void SetUp() override {
        exec(connection(), R"sql(
INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);
INSERT INTO account (id, source, steam_id, active) VALUES (3, 'steam', '76561197960265730', 0);
INSERT INTO steam_local_root (id, path) VALUES (1, '/steam'), (2, '/old');
UPDATE steam_local_config SET root_id = 1 WHERE id = 1;
INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) VALUES
  (2, 10, 'a', 'steam', 'x'), (2, 20, 'b', 'steam', 'x'),
  (2, 30, 'local here', 'steam-local', 'x'), (2, 40, 'local elsewhere', 'steam-local', 'x'),
  (2, 50, 'local not installed', 'steam-local', 'x'), (3, 60, 'other account', 'steam', 'x');
INSERT INTO installation (account_id, app_id, installed, source, checked_at) VALUES
  (2, 30, 1, 'local', 'x'), (2, 40, 1, 'local', 'x'), (2, 50, 0, 'local', 'x');
INSERT INTO steam_local_origin (account_id, app_id, root_id) VALUES (2, 30, 1), (2, 40, 2), (2, 50, 1);
)sql");
    }

    store::Connection& connection() { return lock_.connection(); }

    // Inserts a Steam dynamic collection for account 2 and returns its rowid. The Steam id
    // defaults to "uc-" plus the name, so each name gets a distinct id.
    std::int64_t add_steam_dynamic(std::string_view name, std::optional<std::string> filter,
                                   std::optional<std::string> added = "[]", std::optional<std::string> removed = "[]",
                                   std::string_view steam_id = "") {
        auto insert = MUST(connection().prepare(
            "INSERT INTO collection (account_id, name, origin, kind, steam_id, filter_spec, steam_added_json, "
            "steam_removed_json) VALUES (2, ?1, 'steam', 'dynamic', ?2, ?3, ?4, ?5)"));
        std::string id_text = steam_id.empty() ? "uc-" + std::string(name) : std::string(steam_id);
        MUST(insert.bind(1, name));
        MUST(insert.bind(2, std::string_view(id_text)));
        MUST(insert.bind(3, filter));
        MUST(insert.bind(4, added));
        MUST(insert.bind(5, removed));
        MUST(insert.run());
        return sqlite3_last_insert_rowid(connection().handle());
    }

    // Marks a collection evaluated now against the current rule and visible games.
    void mark_evaluated(std::int64_t id, bool stale = false) {
        auto texts = MUST(connection().prepare(
            "SELECT filter_spec, steam_added_json, steam_removed_json FROM collection WHERE id = ?1"));
        MUST(texts.bind(1, id));
        ASSERT_TRUE(MUST(texts.step()));
        std::string rule = collections::rule_fingerprint(MUST(texts.text(0)), MUST(texts.text(1)), MUST(texts.text(2)));
        std::string games = collections::games_fingerprint(MUST(collections::visible_game_ids(connection(), account)));
        auto update = MUST(connection().prepare(
            "UPDATE collection SET evaluated_at = '2026-01-01T00:00:00Z', evaluated_rule = ?1, evaluated_games = ?2, "
            "evaluated_stale = ?3 WHERE id = ?4"));
        MUST(update.bind(1, std::string_view(rule)));
        MUST(update.bind(2, std::string_view(games)));
        MUST(update.bind(3, std::int64_t(stale ? 1 : 0)));
        MUST(update.bind(4, id));
        MUST(update.run());
    }

    // A failed listing aborts the test through MUST.
    std::vector<Collection> list() { return MUST(collections::list_collections(connection(), account)); }

    std::string json() {
        std::string out;
        collections::write_collections(out, list());
        return out;
    }

    // Returns the first collection with that name; a missing name records a failure and returns
    // the first element.
    const Collection& by_name(const std::vector<Collection>& listing, std::string_view name) {
        for (const Collection& c : listing)
            if (c.name == name) return c;
        ADD_FAILURE() << "no collection " << name;
        return listing.front();
    }

    // store_ is declared before lock_, so it is built first and lock_ can take its lock.
    trelm::testing::OpenStore store_;
    store::StoreLock lock_ = store_.take();
};

TEST_F(Listing, VisibleGamesShareTheLibraryCondition) {
    EXPECT_EQ(MUST(collections::visible_game_ids(connection(), account)), (std::vector<std::uint32_t>{10, 20, 30}));
}

// The tie between "jeux" (id 2) and "Jeux" (id 4) is broken by id. Members come out ascending, up
// to the largest 32-bit id. The collection and member of account 3 are left out.
TEST_F(Listing, OwnCollectionsByNameThenIdWithTheirMembers) {
    EXPECT_EQ(json(), "[]");
    exec(connection(), R"sql(
INSERT INTO collection (id, account_id, name, origin, kind) VALUES
  (1, 2, 'Zeta', 'trelm', 'classic'), (2, 2, 'jeux', 'trelm', 'classic'), (3, 2, 'alpha', 'trelm', 'classic'),
  (4, 2, 'Jeux', 'trelm', 'classic'), (5, 3, 'other account', 'trelm', 'classic'),
  (6, 2, 'Écran', 'trelm', 'classic');
INSERT INTO collection_member (collection_id, app_id) VALUES (2, 4294967295), (2, 7), (2, 99), (5, 1);
)sql");
    // NOCASE folds only A to Z: "Écran" sorts by its first byte, after every ASCII letter.
    EXPECT_EQ(json(),
              R"([{"id":"3","name":"alpha","origin":"trelm","kind":"classic","appIds":[],"unknownAppIds":[],)"
              R"("evaluation":"complete","evaluatedAt":null,"outdated":false,"rule":null,"hidden":false},)"
              R"({"id":"2","name":"jeux","origin":"trelm","kind":"classic","appIds":[7,99,4294967295],)"
              R"("unknownAppIds":[],"evaluation":"complete","evaluatedAt":null,"outdated":false,"rule":null,)"
              R"("hidden":false},)"
              R"({"id":"4","name":"Jeux","origin":"trelm","kind":"classic","appIds":[],"unknownAppIds":[],)"
              R"("evaluation":"complete","evaluatedAt":null,"outdated":false,"rule":null,"hidden":false},)"
              R"({"id":"1","name":"Zeta","origin":"trelm","kind":"classic","appIds":[],"unknownAppIds":[],)"
              R"("evaluation":"complete","evaluatedAt":null,"outdated":false,"rule":null,"hidden":false},)"
              R"({"id":"6","name":"Écran","origin":"trelm","kind":"classic","appIds":[],"unknownAppIds":[],)"
              R"("evaluation":"complete","evaluatedAt":null,"outdated":false,"rule":null,"hidden":false}])");
}

TEST_F(Listing, SteamDynamicStates) {
    // Never evaluated, so pending. The added list "[5,5]" counts 2 because a repeated id still
    // counts, and the unreadable removed list counts 0.
    std::int64_t pending = add_steam_dynamic("pending", tag_rule, "[5,5]", "[1");
    std::int64_t complete = add_steam_dynamic("complete", tag_rule);
    std::int64_t partial = add_steam_dynamic("partial", tag_rule);
    // An unreadable rule and a format version written as 2.0 are both unsupported.
    std::int64_t unsupported = add_steam_dynamic("unsupported", "{not json");
    std::int64_t refused = add_steam_dynamic("refused", R"({"nFormatVersion":2.0})");
    std::int64_t cleared = add_steam_dynamic("cleared", tag_rule);
    exec(connection(), R"sql(
INSERT INTO collection (account_id, name, origin, kind, steam_id, filter_spec, steam_added_json, steam_removed_json)
VALUES (2, 'classic', 'steam', 'classic', 'uc-classic', NULL, '[1]', '[2]');
)sql");
    // Every collection but "refused" gets members 10 and 20.
    for (std::int64_t id : {pending, complete, partial, unsupported, cleared}) {
        for (std::int64_t app : {10, 20}) {
            auto member = MUST(connection().prepare("INSERT INTO collection_member VALUES (?1, ?2)"));
            MUST(member.bind(1, id));
            MUST(member.bind(2, app));
            MUST(member.run());
        }
    }
    // Game 30 is undecided for "partial" and "cleared", but only "partial" is evaluated.
    for (std::int64_t id : {partial, cleared}) {
        auto unknown = MUST(connection().prepare("INSERT INTO collection_unknown VALUES (?1, 30)"));
        MUST(unknown.bind(1, id));
        MUST(unknown.run());
    }
    mark_evaluated(complete);
    mark_evaluated(partial);
    mark_evaluated(unsupported);
    (void)refused;

    auto listing = list();
    const Collection& p = by_name(listing, "pending");
    EXPECT_EQ(p.evaluation, EvaluationStatus::Pending);
    EXPECT_TRUE(p.app_ids.empty());  // member rows of a never-evaluated rule are not shown
    EXPECT_FALSE(p.outdated);
    EXPECT_FALSE(p.evaluated_at);
    ASSERT_TRUE(p.rule);
    EXPECT_EQ(p.rule->added, 2u);
    EXPECT_EQ(p.rule->removed, 0u);  // unreadable list

    const Collection& c = by_name(listing, "complete");
    EXPECT_EQ(c.evaluation, EvaluationStatus::Complete);
    EXPECT_EQ(c.app_ids, (std::vector<std::uint32_t>{10, 20}));
    EXPECT_FALSE(c.outdated);
    EXPECT_EQ(c.evaluated_at, "2026-01-01T00:00:00Z");

    const Collection& part = by_name(listing, "partial");
    EXPECT_EQ(part.evaluation, EvaluationStatus::Partial);
    EXPECT_EQ(part.unknown_app_ids, std::vector<std::uint32_t>{30});

    const Collection& u = by_name(listing, "unsupported");
    EXPECT_EQ(u.evaluation, EvaluationStatus::Unsupported);
    EXPECT_FALSE(u.rule);
    // A rule that became unsupported after its evaluation still shows the members from that
    // evaluation.
    EXPECT_EQ(u.app_ids, (std::vector<std::uint32_t>{10, 20}));  // evaluated earlier: members stay
    EXPECT_FALSE(u.outdated);

    EXPECT_EQ(by_name(listing, "refused").evaluation, EvaluationStatus::Unsupported);

    // Undecided games come only with an evaluation.
    const Collection& cl = by_name(listing, "cleared");
    EXPECT_EQ(cl.evaluation, EvaluationStatus::Pending);
    EXPECT_TRUE(cl.unknown_app_ids.empty());

    // A Steam classic collection is complete and has no rule, whatever its added and removed texts
    // hold.
    const Collection& classic = by_name(listing, "classic");
    EXPECT_EQ(classic.evaluation, EvaluationStatus::Complete);
    EXPECT_FALSE(classic.rule);

    std::string out;
    collections::write_collections(out, {p});
    // Tags are written in ascending order, 7 then 19, although the rule lists 19 first; names are
    // null without a catalog.
    EXPECT_EQ(out, "[{\"id\":\"" + std::to_string(pending) +
                       R"(","name":"pending","origin":"steam","kind":"dynamic","appIds":[],"unknownAppIds":[],)"
                       R"("evaluation":"pending","evaluatedAt":null,"outdated":false,"rule":{"tags":[{"id":7,)"
                       R"("name":null},{"id":19,"name":null}],"union":true,"added":2,"removed":0},"hidden":false}])");
}

TEST_F(Listing, OutdatedAfterAStaleFlagARuleChangeOrOneMoreVisibleGame) {
    std::int64_t fresh = add_steam_dynamic("fresh", tag_rule);
    std::int64_t stale = add_steam_dynamic("stale", tag_rule);
    std::int64_t changed = add_steam_dynamic("changed", tag_rule, "[]");
    std::int64_t no_added = add_steam_dynamic("no added", tag_rule, "[]");
    mark_evaluated(fresh);
    mark_evaluated(stale, true);
    mark_evaluated(changed);
    mark_evaluated(no_added);
    // "[ ]" means the same list as "[]" but differs by a byte, so the rule fingerprint changes.
    exec(connection(), "UPDATE collection SET steam_added_json = '[ ]' WHERE name = 'changed'");
    exec(connection(), "UPDATE collection SET steam_added_json = NULL WHERE name = 'no added'");

    auto listing = list();
    EXPECT_FALSE(by_name(listing, "fresh").outdated);
    EXPECT_TRUE(by_name(listing, "stale").outdated);
    EXPECT_TRUE(by_name(listing, "changed").outdated);  // a byte of the stored text moved
    EXPECT_TRUE(by_name(listing, "no added").outdated);  // no current rule fingerprint

    // One more visible game dates every evaluation; a game that stays invisible does not.
    exec(connection(), "INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) "
                       "VALUES (2, 70, 'elsewhere', 'steam-local', 'x')");
    EXPECT_FALSE(by_name(list(), "fresh").outdated);
    // Game 80 comes from Steam, so it becomes visible, changes the games fingerprint and dates
    // every evaluation.
    exec(connection(), "INSERT INTO game (account_id, app_id, title, meta_source, meta_synced_at) "
                       "VALUES (2, 80, 'new', 'steam', 'x')");
    EXPECT_TRUE(by_name(list(), "fresh").outdated);
}

TEST_F(Listing, TagNamesHiddenAndCatalogReadSilently) {
    add_steam_dynamic("rule", tag_rule);
    // Only the exact Steam id "hidden" marks a collection hidden; "Hidden" does not. A collection
    // without a filter is unsupported.
    add_steam_dynamic("Hidden games", std::nullopt, std::nullopt, std::nullopt, "hidden");
    add_steam_dynamic("almost hidden", std::nullopt, std::nullopt, std::nullopt, "Hidden");

    auto names = [&] {
        auto listing = list();
        std::vector<std::optional<std::string>> out;
        for (const auto& tag : by_name(listing, "rule").rule->tags) out.push_back(tag.name);
        return out;
    };
    using Names = std::vector<std::optional<std::string>>;
    EXPECT_EQ(names(), (Names{std::nullopt, std::nullopt}));  // no catalog row
    exec(connection(), R"sql(INSERT INTO steam_tag_catalog (account_id, tags_json, observed_at)
                             VALUES (2, '{"19":"Coop","9":"Puzzle"}', 'x'))sql");
    // With tags sorted as 7 then 19, only 19 has a catalog name; 7 stays null and 9 is not used by
    // the rule.
    EXPECT_EQ(names(), (Names{std::nullopt, "Coop"}));
    // Trailing text after the catalog JSON drops every name, and the listing still succeeds.
    exec(connection(), R"sql(UPDATE steam_tag_catalog SET tags_json = '{"19":"Coop"} x')sql");
    EXPECT_EQ(names(), (Names{std::nullopt, std::nullopt}));
    // A second malformed catalog text also yields no names and no failure.
    exec(connection(), R"sql(UPDATE steam_tag_catalog SET tags_json = CAST(X'7B223139223A22FF227D' AS TEXT))sql");
    EXPECT_EQ(names(), (Names{std::nullopt, std::nullopt}));

    auto listing = list();
    EXPECT_TRUE(by_name(listing, "Hidden games").hidden);
    EXPECT_EQ(by_name(listing, "Hidden games").evaluation, EvaluationStatus::Unsupported);
    EXPECT_FALSE(by_name(listing, "almost hidden").hidden);
    EXPECT_FALSE(by_name(listing, "rule").hidden);
}

TEST_F(Listing, StoredValuesThatFailTheWholeListing) {
    struct Case {
        store::Sql seed;
        const char* diagnostic;
    };
    // Each seeded row breaks a check constraint: the origin is compared case-sensitively, and the
    // kind must be known. The third case expects no particular diagnostic line.
    const Case cases[] = {
        {"INSERT INTO collection (account_id, name, origin, kind) VALUES (2, 'x', 'Trelm', 'classic')",
         "origine de collection inconnue"},
        {"INSERT INTO collection (account_id, name, origin, kind) VALUES (2, 'x', 'trelm', 'smart')",
         "type de collection inconnu"},
        {"INSERT INTO collection (account_id, name, origin, kind) VALUES (2, CAST(X'4AFF' AS TEXT), 'trelm', "
         "'classic')",
         nullptr},
    };
    for (const Case& c : cases) {
        // Deleting all collections first leaves exactly one bad row per case.
        exec(connection(), "DELETE FROM collection");
        exec(connection(), "PRAGMA ignore_check_constraints = 1");
        exec(connection(), c.seed);
        // Constraints are back on before listing, so only the stored value is being judged.
        exec(connection(), "PRAGMA ignore_check_constraints = 0");
        ::testing::internal::CaptureStderr();
        auto listing = collections::list_collections(connection(), account);
        std::string diagnostics = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(listing.ok()) << c.seed.text();
        EXPECT_EQ(listing.error().kind, app::ErrorKind::Storage);
        EXPECT_EQ(listing.error().message, app::messages::storage);
        if (c.diagnostic) {
            // A known bad value prints exactly one diagnostic line on standard error.
            EXPECT_EQ(diagnostics, std::string("trelm : base locale : ") + c.diagnostic + "\n");
        }
    }
}

}  // namespace

namespace {

TEST_F(Listing, AChangeWhoseListingFailsLeavesNothing) {
    const std::optional<std::string> expected = "76561197960265729";
    // Creating a collection returns the listing after the change, here with the one new
    // collection.
    auto created = collections::apply_collection_op(connection(), expected, collections::CreateOp{"Jeux"});
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(created.value().size(), 1u);
    const std::string id = created.value()[0].id;

    exec(connection(), "PRAGMA ignore_check_constraints = 1");
    // Adds a row whose origin the listing refuses, so every later change fails when it lists
    // again.
    exec(connection(), "INSERT INTO collection (account_id, name, origin, kind) VALUES (2, 'x', 'autre', 'classic')");
    exec(connection(), "PRAGMA ignore_check_constraints = 0");
    ::testing::internal::CaptureStderr();
    // Standard error is captured so the diagnostics of both failing listings stay out of the test
    // output.
    auto renamed = collections::apply_collection_op(connection(), expected, collections::RenameOp{id, "Coop"});
    auto filled = collections::apply_collection_op(connection(), expected,
                                                   collections::SetMembershipOp{id, {5, 6}, true});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().kind, app::ErrorKind::Storage);
    ASSERT_FALSE(filled.ok());
    // Both changes were rolled back: no transaction is left open, no members were added, and the
    // name is still "Jeux".
    EXPECT_FALSE(connection().in_transaction());
    EXPECT_EQ(trelm::testing::integers(connection(), "SELECT count(*) FROM collection_member"),
              std::vector<std::int64_t>{0});
    auto name = MUST(connection().prepare("SELECT name FROM collection WHERE origin = 'trelm'"));
    ASSERT_TRUE(MUST(name.step()));
    EXPECT_EQ(MUST(name.text(0)), "Jeux");
}

}  // namespace
