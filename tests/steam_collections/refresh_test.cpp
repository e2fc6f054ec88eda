// The two moments of a refresh that cannot be timed from outside: the file changing between its
// two reads, and the Steam folder choice moving between the claim and the apply. Also the one
// thing a refresh does when the recording of its failure is itself refused.
#include <gtest/gtest.h>

#include "collections/steam_collections.h"
#include "local/test_folders.h"
#include "store/store.h"

namespace trelm::collections {
namespace {

using app::ErrorKind;
using trelm::testing::TempFolder;
using trelm::testing::write_file;
namespace fs = std::filesystem;

// Its low 32 bits are 1, which is why the fixture's file lives under userdata/1 (see
// LowThirtyTwoBits).
constexpr const char* steam_id = "76561197960265729";

std::string file_with(std::string_view name, std::string_view version) {
    // One user-collections element uc-1 holding game 1; the tests raise the version with each new
    // name so a later refresh sees a changed file.
    return R"([["user-collections.uc-1",{"version":")" + std::string(version) +
           R"(","value":"{\"id\":\"uc-1\",\"name\":\")" + std::string(name) + R"(\",\"added\":[1],\"removed\":[]}"}]])";
}

class Refresh : public ::testing::Test {
protected:
    void SetUp() override {
        // A refresh needs the store, a Steam folder, the collections file for account folder 1, an
        // active account with this id and the chosen Steam path before it can succeed.
        shared.db_path = temp.path() / "data" / "trelm.db";
        trelm::testing::make_steam_folder(root);
        write_file(file, file_with("Un", "1"));
        run("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)");
        set_path(root.string());
    }

    void run(store::Sql sql) {
        auto taken = MUST(store::lock_store(shared));
        ASSERT_TRUE(taken.connection().execute_batch(sql).ok());
    }
    void set_path(const std::string& path) {
        auto taken = MUST(store::lock_store(shared));
        auto update = MUST(taken.connection().prepare("UPDATE steam_local_config SET path=?1 WHERE id=1"));
        ASSERT_TRUE(update.bind(1, std::string_view(path)).ok());
        ASSERT_TRUE(update.run().ok());
    }
    // Names of Steam-origin collections in name order; the tests read them to tell whether a
    // refresh reached its apply step.
    std::vector<std::string> names() {
        auto taken = MUST(store::lock_store(shared));
        auto query = MUST(taken.connection().prepare("SELECT name FROM collection WHERE origin='steam' ORDER BY name"));
        std::vector<std::string> out;
        while (MUST(query.step())) out.push_back(MUST(query.text(0)));
        return out;
    }
    SteamCollectionStatus status() { return MUST(get_steam_collection_status_task(shared, steam_id)); }

    app::CommandResult<SteamRefreshResult> refresh(SteamRefreshHooks hooks = {}) {
        // The environment is reset on every call, so only the hooks a test sets differ from a
        // plain refresh.
        hooks.environment = local::SteamEnvironment{};
        return refresh_steam_collections_task(shared, steam_id, hooks);
    }

    TempFolder temp;
    store::SharedStore shared;
    fs::path root = temp.path() / "Steam";
    fs::path file = root / "userdata" / "1" / "config" / "cloudstorage" / "cloud-storage-namespace-1.json";
};

TEST_F(Refresh, AFileThatDiffersBetweenTheTwoReadsIsAReadFailure) {
    ASSERT_TRUE(refresh().ok());
    SteamRefreshHooks hooks;
    // The hook rewrites the file after the first read, so the second read sees other bytes. The
    // refresh reports the file as unreadable, records that failure and leaves the applied
    // collections at "Un".
    hooks.between_reads = [&] { write_file(file, file_with("Deux", "2")); };
    auto answer = refresh(hooks);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, ErrorKind::SteamCollectionsUnavailable);
    EXPECT_EQ(answer.error().message, messages::steam_collections_unreadable);
    EXPECT_EQ(status().last_error_kind, "steamCollectionsUnavailable");
    EXPECT_EQ(names(), std::vector<std::string>{"Un"});
    // Read again, the new file is whole and taken.
    ASSERT_TRUE(refresh().ok());
    EXPECT_EQ(names(), std::vector<std::string>{"Deux"});
}

TEST_F(Refresh, AFolderChangeBeforeTheApplyInterruptsAndRecordsNothing) {
    ASSERT_TRUE(refresh().ok());
    SteamCollectionStatus before = status();
    write_file(file, file_with("Deux", "2"));
    SteamRefreshHooks hooks;
    // Raising choice_generation after the claim stands for the Steam folder choice moving. The
    // refresh stops with the interrupted message and touches neither the collections nor the
    // recorded status.
    hooks.before_apply = [&] { run("UPDATE steam_local_config SET choice_generation=choice_generation+1"); };
    auto answer = refresh(hooks);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, ErrorKind::SteamCollectionsUnavailable);
    EXPECT_EQ(answer.error().message, messages::steam_collections_interrupted);
    EXPECT_EQ(names(), std::vector<std::string>{"Un"});
    SteamCollectionStatus after = status();
    EXPECT_EQ(after.last_success_at, before.last_success_at);
    EXPECT_EQ(after.last_error_kind, std::nullopt);

    // A later claim of the same account interrupts the earlier refresh the same way; a read
    // failure of the earlier one is then not recorded either.
    hooks.before_apply = [&] { ASSERT_TRUE(refresh().ok()); };
    // The whole refresh run inside the hook is a newer claim on the same account; it succeeds and
    // this outer one is interrupted.
    answer = refresh(hooks);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, messages::steam_collections_interrupted);
    hooks = {};
    hooks.between_reads = [&] {
        fs::remove(file);
        ASSERT_FALSE(refresh().ok());
        write_file(file, file_with("Deux", "2"));
        run("UPDATE steam_collection_sync SET last_error_kind=NULL");
        ASSERT_TRUE(refresh().ok());
    };
    write_file(file, file_with("Trois", "3"));
    answer = refresh(hooks);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, messages::steam_collections_interrupted);
    EXPECT_EQ(status().last_error_kind, std::nullopt);

    // An account activation between the claim and the apply.
    hooks = {};
    // A moved account_generation is reported as AccountChanged rather than interrupted; the
    // refresh after it shows nothing is left blocked.
    hooks.before_apply = [&] { run("UPDATE steam_request_state SET account_generation=account_generation+1"); };
    answer = refresh(hooks);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, ErrorKind::AccountChanged);
    ASSERT_TRUE(refresh().ok());
}

TEST(SteamAccountFolder, LowThirtyTwoBits) {
    // All three ids share the high part 76561197960265728, so the folder is the remainder: 1,
    // 39734272 and 4294967295, the largest value that fits in 32 bits.
    EXPECT_EQ(steam_account_folder("76561197960265729"), "1");
    EXPECT_EQ(steam_account_folder("76561198000000000"), "39734272");
    EXPECT_EQ(steam_account_folder("76561202255233023"), "4294967295");
}

}  // namespace
}  // namespace trelm::collections
