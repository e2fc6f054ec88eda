/*
 * Tests is_icon_wanted, which decides whether an achievement icon request still belongs to the
 * current icon scope, along with change_icon_scope, answer_stale_icon and the media purges that
 * key commands run. FakeReads stands in for the store reads and records each call, so a case
 * checks both the verdict and the reads made, in order. Relevance wires FakeReads and an open
 * store holding one active account into a MediaTable. The order shown: a cover is wanted; scope,
 * game, token and account checks come before any read; then the game's stamp, current recent sets
 * from the newest claim, a remembered set under the same stamp, and finally a loaded row, after
 * which the scope is checked again. StoreHold keeps the store busy from another thread to show
 * that a stale icon request does not wait for it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "account/key_fixture.h"
#include "media_fixture.h"

namespace {

using namespace trelm;
using namespace trelm::media;
namespace tt = trelm::testing;
using tt::MediaTable;
namespace fs = std::filesystem;

const std::string name_a = "0123456789abcdef0123456789abcdef01234567";
const std::string name_b = "fedcba9876543210fedcba9876543210fedcba98";
// steam_a matches the active account row that Relevance inserts; steam_b does not.
const char* steam_a = "76561197960265729";
const char* steam_b = "76561197960265730";

// Builds the address form that icon sets list. The optional is dereferenced, so these inputs must
// produce an address.
std::string icon_address(std::uint32_t app, const std::string& name) {
    return *achievement_icon_url(app, name + ".png");
}

// The achievement reads as the test sets them, with every call noted.
class FakeReads final : public AchievementIconReads {
public:
    // Returns the preset stamp; the default is a successful empty optional, meaning no stamp.
    AchievementReadResult<std::optional<IconStamp>> read_icon_stamp(store::Connection&, std::string_view,
                                                                    std::uint32_t) override {
        calls.push_back("stamp");
        return stamp;
    }
    AchievementReadResult<bool> read_achievement_stamp(store::Connection&, const store::IconSetEntry& entry) override {
        // Keyed by the entry's first stamp element, the claim that Relevance::recent sets.
        calls.push_back("recent " + std::to_string(entry.key.stamp.at(0)));
        auto found = recent_current.find(entry.key.stamp.at(0));
        // A claim with no entry acts as a failed read.
        if (found == recent_current.end()) return fail(AchievementReadFailure{});
        return found->second;
    }
    AchievementReadResult<CachedIconSet> load_icon_set(store::Connection& connection, std::string_view,
                                                       std::uint32_t) override {
        calls.push_back("load");
        // The hook runs with the connection before the set is returned, letting a test act in the
        // middle of a load.
        if (during_load) during_load(connection);
        return loaded;
    }

    AchievementReadResult<std::optional<IconStamp>> stamp = std::optional<IconStamp>{};
    std::map<std::int64_t, bool> recent_current;  // by request claim; absent: a failed read
    AchievementReadResult<CachedIconSet> loaded = CachedIconSet{};
    // Optional action run inside load_icon_set.
    std::function<void(store::Connection&)> during_load;
    std::vector<std::string> calls;
};

// A MediaTable wired to a freshly opened store and to FakeReads, with steam_a's account marked
// active.
struct Relevance {
    tt::OpenStore database;
    MediaTable table;
    std::shared_ptr<FakeReads> reads = std::make_shared<FakeReads>();

    Relevance() {
        table.shared->store = database.shared;
        table.shared->achievement_reads = reads;
        auto lock = database.take();
        tt::exec(lock.connection(), "INSERT INTO account (source, steam_id, active) VALUES ('steam', '76561197960265729', 1)");
    }
    // The token is passed both as the change token and inside the scope, and the change must be
    // accepted.
    void scope(std::uint32_t app, std::uint64_t token, const char* account = steam_a) {
        ASSERT_TRUE(change_icon_scope(*table.shared, token, IconScope{account, token, app}));
    }
    // The first field is the scope token the job was admitted under, or none.
    MediaJob job(std::uint32_t app, const std::string& name, std::optional<std::uint64_t> stamp) {
        return {stamp, {app, MediaKind::achievement_icon(name, true)}, 1};
    }
    // Appends a recent set for account 1 and the app under the given claim, holding the list's own
    // mutex.
    void recent(std::uint32_t app, std::int64_t claim, std::set<std::string> icons) {
        std::lock_guard lock(database.shared.recent_icon_sets->mutex);
        database.shared.recent_icon_sets->list.entries.push_back({{1, app, {claim, 1}}, std::move(icons)});
    }
};

// A stamp for app 570 that the remembered-set cases match against; only icon_revision is varied
// from it.
const IconStamp stamp_570{1, 570, 1, 9, 3};

TEST(IconRelevance, DecisionOrder) {
    struct Case {
        const char* why;
        std::function<void(Relevance&)> arrange;
        std::function<MediaJob(Relevance&)> job;
        bool wanted;
        std::vector<std::string> calls;
    };
    // Icon name_a of app 570, admitted under token 5.
    auto icon_a = [](Relevance& r) { return r.job(570, name_a, 5); };
    // The first six cases end before any read: no scope, another app, an older token, no token, or
    // a scope for an account that is not the active one.
    const std::vector<Case> cases = {
        {"covers are always wanted", {}, [](Relevance&) { return MediaJob{{}, {570, MediaKind::Cover}, 1}; }, true, {}},
        {"no scope", {}, icon_a, false, {}},
        {"another game than the scope's", [](Relevance& r) { r.scope(570, 5); },
         [](Relevance& r) { return r.job(440, name_a, 5); }, false, {}},
        {"admitted under an older token", [](Relevance& r) { r.scope(570, 5); },
         [](Relevance& r) { return r.job(570, name_a, 4); }, false, {}},
        {"admitted without a scope", [](Relevance& r) { r.scope(570, 5); },
         [](Relevance& r) { return r.job(570, name_a, std::nullopt); }, false, {}},
        {"the active account changed", [](Relevance& r) { r.scope(570, 5, steam_b); }, icon_a, false, {}},
        {"the game's stamp cannot be read",
         [](Relevance& r) {
             // Scope token 5 on app 570 matches the job, but the stamp read fails, which ends the
             // check as unwanted with no further reads.
             r.scope(570, 5);
             r.reads->stamp = fail(AchievementReadFailure{});
         },
         icon_a, false, {"stamp"}},
        {"the newest current recent set decides, and lacks it",
         [](Relevance& r) {
             // Claims 1, 3 and 4 belong to app 570 and claim 2 to app 440; only sets of the job's
             // app are read, newest claim first.
             r.scope(570, 5);
             r.recent(570, 1, {icon_address(570, name_a)});
             r.recent(440, 2, {});
             r.recent(570, 3, {icon_address(570, name_b)});
             r.recent(570, 4, {icon_address(570, name_a)});
             // Claim 4 is not current and is skipped. Claim 3 is current and lacks name_a, so the
             // answer is no and claim 1 is never read.
             r.reads->recent_current = {{1, true}, {3, true}, {4, false}};
         },
         icon_a, false, {"stamp", "recent 4", "recent 3"}},
        {"an older current recent set has it",
         [](Relevance& r) {
             r.scope(570, 5);
             r.recent(570, 1, {icon_address(570, name_a)});
             r.recent(570, 3, {icon_address(570, name_b)});
             // Claim 3 is not current, so the older current claim 1, which lists name_a, makes the
             // icon wanted.
             r.reads->recent_current = {{1, true}, {3, false}};
         },
         icon_a, true, {"stamp", "recent 3", "recent 1"}},
        {"a recent read fails",
         [](Relevance& r) {
             r.scope(570, 5);
             // recent_current has no entry for claim 1, so its read fails, which ends the check as
             // unwanted without a load.
             r.recent(570, 1, {icon_address(570, name_a)});
         },
         icon_a, false, {"stamp", "recent 1"}},
        {"a cached set with the same stamp decides",
         [](Relevance& r) {
             r.scope(570, 5);
             r.reads->stamp = std::optional<IconStamp>(stamp_570);
             // A remembered set under a stamp equal to the game's stamp answers from memory, so no
             // load is made.
             r.reads->remember_icon_set(*r.database.shared.cached_icon_sets, stamp_570, {icon_address(570, name_a)});
         },
         icon_a, true, {"stamp"}},
        {"a cached set of another revision is passed over",
         [](Relevance& r) {
             r.scope(570, 5);
             IconStamp older = stamp_570;
             // Only the icon revision differs, which is enough for the remembered set to be
             // ignored. The default loaded set is empty, so the answer is no.
             older.icon_revision = 2;
             r.reads->stamp = std::optional<IconStamp>(stamp_570);
             r.reads->remember_icon_set(*r.database.shared.cached_icon_sets, older, {icon_address(570, name_a)});
         },
         icon_a, false, {"stamp", "load"}},
        {"the cached row has it",
         [](Relevance& r) {
             r.scope(570, 5);
             // Nothing is remembered, so the row is loaded and its list decides.
             r.reads->loaded = CachedIconSet{stamp_570, {icon_address(570, name_a)}};
         },
         icon_a, true, {"stamp", "load"}},
        {"the cached row cannot be loaded",
         [](Relevance& r) {
             r.scope(570, 5);
             // A failed load ends as unwanted.
             r.reads->loaded = fail(AchievementReadFailure{});
         },
         icon_a, false, {"stamp", "load"}},
        {"the scope moved meanwhile",
         [](Relevance& r) {
             r.scope(570, 5);
             r.reads->loaded = CachedIconSet{std::nullopt, {icon_address(570, name_a)}};
             // The scope moves to token 6 during the load while the job holds token 5, so the
             // loaded set is not used even though it lists name_a.
             r.reads->during_load = [&r](store::Connection&) {
                 change_icon_scope(*r.table.shared, 6, IconScope{steam_a, 6, 570});
             };
         },
         icon_a, false, {"stamp", "load"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh Relevance per case keeps calls, remembered sets and the scope from leaking
        // between cases.
        Relevance relevance;
        if (c.arrange) c.arrange(relevance);
        EXPECT_EQ(is_icon_wanted(*relevance.table.shared, c.job(relevance)), c.wanted);
        EXPECT_EQ(relevance.reads->calls, c.calls);
    }
}

TEST(IconRelevance, LoadedSetIsRememberedOnlyWithItsStamp) {
    Relevance relevance;
    relevance.scope(570, 5);
    // Loaded with no stamp, so nothing can be remembered under one and the next check loads again.
    relevance.reads->loaded = CachedIconSet{std::nullopt, {icon_address(570, name_a)}};
    EXPECT_TRUE(is_icon_wanted(*relevance.table.shared, relevance.job(570, name_a, 5)));
    EXPECT_TRUE(relevance.database.shared.cached_icon_sets->list.entries.empty());
    relevance.reads->loaded = CachedIconSet{stamp_570, {icon_address(570, name_a)}};
    relevance.reads->stamp = std::optional<IconStamp>(stamp_570);
    // Nothing is remembered yet, so this check loads and keeps the set under stamp_570.
    EXPECT_TRUE(is_icon_wanted(*relevance.table.shared, relevance.job(570, name_a, 5)));
    // The remembered set answers after only the stamp read, and it lacks name_b; the expected
    // calls trace all three checks.
    EXPECT_FALSE(is_icon_wanted(*relevance.table.shared, relevance.job(570, name_b, 5)));
    EXPECT_EQ(relevance.reads->calls, (std::vector<std::string>{"stamp", "load", "stamp", "load", "stamp"}));
}

// Holds the store from another thread until released, or for 1 s at most: a delivering call that
// waited for the store would come back only after the hold had ended.
class StoreHold {
public:
    using Take = std::function<std::function<void()>()>;  // takes the hold, answers its release

    // The constructor returns only once the thread holds the store. The thread then waits for
    // release() or one second, marks itself free and runs the release.
    explicit StoreHold(Take take)
        : thread_([this, take = std::move(take)] {
              auto release = take();
              std::unique_lock lock(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait_for(lock, std::chrono::seconds(1), [&] { return asked_; });
              held_ = false;  // marked free before it is
              lock.unlock();
              release();
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    // A second release finds the thread already joined and only sets the flag again.
    ~StoreHold() { release(); }

    // Whether the hold is still in place, read under the mutex.
    bool held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    // Asks the thread to end the hold and joins it, so on return the store has been released.
    void release() {
        {
            std::lock_guard lock(mutex_);
            asked_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool asked_ = false;
    std::thread thread_;
};

// Holds the store in two ways: this process's own lock, and a write transaction on a second
// connection.
TEST(IconRelevance, StaleIconRequestNeverWaitsForTheStore) {
    struct Case {
        const char* holder;
        std::function<std::function<void()>(Relevance&)> take;
    };
    const std::vector<Case> cases = {
        {"this process's connection, as a restore holds it",
         [](Relevance& r) -> std::function<void()> {
             auto lock = std::make_shared<store::StoreLock>(r.database.take());
             return [lock]() mutable { lock.reset(); };
         }},
        {"another connection's write transaction",
         [](Relevance& r) -> std::function<void()> {
             auto path = r.database.shared.db_path->string();
             // A second connection opened on the same database file.
             auto other = std::make_shared<store::Connection>(MUST(store::Connection::open(path)));
             // BEGIN IMMEDIATE takes the write lock at once, so any other writer waits until the
             // rollback.
             MUST(other->execute_batch("BEGIN IMMEDIATE"));
             return [other] { MUST(other->execute_batch("ROLLBACK")); };
         }},
    };
    const std::string icon = "/570/ach-" + name_a + "-png";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        Relevance r;
        r.scope(570, 5);
        // Read at every test (no stamp to remember it under), in a write transaction.
        r.reads->loaded = CachedIconSet{std::nullopt, {icon_address(570, name_a)}};
        // The load begins and rolls back an immediate transaction, so each load needs the write
        // lock that the hold keeps.
        r.reads->during_load = [](store::Connection& connection) {
            MUST(connection.execute_batch("BEGIN IMMEDIATE"));
            MUST(connection.execute_batch("ROLLBACK"));
        };
        r.table.get(icon);
        // The first request is completed with the picture "old icon", which the next request can
        // be answered with.
        complete_media_job(*r.table.shared, r.table.take_jobs().at(0), tt::picture("old icon"), true, true);
        ASSERT_EQ(r.table.answers->size(), 1u);

        // Held from here until release(), or for one second.
        StoreHold hold([&] { return c.take(r); });
        // The repeated request must return at once: the hold is still in place, no second answer
        // exists yet, and one icon check is queued instead.
        r.table.get(icon);
        EXPECT_TRUE(hold.held());  // the call came back while the store was still held
        EXPECT_EQ(r.table.answers->size(), 1u);
        ASSERT_EQ(r.table.icon_checks.first.queued(), 1u);
        // The check runs on its own thread, since it may wait for the store until the hold is
        // released.
        std::thread checker([&] {
            answer_stale_icon(*r.table.shared, std::move(*r.table.icon_checks.second.receive()));
        });
        hold.release();
        checker.join();
        // After the release, the check answers with the old picture, marked stale.
        ASSERT_EQ(r.table.answers->size(), 2u);
        EXPECT_EQ(r.table.answers->at(1).headers, tt::picture_headers("image/png", "stale"));
        EXPECT_EQ(r.table.answers->at(1).body, "old icon");
    }
}

// Without a database path the scope still changes, but no icon is wanted and exactly one fixed
// line is written to stderr.
TEST(IconRelevance, WithoutADatabaseNothingIsWanted) {
    MediaTable table;
    table.shared->store.db_path.reset();
    ASSERT_TRUE(change_icon_scope(*table.shared, 5, IconScope{steam_a, 5, 570}));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(is_icon_wanted(*table.shared, {5, {570, MediaKind::achievement_icon(name_a, true)}, 1}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "trelm : base locale : dossier de données introuvable\n");
}

// Token rules: 0 is refused. 5 is accepted, refused when it repeats the same scope, and accepted
// again when it clears the scope. 4 is refused for both a clear and a set, and 6 is accepted.
TEST(IconScope, TokensAndTheDrainedTable) {
    MediaTable table;
    auto scope = [](std::uint32_t app) { return IconScope{steam_a, 0, app}; };
    EXPECT_FALSE(change_icon_scope(*table.shared, 0, scope(570)));
    EXPECT_TRUE(change_icon_scope(*table.shared, 5, scope(570)));
    EXPECT_FALSE(change_icon_scope(*table.shared, 5, scope(570)));
    EXPECT_EQ(table.shared->state.icon_scope, (IconScope{steam_a, 5, 570}));
    EXPECT_TRUE(change_icon_scope(*table.shared, 5, std::nullopt));
    EXPECT_FALSE(table.shared->state.icon_scope);
    EXPECT_FALSE(change_icon_scope(*table.shared, 4, std::nullopt));
    EXPECT_FALSE(change_icon_scope(*table.shared, 4, scope(570)));
    ASSERT_TRUE(change_icon_scope(*table.shared, 6, scope(570)));

    // Two requests for one icon share a job, so four requests give three jobs: the 570 icon, the
    // 440 icon and the cover.
    table.get("/570/ach-" + name_a + "-png");
    table.get("/570/ach-" + name_a + "-png");
    table.get("/440/ach-" + name_b + "-jpg");
    table.get("/570/cover");
    auto jobs = table.take_jobs();
    ASSERT_EQ(jobs.size(), 3u);
    // Icon jobs carry the scope token they were admitted under; the cover job carries none.
    EXPECT_EQ(jobs[0].icon_stamp, 6u);
    EXPECT_FALSE(jobs[2].icon_stamp);
    // Moving to token 7 answers all three icon requests with 404, including the 440 one because it
    // was admitted under token 6, and leaves only the cover pending.
    EXPECT_TRUE(change_icon_scope(*table.shared, 7, scope(440)));
    ASSERT_EQ(table.answers->size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(table.answers->at(i).status, 404);
    EXPECT_EQ(table.pending(), 1u);
    EXPECT_FALSE(is_current_job(*table.shared, jobs[0]));
    EXPECT_TRUE(is_current_job(*table.shared, jobs[2]));
    // A new icon request is admitted under the new token.
    table.get("/570/ach-" + name_a + "-png");
    EXPECT_EQ(table.take_jobs().at(0).icon_stamp, 7u);
}

// The purges as the key commands start them, on a seeded folder.
struct PurgeRun {
    // KeyRun supplies the key commands and a media folder; the constructor empties that folder
    // except its lock file and clears the removal hook.
    tt::KeyRun run;
    fs::path folder;
    PurgeRun() {
        platform::cache::set_removal_fault({});  // real deletions from here on
        folder = run.media->folder;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename() != ".cache.lock") fs::remove(entry.path());
    }
    // Each file is written with write_atomic, and the index is then marked scanned, so a purge
    // that resets it can be seen.
    void seed(const std::vector<std::string>& files, const std::vector<std::string>& folders = {}) {
        for (const auto& name : files) ASSERT_TRUE(platform::cache::write_atomic(folder / name, "x").ok());
        for (const auto& name : folders) fs::create_directory(folder / name);
        std::lock_guard lock(run.media->shared->cache_inventory.mutex);
        run.media->shared->cache_inventory.index.scanned = true;
    }
    std::set<std::string> names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        names.erase(".cache.lock");
        return names;
    }
    bool scanned() {
        std::lock_guard lock(run.media->shared->cache_inventory.mutex);
        return run.media->shared->cache_inventory.index.scanned;
    }
};

// An icon image, a missing marker for another app's jpg icon and a temporary copy of the image;
// all three are expected to go.
const std::string icon_image = "570-ach-" + name_a + "-png.image";
const std::string icon_missing = "440-ach-" + name_b + "-jpg.missing";
const std::string icon_temporary = "570-ach-" + name_a + "-png.image.4242.7.tmp";
// Names an account change keeps: other kinds, other markers, and an icon-like name with nothing
// between ach- and the extension.
const std::vector<std::string> kept_by_account = {"570-cover.image", "570-shot-00000000000000ff.image",
                                                  "570-details.list", "570-cover.external-missing",
                                                  "570-ach-.image"};

TEST(MediaPurges, AccountActivationDeletesIconsOnly) {
    // Two routes to an activation: a direct connect, or a connect whose key store fails, followed
    // by keep_key_in_memory.
    for (bool through_keep : {false, true}) {
        SCOPED_TRACE(through_keep ? "keep_key_in_memory" : "connect_steam_account");
        PurgeRun purge;
        purge.seed({icon_image, icon_missing, icon_temporary, "570-cover.image", "570-shot-00000000000000ff.image",
                    "570-details.list", "570-cover.external-missing", "570-ach-.image"},
                   {"571-ach-" + name_a + "-png.image"});
        const MediaKey icon{570, MediaKind::achievement_icon(name_a, true)};
        const MediaKey hero{570, MediaKind::Hero};
        {
            std::lock_guard lock(purge.run.media->shared->state_mutex);
            purge.run.media->shared->state.failure_cooldowns[icon] = std::chrono::steady_clock::now();
            purge.run.media->shared->state.failure_cooldowns[hero] = std::chrono::steady_clock::now();
        }
        purge.run.media->shared->store.cached_icon_sets->list.entries.push_back({{1, 570, {1, 1, 1}}, {"x"}});
        purge.run.media->shared->store.recent_icon_sets->list.entries.push_back({{1, 570, {1, 1}}, {"x"}});
        app::Json args{{"steamId", steam_a}, {"apiKey", tt::key_a}};
        if (through_keep) {
            // The secret store refuses to store, so the connect fails and the key has to be kept
            // in memory.
            purge.run.secure->inject_failure(platform::MemorySecretStore::Operation::Store,
                                             {platform::VaultErrorKind::AccessRefused, "verrouillé"});
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(purge.run.call("connect_steam_account", args).ok);
            ::testing::internal::GetCapturedStderr();
            // 8 files and 1 folder are all still there after the failed connect.
            EXPECT_EQ(purge.names().size(), 9u);  // nothing purged before the activation
            ASSERT_TRUE(purge.run.call("keep_key_in_memory").ok);
        } else {
            ASSERT_TRUE(purge.run.call("connect_steam_account", args).ok);
        }
        std::set<std::string> expected(kept_by_account.begin(), kept_by_account.end());
        // The folder with an icon name is kept, because only files are purged.
        expected.insert("571-ach-" + name_a + "-png.image");
        EXPECT_EQ(purge.names(), expected);
        // The purge clears scanned, so the next counted write rescans.
        EXPECT_FALSE(purge.scanned());
        EXPECT_EQ(purge.run.media->shared->state.failure_cooldowns.count(icon), 0u);
        // Only the icon's cooldown is dropped; the hero's stays.
        EXPECT_EQ(purge.run.media->shared->state.failure_cooldowns.count(hero), 1u);
        EXPECT_TRUE(purge.run.media->shared->store.cached_icon_sets->list.entries.empty());
        // Until the achievements are read for real, no recent set can be confirmed.
        EXPECT_TRUE(purge.run.media->shared->store.recent_icon_sets->list.entries.empty());
    }
}

TEST(MediaPurges, NewSteamGridDbKeyDeletesExternalMissingMarkersOnly) {
    // The same two routes for the artwork key: with the store failing, the set fails and the key
    // is kept in memory.
    for (bool through_keep : {false, true}) {
        SCOPED_TRACE(through_keep ? "keep_steamgriddb_key_in_memory" : "set_steamgriddb_key");
        PurgeRun purge;
        purge.seed({"570-cover.external-missing", "440-hero.external-missing", "570-cover.external",
                    "570-cover.image", ".external-missing", "x.external-missing", icon_image});
        {
            std::lock_guard lock(purge.run.media->shared->state_mutex);
            purge.run.media->shared->state.artwork_backoff_until = std::chrono::steady_clock::now() + std::chrono::hours(1);
            purge.run.media->shared->state.artwork_unavailable = true;
        }
        app::Json args{{"apiKey", tt::key_a}};
        if (through_keep) {
            purge.run.secure->inject_failure(platform::MemorySecretStore::Operation::Store, {platform::VaultErrorKind::NoStore, {}, true});
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(purge.run.call("set_steamgriddb_key", args).ok);
            ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(purge.run.call("keep_steamgriddb_key_in_memory").ok);
        } else {
            ASSERT_TRUE(purge.run.call("set_steamgriddb_key", args).ok);
        }
        // Only the two well-formed external-missing markers go; names without an app and kind
        // stay, as do the .external marker, the image and the icon.
        EXPECT_EQ(purge.names(), (std::set<std::string>{"570-cover.external", "570-cover.image", ".external-missing",
                                                         "x.external-missing", icon_image}));
        EXPECT_FALSE(purge.scanned());
        // Both the artwork back-off and the unavailable flag are cleared.
        EXPECT_FALSE(purge.run.media->shared->state.artwork_backoff_until);
        EXPECT_FALSE(purge.run.media->shared->state.artwork_unavailable);
    }
}

}  // namespace
