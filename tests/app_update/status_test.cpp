/*
 * Checks the download-progress throttle and the update status report. ProgressRule is fed
 * cumulative byte counts piece by piece through sent, and the counts it lets through are compared
 * with progress_step. The status tests build an Updater with running and write a pending version
 * into preference row 1 with record_pending. They then call app_update_status with an AppUpdater
 * that stands for one run of the program. Finally they read the row back with stored_pending, to
 * check that the record is cleared once it has been read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../store/store_fixture.h"
#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

// The events the rule lets through, as (downloaded, step) for each piece.
std::vector<std::uint64_t> sent(std::uint64_t size, std::uint64_t piece, std::optional<std::uint64_t> total) {
    // A fresh rule on each call, so every scenario starts with no event already let through.
    ProgressRule rule;
    std::vector<std::uint64_t> counts;
    // The loop stops once downloaded reaches size + piece, so the last pass reaches or passes
    // size. The next line clamps it, so the final count is exactly size. Example: size 1,000,000
    // and piece 16,384 give 61 pieces up to 999,424, then 1,015,808, which is clamped to
    // 1,000,000.
    for (std::uint64_t downloaded = piece; downloaded < size + piece; downloaded += piece) {
        std::uint64_t now = std::min(downloaded, size);
        if (rule.due(now, total)) counts.push_back(now);
    }
    return counts;
}

TEST(ProgressRule, PercentsOrSteps) {
    // 1,000,000 bytes announced, pieces of 16,384: one event per whole percent, the first at 1 %.
    auto announced = sent(1000000, 16384, 1000000);
    // The first piece is already 1.6 % of the total, so it is the first count let through.
    EXPECT_EQ(announced.front(), 16384u);
    EXPECT_EQ(announced.back(), 1000000u);
    // One event per whole percent from 0 to 100 gives at most 101 events.
    EXPECT_LE(announced.size(), 101u);
    // Two events in a row must fall in different steps, so no step is announced twice.
    for (std::size_t i = 1; i < announced.size(); ++i)
        EXPECT_NE(progress_step(announced[i], 1000000), progress_step(announced[i - 1], 1000000));
    // No length, or a length of 0: the first piece, then each crossing of a multiple of 512 KiB.
    for (std::optional<std::uint64_t> total : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
        // Total 1,572,874 in pieces of 100,000. The first piece is always sent. 524,288 is first
        // crossed at 600,000 and 1,048,576 at 1,100,000. 1,572,864 is crossed only by the last
        // piece, which is clamped to 1,572,874.
        auto steps = sent(3 * 524288 + 10, 100000, total);
        std::vector<std::uint64_t> expected = {100000, 600000, 1100000, 3 * 524288 + 10};
        EXPECT_EQ(steps, expected);
    }
    // The result must equal UINT64_MAX / 1000, not a value that wrapped past the top of the type.
    EXPECT_EQ(progress_step(UINT64_MAX, 1000), UINT64_MAX / 1000) << "the product saturates";
}

// The launcher reports itself usable and every launch succeeds without starting anything, so
// install support shows as available.
class FixedLauncher final : public platform::InstallLauncher {
public:
    bool usable() const override { return true; }
    Result<Unit, std::string> launch(const std::filesystem::path&, const std::filesystem::path&,
                                     const std::string&) override {
        return Unit{};
    }
};

// The version is parsed and dereferenced at once, so it must be a valid semver text.
Updater running(std::string version) {
    Updater updater;
    updater.current_version = version;
    updater.current = *parse_semver(version);
    updater.launcher = std::make_shared<FixedLauncher>();
    return updater;
}

// Writes the pending version into the single preference row, id 1, which app_update_status is
// expected to read and then clear.
void record_pending(store::SharedStore& shared, const char* version) {
    auto lock = MUST(store::lock_store(shared));
    auto statement = MUST(lock.connection().prepare("UPDATE preference SET app_update_pending_version = ?1 WHERE id = 1"));
    MUST(statement.bind(1, std::string_view(version)));
    MUST(statement.run());
}

// Returns nullopt when the column is NULL; the expectation on step checks that row 1 exists.
std::optional<std::string> stored_pending(store::SharedStore& shared) {
    auto lock = MUST(store::lock_store(shared));
    auto statement = MUST(lock.connection().prepare("SELECT app_update_pending_version FROM preference WHERE id = 1"));
    EXPECT_TRUE(MUST(statement.step()));
    return MUST(statement.optional_text(0));
}

// The versions are compared as exact texts: "0.3.1+b" differs from "0.3.1" only by build metadata,
// yet it still counts as not installed.
TEST(AppUpdateStatus, OutcomeByteForByte) {
    struct Case {
        const char* recorded;
        const char* running;
        LastInstall::Kind kind;
    };
    const Case cases[] = {
        {"0.3.1", "0.3.1", LastInstall::Kind::Installed},
        {"0.3.1", "0.3.0", LastInstall::Kind::NotInstalled},
        {"0.3.1", "0.3.1+b", LastInstall::Kind::NotInstalled},
    };
    for (const Case& c : cases) {
        // A new store and a new AppUpdater for each case, so no record from an earlier case
        // carries over.
        testing::OpenStore store;
        record_pending(store.shared, c.recorded);
        AppUpdater state;
        auto status = app_update_status(state, running(c.running), store.shared);
        ASSERT_TRUE(status.last_install) << c.recorded << " / " << c.running;
        EXPECT_EQ(status.last_install->kind, c.kind);
        EXPECT_EQ(status.last_install->version, c.recorded);
        if (c.kind == LastInstall::Kind::NotInstalled) {
            EXPECT_EQ(status.last_install->current, c.running);
        }
        // Every outcome, installed or not, leaves the column NULL.
        EXPECT_EQ(stored_pending(store.shared), std::nullopt);
    }
}

TEST(AppUpdateStatus, LastInstallOncePerRunThroughAFailingStore) {
    testing::OpenStore store;
    record_pending(store.shared, "0.3.1");
    // A file where the data folder should be: the store cannot open.
    store::SharedStore broken;
    { std::ofstream(store.folder.path() / "blocker") << "x"; }
    // The database path runs through a regular file, so the store cannot be opened.
    broken.db_path = store.folder.path() / "blocker" / "trelm.db";

    AppUpdater state;
    Updater updater = running("0.3.0");
    // With the store failing, the report still comes back with the running version and the
    // launcher's support. Auto check is false, and there is no postponed version and no last
    // install.
    auto failed = app_update_status(state, updater, broken);
    EXPECT_EQ(failed.current_version, "0.3.0");
    EXPECT_TRUE(failed.search_supported);
    EXPECT_TRUE(failed.install_supported);
    EXPECT_FALSE(failed.auto_check);
    EXPECT_FALSE(failed.postponed_version);
    EXPECT_FALSE(failed.last_install);

    // The store comes back: the record is read and cleared, and kept for the whole run.
    auto read = app_update_status(state, updater, store.shared);
    ASSERT_TRUE(read.last_install);
    EXPECT_EQ(read.last_install->kind, LastInstall::Kind::NotInstalled);
    EXPECT_EQ(read.auto_check, true);
    EXPECT_EQ(stored_pending(store.shared), std::nullopt);
    auto again = app_update_status(state, updater, broken);
    ASSERT_TRUE(again.last_install) << "reported by every request of the run, without the store";
    EXPECT_EQ(again.last_install->version, "0.3.1");

    // The next run has nothing to report.
    AppUpdater next_run;
    EXPECT_FALSE(app_update_status(next_run, updater, store.shared).last_install);
}

TEST(AppUpdateStatus, StoredChoices) {
    testing::OpenStore store;
    AppUpdater state;
    Updater updater = running("0.3.0");
    EXPECT_EQ(app_update_status(state, updater, store.shared).auto_check, true) << "never chosen: on";
    // The setter returns the value it stored.
    EXPECT_EQ(set_app_update_auto_check(store.shared, false).value(), false);
    // An empty version text is accepted as a postponed version.
    ASSERT_TRUE(postpone_app_update(store.shared, "").ok());
    auto status = app_update_status(state, updater, store.shared);
    EXPECT_EQ(status.auto_check, false);
    EXPECT_EQ(status.postponed_version, "") << "an empty text is kept, not null";
}

}  // namespace
}  // namespace trelm::app_update
