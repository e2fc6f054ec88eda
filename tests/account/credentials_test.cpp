// The Web API key holder: the pending key's 300 s on an injected clock, its expiry threads, and
// which key `api_key_for` gives for which account, with how many reads.
#include <gtest/gtest.h>

#include "account/account.h"
#include "key_fixture.h"

namespace trelm::account {
namespace {

using platform::MemorySecretStore;
using platform::VaultErrorKind;
using Op = MemorySecretStore::Operation;
using Outcome = SecretRead::Outcome;
using testing::FakeKeyClock;
using testing::key_a;
using testing::key_b;
using testing::steam_a;
using testing::steam_b;
using namespace std::chrono_literals;

// Holds a pending key through the same lock and call the code under test uses, while keeping the
// secure store and the clock reachable so tests can count lookups, record pauses and move time.
struct HolderRig {
    std::shared_ptr<MemorySecretStore> secure = std::make_shared<MemorySecretStore>();
    std::shared_ptr<FakeKeyClock> clock = std::make_shared<FakeKeyClock>();
    Credentials credentials{std::make_shared<KeyVault>(secure), clock};

    void hold(const char* steam_id, const char* key) {
        CredentialGuard guard = lock_credentials(credentials);
        store_pending_key(credentials, guard, steam_id, Secret(key), false);
    }
    // The state as it is, without the expiry that lock_credentials makes.
    bool pending_present() {
        // Tests that check what the expiry threads did must read through this, since any
        // lock_credentials call would clear an expired key by itself.
        std::lock_guard lock(credentials.credential_state->mutex);
        return credentials.credential_state->state.pending_key.has_value();
    }
};

TEST(PendingExpiry, AgeOfAtLeastTheTimeoutHasExpired) {
    const KeyInstant t0 = KeyInstant(1000s);
    struct Case {
        KeyInstant now;
        bool expired;
        const char* why;
    };
    const Case cases[] = {
        {t0, false, "just made"},
        {t0 + 299s + 999ms, false, "a moment before"},
        {t0 + 300s, true, "exactly 300 s"},
        {t0 + 1h, true, "long after"},
        {t0 - 10s, false, "clock before creation counts as zero"},
    };
    // Age counts as expired once it reaches the timeout. At t0 + 299.999 s it is still below 300
    // s, and at exactly t0 + 300 s it is equal and counts. A now before t0 is taken as age zero,
    // not as a negative or wrapped age.
    for (const auto& c : cases) EXPECT_EQ(pending_expired(t0, c.now, 300s), c.expired) << c.why;
}

TEST(PendingExpiry, EveryLockClearsAnExpiredKeyEvenBeforeItsThread) {
    HolderRig rig;
    rig.hold(steam_a, key_a);
    rig.clock->advance(299s);
    // At 299 s the key is one second short of the timeout, so the lock keeps it.
    EXPECT_TRUE(lock_credentials(rig.credentials)->pending_key.has_value());
    // Moving the clock wakes the thread too; the lock below may come first either way.
    rig.clock->advance(1s);
    // At 300 s the lock itself drops the key, whether or not the woken thread has run yet.
    EXPECT_FALSE(lock_credentials(rig.credentials)->pending_key.has_value());
}

TEST(PendingExpiry, TheFirstThreadLeavesAYoungerKeyToItsOwnThread) {
    HolderRig rig;
    rig.hold(steam_a, key_a);
    rig.clock->advance(200s);
    rig.hold(steam_b, key_b);
    rig.clock->advance(100s);  // t + 300 s: the first thread wakes
    // Waiting for the first finished check keeps the assertion from racing the thread. At t + 300
    // s the key held at t + 200 s is only 100 s old, so the thread must leave it.
    rig.clock->wait_checks(1);
    ASSERT_TRUE(rig.pending_present());
    // Only one key is pending: steam_b's key replaced steam_a's.
    EXPECT_EQ(lock_credentials(rig.credentials)->pending_key->steam_id, steam_b);
    rig.clock->advance(200s);  // t + 500 s: the second thread wakes
    // At t + 500 s the second key has reached 300 s. Two checks in all mean its thread has run,
    // and reading without the lock shows that the thread did the clearing.
    rig.clock->wait_checks(2);
    EXPECT_FALSE(rig.pending_present());
}

TEST(ApiKeyFor, TheSessionKeyServesOnlyItsAccountWithoutARead) {
    HolderRig rig;
    rig.secure->put_raw(steam_key_entry(steam_b), key_b);
    lock_credentials(rig.credentials)->session_key = SessionKey{steam_a, Secret(key_a)};
    // The session key answers for its own account from memory, with no store lookup.
    SecretRead mine = api_key_for(rig.credentials, steam_a);
    EXPECT_EQ(mine.outcome, Outcome::KeyFound);
    EXPECT_EQ(mine.key.view(), key_a);
    EXPECT_EQ(rig.secure->calls(Op::Lookup), 0);
    // Another account still goes to the store, costing exactly one lookup.
    SecretRead other = api_key_for(rig.credentials, steam_b);
    EXPECT_EQ(other.key.view(), key_b);
    EXPECT_EQ(rig.secure->calls(Op::Lookup), 1);
}

TEST(ApiKeyFor, AbsentIsReadThreeTimesOnlyForTheAccountThisRunStored) {
    struct Case {
        std::optional<std::string> stored_steam_id;
        int reads;
        const char* why;
    };
    const Case cases[] = {
        {steam_a, 3, "just stored by this run"},
        {std::nullopt, 1, "stored in an earlier run"},
        {steam_b, 1, "this run stored another account"},
    };
    // Absence is retried only for the account this run recorded: three lookups with two 100 ms
    // pauses between them (reads - 1 entries). Every other case gets one lookup and no pauses.
    for (const auto& c : cases) {
        HolderRig rig;
        lock_credentials(rig.credentials)->stored_steam_id = c.stored_steam_id;
        EXPECT_EQ(api_key_for(rig.credentials, steam_a).outcome, Outcome::KeyAbsent) << c.why;
        EXPECT_EQ(rig.secure->calls(Op::Lookup), c.reads) << c.why;
        EXPECT_EQ(rig.clock->pauses(), std::vector<KeyDuration>(c.reads - 1, 100ms)) << c.why;
    }
}

TEST(ApiKeyFor, AStoreFailureIsAnsweredAtOnce) {
    HolderRig rig;
    lock_credentials(rig.credentials)->stored_steam_id = steam_a;
    rig.secure->inject_failure(Op::Lookup, {VaultErrorKind::SystemFailure, "x"}, -1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(api_key_for(rig.credentials, steam_a).outcome, Outcome::StoreFailed);
    ::testing::internal::GetCapturedStderr();
    // A store failure stops at the first lookup, even for the account whose absence would have
    // been read three times.
    EXPECT_EQ(rig.secure->calls(Op::Lookup), 1);
}

TEST(ApiKeyFor, APendingKeyIsNeverGiven) {
    HolderRig rig;
    rig.hold(steam_a, key_a);
    // A key held only as pending is answered as absent, though it is for the requested account.
    EXPECT_EQ(api_key_for(rig.credentials, steam_a).outcome, Outcome::KeyAbsent);
}

TEST(ApiKeyFor, AKeyFoundOnTheSecondReadIsGiven) {
    HolderRig rig;
    lock_credentials(rig.credentials)->stored_steam_id = steam_a;
    rig.secure->put_raw(steam_key_entry(steam_a), key_a);
    // The first lookup comes back empty. The stored key is then found on the retry, two lookups in
    // all, so no third read is made.
    rig.secure->replace_next_lookup(std::nullopt);
    SecretRead read = api_key_for(rig.credentials, steam_a);
    EXPECT_EQ(read.outcome, Outcome::KeyFound);
    EXPECT_EQ(read.key.view(), key_a);
    EXPECT_EQ(rig.secure->calls(Op::Lookup), 2);
}

}  // namespace
}  // namespace trelm::account
