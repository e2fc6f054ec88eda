// The seven account commands on a real store and an in-memory secure store: every road of a key
// (stored, refused and kept, expired, mismatched on read-back, left behind by a failed
// activation), the activation's rows, the exact refusals, and where a key must never appear.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "account/account.h"
#include "key_fixture.h"

namespace trelm::account {
namespace {

using app::Json;
using platform::MemorySecretStore;
using platform::VaultErrorKind;
using testing::error_of;
using testing::KeyRun;
using testing::key_a;
using testing::key_b;
using testing::steam_a;
using testing::steam_b;
using Op = MemorySecretStore::Operation;
using namespace std::chrono_literals;

// The exact JSON error answers the tests compare against, each built from its kind and its fixed
// message.
const Json store_refused = error_of("secureStorageUnavailable", messages::store_refused);
const Json no_key = error_of("apiKeyMissing", messages::no_key);
const Json not_configured = error_of("steamNotConfigured", app::messages::steam_not_configured);
const Json storage = error_of("storage", app::messages::storage);

Json connect_args(std::string steam_id, std::string key) {
    return Json{{"steamId", std::move(steam_id)}, {"apiKey", std::move(key)}};
}

Json status(const char* steam_id, const char* state) { return Json{{"steamId", steam_id}, {"keyState", state}}; }

std::string entry(const char* steam_id) { return steam_key_entry(steam_id); }

struct AccountRow {
    std::string steam_id;
    std::int64_t active;
};

// Rows come in id order, so in the two-account tests index 0 is the account connected first. The
// store lock is dropped on return, before the next command runs.
std::vector<AccountRow> steam_accounts(KeyRun& run) {
    auto lock = run.take();
    auto query = MUST(lock.connection().prepare("SELECT steam_id, active FROM account WHERE source = 'steam' ORDER BY id"));
    std::vector<AccountRow> rows;
    while (MUST(query.step())) rows.push_back({MUST(query.text(0)), MUST(query.integer(1))});
    return rows;
}

// Answers -1 when the query returns no row, so a missing row can never pass for a count or a
// generation.
std::int64_t scalar(KeyRun& run, store::Sql sql) {
    auto lock = run.take();
    auto values = testing::integers(lock.connection(), sql);
    return values.empty() ? -1 : values[0];
}

void exec(KeyRun& run, store::Sql sql) {
    auto lock = run.take();
    testing::exec(lock.connection(), sql);
}

// Reads the account's secure-store entry directly; nullopt when there is no entry.
std::optional<std::string> stored_key(KeyRun& run, const char* steam_id) {
    auto raw = run.secure->raw(entry(steam_id));
    if (!raw) return std::nullopt;
    return std::string(raw->view());
}

// After one successful connect there is one secure-store entry and an active account row. The
// account generation and the key generation are both 1, and account media has been purged once.
TEST(ConnectSteamAccount, StoresTheKeyAndActivatesTheAccount) {
    KeyRun run;
    auto answer = run.call("connect_steam_account", connect_args(steam_a, key_a));
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(answer.value.dump(), status(steam_a, "secureStorage").dump());
    EXPECT_EQ(stored_key(run, steam_a), key_a);
    EXPECT_EQ(run.secure->item_count(), 1u);
    auto accounts = steam_accounts(run);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].steam_id, steam_a);
    EXPECT_EQ(accounts[0].active, 1);
    EXPECT_EQ(scalar(run, "SELECT account_generation FROM steam_request_state"), 1);
    EXPECT_EQ(run.call("get_account_status").value.dump(),
              (Json{{"launchSource", "steam"}, {"steamId", steam_a}}).dump());
    EXPECT_EQ(run.media->account_media, 1);
    EXPECT_EQ(lock_credentials(*run.credentials)->key_generation, 1u);
    // Just written and verified: no read is needed to know where the key lives.
    int reads = run.secure->calls(Op::Lookup);
    EXPECT_EQ(run.call("get_key_state").value, Json("secureStorage"));
    EXPECT_EQ(run.secure->calls(Op::Lookup), reads);
}

TEST(ConnectSteamAccount, AnotherAccountTakesOverAndTheFirstKeyIsRemoved) {
    KeyRun run;
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_a, key_a)).ok);
    // Turning on playtime tracking for the first account makes the takeover record a reading for
    // it.
    exec(run, "INSERT INTO playtime_tracking (account_id, enabled_at) "
              "SELECT id, '2026-01-01T00:00:00Z' FROM account WHERE steam_id = '76561197960265729'");
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_b, key_b)).ok);
    EXPECT_EQ(stored_key(run, steam_a), std::nullopt);
    EXPECT_EQ(stored_key(run, steam_b), key_b);
    auto accounts = steam_accounts(run);
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].active, 0);
    EXPECT_EQ(accounts[1].active, 1);
    // The takeover closes A's tracking with one account_left reading that has no start time.
    EXPECT_EQ(scalar(run, "SELECT count(*) FROM playtime_reading WHERE outcome = 'account_left' AND started_at IS NULL "
                          "AND source = 'trelm' AND account_id = (SELECT id FROM account WHERE steam_id = '76561197960265729')"),
              1);
    {
        auto lock = run.take();
        auto query = MUST(lock.connection().prepare("SELECT read_at FROM playtime_reading"));
        ASSERT_TRUE(MUST(query.step()));
        std::string read_at = MUST(query.text(0));
        // 20 characters ending in Z, the length of "2026-01-01T00:00:00Z": whole seconds in UTC,
        // with no fraction.
        EXPECT_EQ(read_at.size(), 20u) << read_at;
        EXPECT_EQ(read_at.back(), 'Z');
    }
    // The same account again: a new key, a new generation, no reading. A's row keeps its id.
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_b, key_a)).ok);
    EXPECT_EQ(stored_key(run, steam_b), key_a);
    EXPECT_EQ(scalar(run, "SELECT count(*) FROM playtime_reading"), 1);
    // Each connect bumps the account generation, even for the same account with a new key: A, then
    // B, then B again gives 3.
    EXPECT_EQ(scalar(run, "SELECT account_generation FROM steam_request_state"), 3);
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_a, key_a)).ok);
    EXPECT_EQ(steam_accounts(run).size(), 2u);
    // Four connects and four media purges: one per connect, whatever the account.
    EXPECT_EQ(run.media->account_media, 4);
}

TEST(ConnectSteamAccount, ARefusedWriteHoldsTheKeyUntilItIsKept) {
    KeyRun run;
    // The store write fails with access refused; the text given here reappears in parentheses in
    // the diagnostic line checked below.
    run.secure->inject_failure(Op::Store, {VaultErrorKind::AccessRefused, "verrouillé"});
    ::testing::internal::CaptureStderr();
    auto refused = run.call("connect_steam_account", connect_args(steam_a, key_a));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, store_refused);
    EXPECT_EQ(err, "trelm : coffre : écriture : accès au coffre refusé (verrouillé)\n");
    EXPECT_TRUE(steam_accounts(run).empty());
    EXPECT_EQ(run.media->account_media, 0);
    // Held, never handed out.
    EXPECT_EQ(api_key_for(*run.credentials, steam_a).outcome, SecretRead::Outcome::KeyAbsent);

    // 299 s is the last whole second before the pending key expires at 300 s, as the next test
    // shows.
    run.clock->advance(299s);
    auto kept = run.call("keep_key_in_memory");
    ASSERT_TRUE(kept.ok) << kept.text();
    EXPECT_EQ(kept.value.dump(), status(steam_a, "memory").dump());
    // Keeping the key activates the account as a stored key would: one account row and one media
    // purge.
    EXPECT_EQ(steam_accounts(run).size(), 1u);
    EXPECT_EQ(run.media->account_media, 1);
    EXPECT_EQ(run.call("get_key_state").value, Json("memory"));
    SecretRead key = api_key_for(*run.credentials, steam_a);
    EXPECT_EQ(key.key.view(), key_a);
    EXPECT_EQ(run.secure->item_count(), 0u);
    // Nothing is pending any more.
    EXPECT_EQ(run.call("keep_key_in_memory").value, no_key);
}

// At exactly 300 s the pending key is gone, so its lifetime is strictly under 300 s.
TEST(ConnectSteamAccount, APendingKeyExpiresAfterThreeHundredSeconds) {
    KeyRun run;
    run.secure->inject_failure(Op::Store, {VaultErrorKind::NoStore, {}, true});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run.call("connect_steam_account", connect_args(steam_a, key_a)).value, store_refused);
    ::testing::internal::GetCapturedStderr();
    run.clock->advance(300s);
    EXPECT_EQ(run.call("keep_key_in_memory").value, no_key);
    EXPECT_TRUE(steam_accounts(run).empty());
}

TEST(ConnectSteamAccount, CancelForgetsThePendingKey) {
    KeyRun run;
    run.secure->inject_failure(Op::Store, {VaultErrorKind::NoStore, {}, true});
    ::testing::internal::CaptureStderr();
    run.call("connect_steam_account", connect_args(steam_a, key_a));
    ::testing::internal::GetCapturedStderr();
    // Cancelling answers null and leaves nothing for keep_key_in_memory to keep.
    auto cancelled = run.call("cancel_pending_key");
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value, Json(nullptr));
    EXPECT_EQ(run.call("keep_key_in_memory").value, no_key);
}

TEST(ConnectSteamAccount, AReadBackMismatchRemovesTheEntryAndRefuses) {
    KeyRun run;
    // The read-back after the write returns key_b instead of the key just written.
    run.secure->replace_next_lookup(std::string(key_b));
    ::testing::internal::CaptureStderr();
    auto answer = run.call("connect_steam_account", connect_args(steam_a, key_a));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.value, store_refused);
    EXPECT_EQ(err, "trelm : coffre : relecture : la clé relue diffère ou manque\n");
    EXPECT_EQ(run.secure->item_count(), 0u);
    EXPECT_TRUE(steam_accounts(run).empty());
    // The refusal leaves the key pending, so it can still be kept in memory.
    EXPECT_TRUE(lock_credentials(*run.credentials)->pending_key.has_value());
}

TEST(ConnectSteamAccount, AFailedActivationRemovesTheNewKeyButNotTheActiveAccountsOwn) {
    KeyRun run;
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_a, key_a)).ok);
    // The trigger aborts any update of steam_request_state, so each activation's transaction fails
    // after its key has been written.
    exec(run, "CREATE TRIGGER refuse_activation BEFORE UPDATE ON steam_request_state "
              "BEGIN SELECT RAISE(ABORT, 'refusé'); END");
    ::testing::internal::CaptureStderr();
    auto other = run.call("connect_steam_account", connect_args(steam_b, key_b));
    auto same = run.call("connect_steam_account", connect_args(steam_a, key_b));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(other.value, storage);
    EXPECT_EQ(same.value, storage);
    EXPECT_NE(err.find("trelm : base locale : "), std::string::npos);
    // B's key was written before the failure and removed after it.
    EXPECT_EQ(stored_key(run, steam_b), std::nullopt);
    EXPECT_EQ(stored_key(run, steam_a), key_b);  // rewritten, and kept: it is the active account's
    auto accounts = steam_accounts(run);
    ASSERT_EQ(accounts.size(), 1u);  // rolled back: B was never inserted
    EXPECT_EQ(accounts[0].active, 1);
    // Neither failed attempt purged account media.
    EXPECT_EQ(run.media->account_media, 1);
}

TEST(ConnectSteamAccount, BadArgumentsAreRefusedAndChangeNothing) {
    struct Case {
        Json args;
        Json refusal;
        const char* why;
    };
    // key_a is 32 characters, so the cases' 31 and 33 come from dropping one character and adding
    // one; "not hex" keeps 32 but ends in z.
    const std::string k = key_a;
    const Json invalid_key = error_of("invalidApiKey", messages::invalid_api_key);
    // Every case runs on a fresh store. "Steam ID first" has both fields bad and expects the Steam
    // ID refusal, so the Steam ID is checked before the key.
    const Case cases[] = {
        {connect_args("7656119796026572", k),
         error_of("invalidSteamId", "Identifiant incomplet : il doit compter 17 chiffres. Vous pouvez aussi "
                                    "coller l’adresse de votre page de profil."),
         "short Steam ID"},
        {connect_args("76561197960265729x", "nonsense"),
         error_of("invalidSteamId", "Cet identifiant n’est pas valide : il ne doit contenir que des chiffres. "
                                    "Vous pouvez aussi coller l’adresse de votre page de profil."),
         "Steam ID first"},
        {connect_args(steam_a, k.substr(1)), invalid_key, "31 characters"},
        {connect_args(steam_a, k + "a"), invalid_key, "33 characters"},
        {connect_args(steam_a, k.substr(1) + "z"), invalid_key, "not hex"},
        {Json{{"apiKey", k}}, Json("invalid args `steamId` for command `connect_steam_account`: command "
                                   "connect_steam_account missing required key steamId"),
         "missing Steam ID"},
        {Json{{"steamId", nullptr}, {"apiKey", k}},
         Json("invalid args `steamId` for command `connect_steam_account`: invalid type: null, expected a string"),
         "null Steam ID"},
        {Json{{"steamId", steam_a}}, Json("invalid args `apiKey` for command `connect_steam_account`: command "
                                          "connect_steam_account missing required key apiKey"),
         "missing key"},
        {Json{{"steamId", steam_a}, {"apiKey", nullptr}},
         Json("invalid args `apiKey` for command `connect_steam_account`: invalid type: null, expected a string"),
         "null key"},
        {Json{{"steamId", steam_a}, {"apiKey", 17}},
         Json("invalid args `apiKey` for command `connect_steam_account`: invalid type: integer `17`, "
              "expected a string"),
         "key of another type"},
    };
    for (const auto& c : cases) {
        KeyRun run;
        auto answer = run.call("connect_steam_account", c.args);
        EXPECT_FALSE(answer.ok) << c.why;
        // Comparing dumps checks the exact text, including argument-parsing refusals, which are
        // plain strings rather than error objects.
        EXPECT_EQ(answer.value.dump(), c.refusal.dump()) << c.why;
        EXPECT_EQ(run.secure->calls(Op::Store), 0) << c.why;
        EXPECT_FALSE(lock_credentials(*run.credentials)->pending_key.has_value()) << c.why;
        // A refused call leaves the key generation at 0, with no secure-store write and no pending
        // key.
        EXPECT_EQ(lock_credentials(*run.credentials)->key_generation, 0u) << c.why;
        EXPECT_TRUE(steam_accounts(run).empty()) << c.why;
    }
}

TEST(ConnectSteamAccount, UnicodeSpacesAroundAKeyAreTrimmed) {
    KeyRun run;
    // No-break space, ideographic space, em space and a trailing newline are all stripped, around
    // the Steam ID as well as the key.
    auto answer = run.call("connect_steam_account",
                           connect_args("\u00a0" + std::string(steam_a), "\u3000\u2003" + std::string(key_a) + "\u00a0\n"));
    ASSERT_TRUE(answer.ok) << answer.text();
    EXPECT_EQ(stored_key(run, steam_a), key_a);
}

TEST(ConnectSteamAccount, TheKeyInTheArgumentsIsOverwritten) {
    KeyRun run;
    Json args;
    // call_keeping hands back the arguments as the command left them; the key must have been
    // overwritten in place.
    run.call_keeping("connect_steam_account", connect_args(steam_a, key_a), args);
    EXPECT_EQ(args.dump().find(key_a), std::string::npos) << args.dump();
    run.call_keeping("replace_api_key", Json{{"apiKey", key_b}}, args);
    EXPECT_EQ(args.dump().find(key_b), std::string::npos);
    // The key is overwritten even when the command fails on its invalid Steam ID.
    run.call_keeping("connect_steam_account", connect_args("x", key_b), args);
    EXPECT_EQ(args.dump().find(key_b), std::string::npos);
    run.call_keeping("set_steamgriddb_key", Json{{"apiKey", key_a}}, args);
    EXPECT_EQ(args.dump().find(key_a), std::string::npos);
}

TEST(ConnectSteamAccount, TheKeyNeverReachesTheDatabaseOrStandardError) {
    KeyRun run;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_a, key_a)).ok);
    // The failures below each write a diagnostic line, so standard error is not empty when it is
    // checked.
    run.secure->inject_failure(Op::Store, {VaultErrorKind::SystemFailure, "x"});
    run.call("replace_api_key", Json{{"apiKey", key_b}});
    run.call("keep_key_in_memory");
    run.secure->replace_next_lookup(std::string(key_b));
    run.call("connect_steam_account", connect_args(steam_b, key_b));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.empty());
    for (const char* key : {key_a, key_b}) {
        EXPECT_EQ(err.find(key), std::string::npos);
        // The database file and its write-ahead and rollback journals are read as raw bytes; a
        // file that does not exist reads as empty.
        for (const char* suffix : {"", "-wal", "-journal"}) {
            std::ifstream file(run.database.shared.db_path->string() + suffix, std::ios::binary);
            std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            EXPECT_EQ(bytes.find(key), std::string::npos) << suffix;
        }
    }
}

TEST(ReplaceApiKey, ReplacesTheActiveAccountsKey) {
    KeyRun run;
    // Before any account is connected there is nothing to replace.
    EXPECT_EQ(run.call("replace_api_key", Json{{"apiKey", key_b}}).value, not_configured);
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_a, key_a)).ok);
    EXPECT_EQ(run.call("replace_api_key", Json{{"apiKey", "abc"}}).value,
              error_of("invalidApiKey", messages::invalid_api_key));
    auto replaced = run.call("replace_api_key", Json{{"apiKey", key_b}});
    EXPECT_EQ(replaced.value.dump(), status(steam_a, "secureStorage").dump());
    EXPECT_EQ(stored_key(run, steam_a), key_b);
    EXPECT_EQ(run.media->account_media, 1);  // no purge for a new key of the same account
    // Replacing the key of the same account leaves the account generation untouched.
    EXPECT_EQ(scalar(run, "SELECT account_generation FROM steam_request_state"), 1);
}

TEST(ReplaceApiKey, ARefusedKeyKeptInMemoryServesTheActiveAccount) {
    KeyRun run;
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_a, key_a)).ok);
    run.secure->inject_failure(Op::Store, {VaultErrorKind::NoStore, {}, true});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run.call("replace_api_key", Json{{"apiKey", key_b}}).value, store_refused);
    ::testing::internal::GetCapturedStderr();
    // The key this run stored is no longer known to be the one in the secure store.
    EXPECT_FALSE(lock_credentials(*run.credentials)->stored_steam_id.has_value());
    auto kept = run.call("keep_key_in_memory");
    EXPECT_EQ(kept.value.dump(), status(steam_a, "memory").dump());
    EXPECT_EQ(api_key_for(*run.credentials, steam_a).key.view(), key_b);
    EXPECT_EQ(run.media->account_media, 1);
    // The connect gave 1, as in the first test; the refused replacement and the keep together
    // bring it to 3.
    EXPECT_EQ(lock_credentials(*run.credentials)->key_generation, 3u);
}

TEST(ReplaceApiKey, APendingKeyOfAnAccountNoLongerActiveIsDropped) {
    KeyRun run;
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_a, key_a)).ok);
    run.secure->inject_failure(Op::Store, {VaultErrorKind::NoStore, {}, true});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run.call("replace_api_key", Json{{"apiKey", key_b}}).value, store_refused);
    ::testing::internal::GetCapturedStderr();
    // Another account is made active directly in the database, so the pending key now belongs to
    // an account that is no longer active.
    exec(run, "UPDATE account SET active = 0 WHERE active = 1; "
              "INSERT INTO account (source, steam_id, active) VALUES ('steam', '76561197960265730', 1)");
    EXPECT_EQ(run.call("keep_key_in_memory").value, no_key);
    // The second call shows the key was dropped rather than put back.
    EXPECT_EQ(run.call("keep_key_in_memory").value, no_key);
}

TEST(KeepKeyInMemory, AFailureToReachTheStorePutsThePendingKeyBack) {
    KeyRun run;
    ASSERT_TRUE(run.call("connect_steam_account", connect_args(steam_a, key_a)).ok);
    run.secure->inject_failure(Op::Store, {VaultErrorKind::NoStore, {}, true});
    ::testing::internal::CaptureStderr();
    // B's key is refused and left pending at this instant.
    run.call("connect_steam_account", connect_args(steam_b, key_b));
    run.clock->advance(100s);
    exec(run, "CREATE TRIGGER refuse_activation BEFORE UPDATE ON steam_request_state "
              "BEGIN SELECT RAISE(ABORT, 'refusé'); END");
    // The trigger makes the activation fail, so keeping the key answers storage.
    EXPECT_EQ(run.call("keep_key_in_memory").value, storage);
    ::testing::internal::GetCapturedStderr();
    {
        auto guard = lock_credentials(*run.credentials);
        ASSERT_TRUE(guard->pending_key.has_value());
        EXPECT_EQ(guard->pending_key->steam_id, steam_b);
    }
    exec(run, "DROP TRIGGER refuse_activation");
    // Put back with its own creation instant: 200 s more and it is gone.
    run.clock->advance(200s);
    EXPECT_EQ(run.call("keep_key_in_memory").value, no_key);
    // A's stored key survives the whole failed takeover by B.
    EXPECT_EQ(stored_key(run, steam_a), key_a);
}

TEST(GetKeyState, ReadsTheSecureStoreForAKeyOfAnEarlierRun) {
    struct Case {
        std::function<void(MemorySecretStore&)> prepare;
        const char* state;
    };
    // A fresh run has no record of storing a key, so the state comes from one lookup: an entry
    // gives secureStorage, no entry gives missing, and a refused lookup gives storageUnavailable.
    const Case cases[] = {
        {[](MemorySecretStore& s) { s.put_raw(steam_key_entry(steam_a), key_a); }, "secureStorage"},
        {[](MemorySecretStore&) {}, "missing"},
        {[](MemorySecretStore& s) { s.inject_failure(Op::Lookup, {VaultErrorKind::AccessRefused, "x"}); },
         "storageUnavailable"},
    };
    for (const auto& c : cases) {
        KeyRun run;
        // With no active account the answer is steamNotConfigured, made without a lookup, as the
        // count of exactly one below shows.
        EXPECT_EQ(run.call("get_key_state").value, not_configured);
        exec(run, "INSERT INTO account (source, steam_id, active) VALUES ('steam', '76561197960265729', 1)");
        c.prepare(*run.secure);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run.call("get_key_state").value, Json(c.state)) << c.state;
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.secure->calls(Op::Lookup), 1) << c.state;
    }
}

TEST(GetAccountStatus, AnswersTheActiveAccountAndItsLaunchSource) {
    KeyRun run;
    // With no account and no launch source, both fields are null.
    EXPECT_EQ(run.call("get_account_status").value.dump(), (Json{{"launchSource", nullptr}, {"steamId", nullptr}}).dump());
    // A launch source is reported only with an active account, so 'demo' alone still reads as
    // null.
    exec(run, "UPDATE preference SET launch_source = 'demo'");
    EXPECT_EQ(run.call("get_account_status").value.dump(), (Json{{"launchSource", nullptr}, {"steamId", nullptr}}).dump());
    exec(run, "UPDATE preference SET launch_source = NULL; "
              "INSERT INTO account (source, steam_id, active) VALUES ('steam', '76561197960265729', 1)");
    EXPECT_EQ(run.call("get_account_status").value.dump(), (Json{{"launchSource", nullptr}, {"steamId", steam_a}}).dump());
    exec(run, "UPDATE preference SET launch_source = 'demo'");
    // With an active account, a stored 'demo' is answered as "steam".
    EXPECT_EQ(run.call("get_account_status").value.dump(), (Json{{"launchSource", "steam"}, {"steamId", steam_a}}).dump());
    // Check constraints are switched off only to write a value the column would refuse; reading it
    // back is a storage failure with its own diagnostic.
    exec(run, "PRAGMA ignore_check_constraints = 1; UPDATE preference SET launch_source = 'autre'; "
              "PRAGMA ignore_check_constraints = 0");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run.call("get_account_status").value, storage);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "trelm : base locale : source de lancement inconnue\n");
    // Without the preference row the status cannot be read either.
    exec(run, "DELETE FROM preference");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run.call("get_account_status").value, storage);
    ::testing::internal::GetCapturedStderr();
}

TEST(SetLaunchSource, StoresSteamForAnActiveAccountOnly) {
    KeyRun run;
    EXPECT_EQ(run.call("set_launch_source", Json{{"source", "demo"}}).value,
              error_of("demoUnavailable", app::messages::demo_unavailable));
    // Steam as a launch source needs an active account.
    EXPECT_EQ(run.call("set_launch_source", Json{{"source", "steam"}}).value, not_configured);
    EXPECT_EQ(run.call("set_launch_source", Json::object()).value,
              Json("invalid args `source` for command `set_launch_source`: command set_launch_source missing "
                   "required key source"));
    exec(run, "INSERT INTO account (source, steam_id, active) VALUES ('steam', '76561197960265729', 1)");
    auto set = run.call("set_launch_source", Json{{"source", "steam"}});
    EXPECT_TRUE(set.ok);
    EXPECT_EQ(set.value, Json(nullptr));
    // The lock is held to the end of the test, after the last command has run.
    auto lock = run.take();
    auto query = MUST(lock.connection().prepare("SELECT launch_source FROM preference"));
    ASSERT_TRUE(MUST(query.step()));
    EXPECT_EQ(MUST(query.text(0)), "steam");
}

TEST(ConnectSteamAccount, ConcurrentConnectionsLeaveOnlyTheActiveAccountsKey) {
    KeyRun run;
    std::vector<std::thread> threads;
    std::atomic<int> answered_ok{0};
    // Eight threads run at once: even ones connect A with key_a, odd ones connect B with key_b,
    // and each then issues the two read commands.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const char* steam_id = i % 2 ? steam_b : steam_a;
            if (run.call("connect_steam_account", connect_args(steam_id, i % 2 ? key_b : key_a)).ok) ++answered_ok;
            run.call("get_key_state");
            run.call("get_account_status");
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered_ok, 8);
    auto accounts = steam_accounts(run);
    ASSERT_EQ(accounts.size(), 2u);
    std::string active = accounts[0].active ? accounts[0].steam_id : accounts[1].steam_id;
    // Whatever the interleaving, exactly one account is active and only its key remains in the
    // secure store.
    EXPECT_EQ(accounts[0].active + accounts[1].active, 1);
    EXPECT_EQ(run.secure->item_count(), 1u);
    EXPECT_TRUE(run.secure->raw(steam_key_entry(active)).has_value());
    // One generation bump per successful connect gives eight.
    EXPECT_EQ(scalar(run, "SELECT account_generation FROM steam_request_state"), 8);
    // The credentials name the active account as the one whose key is stored.
    EXPECT_EQ(lock_credentials(*run.credentials)->stored_steam_id, std::optional<std::string>(active));
}

}  // namespace
}  // namespace trelm::account
