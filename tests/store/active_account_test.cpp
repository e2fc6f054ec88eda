// The account guard, the personal-data revision and the guarded write.
#include "store_fixture.h"

namespace {

using namespace trelm;
using app::ErrorKind;
using trelm::testing::exec;
using trelm::testing::integers;

// The Steam ID stored for account 2 in most cases below. The guard cases compare the expected
// value against it, and it is the only stored value the canonical-form test reads back
// successfully.
constexpr const char* steam_id = "76561197960265729";

// One guard scenario. The SQL runs on a fresh store before both guard calls, and an empty refusal
// means both calls must succeed for account 2.
struct GuardCase {
    store::Sql accounts;  // the account rows beside the demo
    std::optional<std::string> expected;
    std::optional<ErrorKind> refusal;
    const char* why;
};

TEST(AccountGuard, ComparesTheExpectedSteamIdByteForByte) {
    // With no active Steam account the refusal is SteamNotConfigured whatever is expected. With an
    // active account, any difference from the expectation gives AccountChanged, including a
    // missing expectation or one with a leading space. The last case stores text that is not an ID
    // and still passes, so the guard tests equality only and not the form.
    const GuardCase cases[] = {
        {"SELECT 1", steam_id, ErrorKind::SteamNotConfigured, "no Steam account"},
        {"SELECT 1", std::nullopt, ErrorKind::SteamNotConfigured, "no Steam account, nothing expected"},
        {"INSERT INTO account (id, source, steam_id) VALUES (2, 'steam', '76561197960265729')", steam_id,
         ErrorKind::SteamNotConfigured, "an account that is not active"},
        {"INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)", steam_id,
         std::nullopt, "the active account"},
        {"INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)",
         std::nullopt, ErrorKind::AccountChanged, "nothing expected"},
        {"INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)",
         std::string(" ") + steam_id, ErrorKind::AccountChanged, "surrounding space"},
        {"INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)",
         "76561197960265730", ErrorKind::AccountChanged, "another account"},
        {"INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', 'not an id', 1)", "not an id",
         std::nullopt, "the stored text as it is"},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A new store per case keeps the account rows of one case out of the next.
        trelm::testing::OpenStore open;
        auto taken = open.take();
        exec(taken.connection(), c.accounts);
        auto account = store::active_steam_account(taken.connection(), c.expected);
        // Both calls take the same expectation and must reach the same verdict.
        auto generation = store::active_account_generation(taken.connection(), c.expected);
        if (!c.refusal) {
            ASSERT_TRUE(account.ok());
            EXPECT_EQ(account.value(), 2);
            ASSERT_TRUE(generation.ok());
            EXPECT_EQ(generation.value().account_id, 2);
            // The fresh store has no revision row, so the generation reads as 0.
            EXPECT_EQ(generation.value().generation, 0);
            continue;
        }
        ASSERT_FALSE(account.ok());
        EXPECT_EQ(account.error().kind, *c.refusal);
        // The message follows the kind, while the generation result is checked for its kind only.
        EXPECT_EQ(account.error().message, *c.refusal == ErrorKind::AccountChanged
                                               ? app::messages::account_changed
                                               : app::messages::steam_not_configured);
        ASSERT_FALSE(generation.ok());
        EXPECT_EQ(generation.error().kind, *c.refusal);
    }
}

TEST(ActiveSteamId, OnlyTheCanonicalFormIsReadable) {
    struct Case {
        store::Sql account;
        std::optional<std::string> id;  // nullopt with readable = false: the storage failure
        bool readable;
    };
    // With no active account the read succeeds with an empty value. A stored value of another
    // length, with a leading space or written as a profile link is refused as a storage error
    // rather than trimmed or parsed.
    const Case cases[] = {
        {"SELECT 1", std::nullopt, true},
        {"INSERT INTO account (source, steam_id, active) VALUES ('steam', '76561197960265729', 1)", steam_id, true},
        {"INSERT INTO account (source, steam_id, active) VALUES ('steam', '123', 1)", std::nullopt, false},
        {"INSERT INTO account (source, steam_id, active) VALUES ('steam', ' 76561197960265729', 1)", std::nullopt,
         false},
        {"INSERT INTO account (source, steam_id, active) VALUES "
         "('steam', 'https://steamcommunity.com/profiles/76561197960265729', 1)",
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account.text());
        trelm::testing::OpenStore open;
        auto taken = open.take();
        exec(taken.connection(), c.account);
        ::testing::internal::CaptureStderr();
        // Standard error is captured only around this call, so the comparison sees just what the
        // read itself prints.
        auto id = store::active_steam_id(taken.connection());
        std::string diagnostic = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(id.ok(), c.readable);
        if (c.readable) {
            EXPECT_EQ(id.value(), c.id);
            EXPECT_EQ(diagnostic, "");
        } else {
            EXPECT_EQ(id.error().kind, ErrorKind::Storage);
            // A refused read prints exactly this one line, and a readable one prints nothing.
            EXPECT_EQ(diagnostic, "trelm : base locale : compte actif illisible\n");
        }
    }
}

// Shared by the tests below. Account 2 is active, and account 3, with a different Steam ID, is
// inactive.
class Revision : public ::testing::Test {
protected:
    // taken_ is built from open_, which works because open_ is declared first and so is
    // constructed first.
    Revision() : taken_(open_.take()) {
        exec(db(), "INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1);"
                   "INSERT INTO account (id, source, steam_id) VALUES (3, 'steam', '76561197960265730')");
    }
    store::Connection& db() { return taken_.connection(); }

    trelm::testing::OpenStore open_;
    store::StoreLock taken_;
};

TEST_F(Revision, BumpCreatesThenRaisesOnlyThePersonalRevision) {
    // The first bump creates the row for account 2 with generation 1 and restore_generation 0,
    // read as 1 * 10 + 0 = 10.
    ASSERT_TRUE(store::bump_backup_generation(db(), 2).ok());
    EXPECT_EQ(integers(db(), "SELECT generation * 10 + restore_generation FROM backup_generation"),
              std::vector<std::int64_t>{10});
    // After restore_generation is set to 4, the second bump raises generation to 2 and leaves the
    // 4 alone, giving 2 * 10 + 4 = 24.
    exec(db(), "UPDATE backup_generation SET restore_generation = 4");
    ASSERT_TRUE(store::bump_backup_generation(db(), 2).ok());
    EXPECT_EQ(integers(db(), "SELECT generation * 10 + restore_generation FROM backup_generation"),
              std::vector<std::int64_t>{24});
    // The guard's generation read sees the bumped value.
    EXPECT_EQ(MUST(store::active_account_generation(db(), steam_id)).generation, 2);
}

TEST_F(Revision, SameAccountGenerationSeesEveryMove) {
    struct Case {
        store::Sql change;
        store::AccountGeneration expected;
        bool same;
        const char* why;
    };
    // An expectation of account 2 at generation 0 matches both a missing revision row and a row
    // holding 0. A raised revision, no active account or a different active account each give
    // SyncSuperseded.
    const Case cases[] = {
        {"SELECT 1", {2, 0}, true, "nothing moved, no revision row"},
        {"INSERT INTO backup_generation (account_id, generation) VALUES (2, 1)", {2, 0}, false, "revision raised"},
        {"INSERT INTO backup_generation (account_id, generation) VALUES (2, 0)", {2, 0}, true, "row with 0"},
        {"UPDATE account SET active = 0", {2, 0}, false, "no active account any more"},
        {"UPDATE account SET active = 0; UPDATE account SET active = 1 WHERE id = 3", {2, 0}, false,
         "another account active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Every case shares the fixture store, so each change is undone through the savepoint
        // before the next case runs.
        exec(db(), "SAVEPOINT s");
        exec(db(), c.change);
        auto same = store::same_account_generation(db(), c.expected);
        EXPECT_EQ(same.ok(), c.same);
        if (!same.ok()) {
            EXPECT_EQ(same.error().kind, ErrorKind::SyncSuperseded);
            EXPECT_EQ(same.error().message, store::messages::sync_superseded);
        }
        exec(db(), "ROLLBACK TO s; RELEASE s");
    }
}

TEST_F(Revision, GuardedWriteCommitsOrLeavesNothing) {
    // Inserts favourite 42 for whatever account id guarded_write passes to the callback.
    auto insert = [](store::Connection& c, std::int64_t account) -> app::CommandResult<Unit> {
        auto statement = TRY(store::or_storage(c.prepare("INSERT INTO favorite VALUES (?1, 42)")));
        TRY(store::or_storage(statement.bind(1, account)));
        TRY(store::or_storage(statement.run()));
        return Unit{};
    };
    // Writes the row and then fails, so the test can show that the write is undone when the
    // callback errors.
    auto insert_then_fail = [&](store::Connection& c, std::int64_t account) -> app::CommandResult<Unit> {
        TRY(insert(c, account));
        return fail(app::CommandError{ErrorKind::InvalidAppId, "x"});
    };
    auto refused = store::guarded_write(db(), steam_id, insert_then_fail);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidAppId);
    // The callback's own error comes back unchanged, no transaction stays open and the inserted
    // row is gone.
    EXPECT_FALSE(db().in_transaction());
    EXPECT_EQ(integers(db(), "SELECT count(*) FROM favorite WHERE app_id = 42"), std::vector<std::int64_t>{0});

    // An empty expectation against active account 2 is refused with AccountChanged, as in the
    // guard cases.
    auto changed = store::guarded_write(db(), std::nullopt, insert);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().kind, ErrorKind::AccountChanged);

    ASSERT_TRUE(store::guarded_write(db(), steam_id, insert).ok());
    EXPECT_FALSE(db().in_transaction());
    // On success the row is committed and carries account 2, the id the guard resolved.
    EXPECT_EQ(integers(db(), "SELECT account_id FROM favorite WHERE app_id = 42"), std::vector<std::int64_t>{2});
}

}  // namespace
