// The SteamGridDB key: its five commands, the key the artwork worker gets, the remembered answer
// of the secure store, the flags, and a read that a removal overtakes.
#include <gtest/gtest.h>

#include <thread>

#include "account/account.h"
#include "app/app.h"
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
using Op = MemorySecretStore::Operation;
using Kind = ArtworkKey::Kind;
using namespace std::chrono_literals;

Json artwork(const char* state, bool rejected = false, bool denied = false, bool removal_failed = false) {
    return Json{{"keyState", state}, {"rejected", rejected}, {"accessDenied", denied}, {"removalFailed", removal_failed}};
}

const Json refused = error_of("secureStorageUnavailable", messages::artwork_store_refused);
const Json expired = error_of("apiKeyMissing", messages::artwork_no_key);

std::string dump(const testing::Answered& answer) { return answer.value.dump(); }

// The store already holds key_b and the worker has flagged a rejection, so the status shows
// secureStorage with rejected true before the set. Setting key_a wrapped in a leading space and a
// trailing no-break space stores exactly key_a, which shows that both kinds of padding are
// trimmed. The set also clears the flag, bumps key_generation from 0 to 1 and raises
// missing_artwork once.
TEST(SetSteamGridDbKey, StoresTheKeyAndClearsTheFlags) {
    KeyRun run;
    run.secure->put_raw("steamgriddb-api-key", key_b);
    // What the artwork worker records after a 401 to the key in use.
    lock_artwork_key(*run.artwork)->rejected = true;
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("secureStorage", true).dump());
    auto set = run.call("set_steamgriddb_key", Json{{"apiKey", std::string(" ") + key_a + "\u00a0"}});
    ASSERT_TRUE(set.ok) << dump(set);
    EXPECT_EQ(dump(set), artwork("secureStorage").dump());
    EXPECT_EQ(run.secure->raw("steamgriddb-api-key")->view(), key_a);
    EXPECT_EQ(*run.secure->label("steamgriddb-api-key"), "steamgriddb-api-key.trelm");
    EXPECT_EQ(run.media->missing_artwork, 1);
    EXPECT_EQ(run.artwork->key_generation.load(), 1u);
    // The count is taken after the set, so an unchanged count below shows that the worker gets the
    // key just written without reading the store again.
    int reads = run.secure->calls(Op::Lookup);
    ArtworkKey key = current_artwork_key(*run.artwork);
    EXPECT_EQ(key.kind, Kind::Key);
    EXPECT_EQ(key.key.view(), key_a);
    EXPECT_EQ(run.secure->calls(Op::Lookup), reads);
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("secureStorage").dump());
}

// Each case runs in a fresh KeyRun and must leave key_generation at 0 with no Store call. A key
// that is one character short, one too long, or the right length ending in 'g' gets
// invalidArtworkKey. A missing or null apiKey is stopped earlier, by argument parsing.
TEST(SetSteamGridDbKey, BadKeysAreRefusedAndChangeNothing) {
    const std::string k = key_a;
    const Json invalid = error_of("invalidArtworkKey", messages::invalid_artwork_key);
    struct Case {
        Json args;
        Json refusal;
    };
    const Case cases[] = {
        {Json{{"apiKey", k.substr(1)}}, invalid},
        {Json{{"apiKey", k + "0"}}, invalid},
        {Json{{"apiKey", k.substr(1) + "g"}}, invalid},
        {Json::object(), Json("invalid args `apiKey` for command `set_steamgriddb_key`: command "
                              "set_steamgriddb_key missing required key apiKey")},
        {Json{{"apiKey", nullptr}},
         Json("invalid args `apiKey` for command `set_steamgriddb_key`: invalid type: null, expected a string")},
    };
    for (const auto& c : cases) {
        KeyRun run;
        auto answer = run.call("set_steamgriddb_key", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(dump(answer), c.refusal.dump());
        EXPECT_EQ(run.artwork->key_generation.load(), 0u);
        EXPECT_EQ(run.secure->calls(Op::Store), 0);
    }
}

// Once key_a is in use, a refused store of key_b leaves key_b pending and key_a still serving.
// Keeping key_b in memory 299 s later still succeeds: the worker switches to key_b and
// missing_artwork goes from 1 to 2.
TEST(SetSteamGridDbKey, ARefusedKeyWaitsAndTheKeyInUseKeepsServing) {
    KeyRun run;
    ASSERT_TRUE(run.call("set_steamgriddb_key", Json{{"apiKey", key_a}}).ok);
    // Only Store fails here. The key_a already stored stays readable.
    run.secure->inject_failure(Op::Store, {VaultErrorKind::NoStore, {}, true});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run.call("set_steamgriddb_key", Json{{"apiKey", key_b}}).value, refused);
    ::testing::internal::GetCapturedStderr();
    // The pending key is never given to the worker.
    EXPECT_EQ(current_artwork_key(*run.artwork).key.view(), key_a);
    EXPECT_EQ(run.media->missing_artwork, 1);
    run.clock->advance(299s);
    EXPECT_EQ(dump(run.call("keep_steamgriddb_key_in_memory")), artwork("memory").dump());
    EXPECT_EQ(current_artwork_key(*run.artwork).key.view(), key_b);
    EXPECT_EQ(run.media->missing_artwork, 2);
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("memory").dump());
}

// Both rounds end the same way: a pending key reaches 300 s or is cancelled, and
// keep_steamgriddb_key_in_memory then answers apiKeyMissing. missing_artwork stays 0, since no key
// ever reached the worker. With the 299 s case above, this puts the cutoff between 299 and 300
// seconds.
TEST(SetSteamGridDbKey, APendingKeyExpiresOrIsCancelled) {
    for (bool cancel : {false, true}) {
        KeyRun run;
        run.secure->inject_failure(Op::Store, {VaultErrorKind::NoStore, {}, true});
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run.call("set_steamgriddb_key", Json{{"apiKey", key_a}}).value, refused);
        ::testing::internal::GetCapturedStderr();
        if (cancel) {
            // The cancel answers with null, not with a status object.
            EXPECT_EQ(run.call("cancel_pending_steamgriddb_key").value, Json(nullptr));
        } else {
            run.clock->advance(300s);
        }
        EXPECT_EQ(run.call("keep_steamgriddb_key_in_memory").value, expired);
        EXPECT_EQ(run.media->missing_artwork, 0);
    }
}

// In each case, the first status call does the only Lookup of the run. A second status call and a
// worker read both reuse that answer. This holds even when the entry is absent or holds text that
// is not a valid key, which both give missing and NoKey.
TEST(ArtworkReaders, TheSecureStoreIsReadOncePerRun) {
    struct Case {
        std::function<void(MemorySecretStore&)> prepare;
        const char* state;
        Kind worker;
    };
    const Case cases[] = {
        {[](MemorySecretStore& s) { s.put_raw("steamgriddb-api-key", key_a); }, "secureStorage", Kind::Key},
        {[](MemorySecretStore&) {}, "missing", Kind::NoKey},
        {[](MemorySecretStore& s) { s.put_raw("steamgriddb-api-key", "pas une clé"); }, "missing", Kind::NoKey},
    };
    for (const auto& c : cases) {
        KeyRun run;
        c.prepare(*run.secure);
        EXPECT_EQ(dump(run.call("get_artwork_status")), artwork(c.state).dump());
        EXPECT_EQ(run.secure->calls(Op::Lookup), 1);
        EXPECT_EQ(dump(run.call("get_artwork_status")), artwork(c.state).dump());
        EXPECT_EQ(current_artwork_key(*run.artwork).kind, c.worker);
        EXPECT_EQ(run.secure->calls(Op::Lookup), 1) << c.state;
    }
}

// Lookup is set to fail twice. The status call and the first worker read each fail, and each
// writes one line to stderr. Neither result is remembered, so the next worker read tries again and
// gets key_a, for three Lookups in total.
TEST(ArtworkReaders, AFailedReadIsNotRemembered) {
    KeyRun run;
    run.secure->put_raw("steamgriddb-api-key", key_a);
    run.secure->inject_failure(Op::Lookup, {VaultErrorKind::AccessRefused, "verrouillé"}, 2);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("storageUnavailable").dump());
    EXPECT_EQ(current_artwork_key(*run.artwork).kind, Kind::KeyUnavailable);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "trelm : coffre : lecture : accès au coffre refusé (verrouillé)\n"
                   "trelm : coffre : lecture : accès au coffre refusé (verrouillé)\n");
    ArtworkKey key = current_artwork_key(*run.artwork);
    EXPECT_EQ(key.kind, Kind::Key);
    EXPECT_EQ(key.key.view(), key_a);
    EXPECT_EQ(run.secure->calls(Op::Lookup), 3);
}

// Removal succeeds even with access_denied set. The answer, the store and the worker all show no
// key. A second removal of an entry that no longer exists still answers missing.
TEST(RemoveSteamGridDbKey, RemovesTheEntry) {
    KeyRun run;
    ASSERT_TRUE(run.call("set_steamgriddb_key", Json{{"apiKey", key_a}}).ok);
    lock_artwork_key(*run.artwork)->access_denied = true;
    EXPECT_EQ(dump(run.call("remove_steamgriddb_key")), artwork("missing").dump());
    EXPECT_EQ(run.secure->item_count(), 0u);
    EXPECT_EQ(current_artwork_key(*run.artwork).kind, Kind::NoKey);
    // Removing what is not there is a removal all the same.
    EXPECT_EQ(dump(run.call("remove_steamgriddb_key")), artwork("missing").dump());
}

// When Delete fails, the entry stays in the store. Even so, the status reports missing with
// removalFailed set, and the worker gets NoKey without any new Lookup. The failed removal is
// remembered, and it blocks reads of the old entry until a successful set replaces it.
TEST(RemoveSteamGridDbKey, AFailedRemovalKeepsTheKeyOutOfUseUntilANewKeyIsSet) {
    KeyRun run;
    ASSERT_TRUE(run.call("set_steamgriddb_key", Json{{"apiKey", key_a}}).ok);
    run.secure->inject_failure(Op::Delete, {VaultErrorKind::SystemFailure, "x"});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run.call("remove_steamgriddb_key").value,
              error_of("secureStorageUnavailable", messages::artwork_removal_failed));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(run.secure->raw("steamgriddb-api-key").has_value());
    int reads = run.secure->calls(Op::Lookup);
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("missing", false, false, true).dump());
    EXPECT_EQ(current_artwork_key(*run.artwork).kind, Kind::NoKey);
    EXPECT_EQ(run.secure->calls(Op::Lookup), reads);
    ASSERT_TRUE(run.call("set_steamgriddb_key", Json{{"apiKey", key_b}}).ok);
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("secureStorage").dump());
    EXPECT_EQ(current_artwork_key(*run.artwork).key.view(), key_b);
}

// The lookup hook runs a full removal while the read is in progress. The status must not report
// the key it just read, and it answers missing.
TEST(ArtworkReaders, AKeyReadWhileItIsRemovedIsDiscarded) {
    KeyRun run;
    run.secure->put_raw("steamgriddb-api-key", key_a);
    bool removed = false;
    run.secure->on_lookup([&](std::string_view) {
        if (removed) return;
        removed = true;
        // The reader holds `vault_lock` only: a removal runs to its end in between.
        EXPECT_EQ(dump(run.call("remove_steamgriddb_key")), artwork("missing").dump());
    });
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("missing").dump());
    EXPECT_TRUE(removed);
    // The same race is run again, this time through the worker's read. key_b is put back, and the
    // remembered answer is reset so that the worker does not reuse the earlier missing result.
    run.secure->put_raw("steamgriddb-api-key", key_b);
    removed = false;
    run.secure->on_lookup([&](std::string_view) {
        if (removed) return;
        removed = true;
        EXPECT_TRUE(run.call("remove_steamgriddb_key").ok);
    });
    lock_artwork_key(*run.artwork)->stored_key = StoredArtworkKey{};
    EXPECT_EQ(current_artwork_key(*run.artwork).kind, Kind::NoKey);
}

// Each Lookup bumps key_generation, so every read sees that the generation moved under it. After
// three attempts the reader stops with KeyUnavailable, and the status then reports
// storageUnavailable.
TEST(ArtworkReaders, GiveUpAfterThreeMovedGenerations) {
    KeyRun run;
    run.secure->put_raw("steamgriddb-api-key", key_a);
    // Every read is overtaken by a change that leaves the entry unread.
    run.secure->on_lookup([&](std::string_view) {
        run.artwork->key_generation.fetch_add(1);
    });
    EXPECT_EQ(current_artwork_key(*run.artwork).kind, Kind::KeyUnavailable);
    EXPECT_EQ(run.secure->calls(Op::Lookup), 3);
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("storageUnavailable").dump());
}

// Odd-numbered threads read the worker key, and they count any key that is neither key_a nor
// key_b. Even-numbered threads keep calling get_artwork_status. Meanwhile the main thread sets and
// removes the key 100 times, starting with key_b in round 0, then key_a, and so on.
TEST(ArtworkReaders, ReadersAndWritersOnManyThreadsNeverSeeAKeyAfterItsRemoval) {
    KeyRun run;
    run.secure->put_raw("steamgriddb-api-key", key_a);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            while (!stop) {
                if (i % 2) {
                    ArtworkKey key = current_artwork_key(*run.artwork);
                    if (key.kind == Kind::Key && key.key.view() != key_a && key.key.view() != key_b) ++wrong;
                } else {
                    run.call("get_artwork_status");
                }
            }
        });
    }
    for (int round = 0; round < 100; ++round) {
        run.call("set_steamgriddb_key", Json{{"apiKey", round % 2 ? key_a : key_b}});
        run.call("remove_steamgriddb_key");
        // Every reader that starts now must find no key.
        EXPECT_EQ(current_artwork_key(*run.artwork).kind, Kind::NoKey);
    }
    // The readers are stopped and joined before the final checks. After that, the store must hold
    // no entries and the status must answer missing.
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(run.secure->item_count(), 0u);
    EXPECT_EQ(dump(run.call("get_artwork_status")), artwork("missing").dump());
}

// The hook is run once with a memory vault and once with an unavailable one. Each time, both
// holders must point to the same vault and use a 300-second pending timeout. Both must also start
// at generation 0, and the credentials must hold no session key, no stored Steam ID and no pending
// key.
TEST(SetupHook, BothKeyHoldersShareTheOneVault) {
    for (const char* kind : {"memory", "unavailable"}) {
        app::States states;
        app::PlatformServices services;
        services.vault = kind;
        app::setup_app(states, services);
        auto credentials = states.get<Credentials>();
        auto artwork_holder = states.get<ArtworkCredentials>();
        ASSERT_TRUE(credentials && artwork_holder) << kind;
        EXPECT_EQ(credentials->vault, artwork_holder->vault) << kind;
        EXPECT_EQ(credentials->pending_timeout, std::chrono::seconds(300));
        EXPECT_EQ(artwork_holder->pending_timeout, std::chrono::seconds(300));
        EXPECT_EQ(artwork_holder->key_generation.load(), 0u);
        auto guard = lock_credentials(*credentials);
        EXPECT_FALSE(guard->session_key || guard->stored_steam_id || guard->pending_key);
        EXPECT_EQ(guard->key_generation, 0u);
    }
}

}  // namespace
}  // namespace trelm::account
