/*
 * Checks cache maintenance on a temporary media folder. Each test seeds files with chosen sizes
 * and access and write times, runs cache_maintenance or write_counted under a CacheFolderGuard,
 * and compares the surviving names with the counts in the returned CacheIndex. The cases show that
 * images are evicted by oldest access time until the byte budget holds, and that protected paths
 * and failed removals are skipped. Class limits are trimmed by oldest write time, temporaries go
 * after 24 hours, and entries not shaped like cache files stay. The counted-write tests show how
 * the guard's index is kept current between full rescans.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "local/test_folders.h"
#include "media/media.h"

namespace {

using namespace trelm::media;
using trelm::testing::TempFolder;
using trelm::testing::write_file;
namespace fs = std::filesystem;
namespace cache = trelm::platform::cache;

// Fixed base for seeded times, in seconds; the tests place access and write times relative to it.
constexpr std::int64_t base_time = 1'700'000'000;

// A file of `size` bytes (sparse) with the given access and write times, in seconds.
void make(const fs::path& path, std::uint64_t size, std::int64_t access, std::int64_t write) {
    // The size is set before the times, because resizing a file updates its write time.
    write_file(path, "");
    fs::resize_file(path, size);
    // utimensat takes the access time first and the write time second, both with zero nanoseconds;
    // flags 0 follows a link at the path.
    struct timespec times[2] = {{access, 0}, {write, 0}};
    // A fatal assertion here returns only from make, so the calling test keeps running with a file
    // whose times were not set; the failure is still recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Wall-clock seconds, for cases where the code under test measures age against the present rather
// than against base_time.
std::int64_t now_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// Lists every entry, dot files included, so tests can compare the whole folder, including the lock
// file the guard creates.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Owns a temporary folder and a MediaShared whose media_dir is its "medias" subfolder, created up
// front so that the guard and maintenance find it.
struct Folder {
    TempFolder temp;
    MediaShared shared;
    Folder() {
        shared.media_dir = temp.path() / "medias";
        fs::create_directories(*shared.media_dir);
    }
    fs::path operator/(const std::string& name) const { return *shared.media_dir / name; }
    // Holds the folder guard for one maintenance pass and returns its index; the guard is released
    // when scan returns, so each call is a separate locked pass.
    CacheIndex scan(const std::optional<fs::path>& protected_path = std::nullopt) {
        CacheFolderGuard guard(shared);
        return cache_maintenance(shared, protected_path);
    }
};

TEST(CacheMaintenance, ExactBudgetKeptOneByteMoreEvictsTheLeastRecentlyRead) {
    Folder folder;
    // Two halves fill the budget exactly; the expected image_bytes of media_byte_budget shows that
    // nothing is evicted at equality.
    const std::uint64_t half = media_byte_budget / 2;
    make(folder / "1-cover.image", half, base_time + 10, base_time);
    make(folder / "2-cover.image", half, base_time + 20, base_time);
    auto index = folder.scan();
    EXPECT_EQ(index.image_bytes, media_byte_budget);
    EXPECT_TRUE(index.scanned);
    EXPECT_EQ(index.writes_since_scan, 0u);
    EXPECT_TRUE(fs::exists(folder / "1-cover.image"));

    // half + half + 1 exceeds the budget by one byte. 1-cover has the oldest access time
    // (base_time + 10), so it is evicted and half + 1 bytes remain.
    make(folder / "3-cover.image", 1, base_time + 30, base_time);
    index = folder.scan();
    EXPECT_FALSE(fs::exists(folder / "1-cover.image"));
    EXPECT_EQ(index.image_bytes, half + 1);
}

TEST(CacheMaintenance, ProtectedAndUndeletableImagesStay) {
    Folder folder;
    // Four thirds exceed the budget, while three thirds fit it, so one successful removal is
    // enough.
    const std::uint64_t third = media_byte_budget / 3;
    make(folder / "1-cover.image", third, base_time + 10, base_time);  // oldest, just written
    make(folder / "2-cover.image", third, base_time + 20, base_time);  // cannot be deleted
    make(folder / "3-cover.image", third, base_time + 30, base_time);
    make(folder / "4-cover.image", third, base_time + 40, base_time);
    // The hook returns an errno for each path, and 0 lets the removal go ahead. EBUSY on 2-cover
    // makes its removal fail, so eviction moves past the protected 1-cover and the stuck 2-cover
    // to 3-cover.
    cache::set_removal_fault([](const fs::path& path) { return path.filename() == "2-cover.image" ? EBUSY : 0; });
    auto index = folder.scan(folder / "1-cover.image");
    // The hook is cleared right after the pass, so later removals in the process are real.
    cache::set_removal_fault({});
    EXPECT_TRUE(fs::exists(folder / "1-cover.image"));
    EXPECT_TRUE(fs::exists(folder / "2-cover.image"));
    EXPECT_FALSE(fs::exists(folder / "3-cover.image"));
    EXPECT_TRUE(fs::exists(folder / "4-cover.image"));
    EXPECT_EQ(index.image_bytes, 3 * third);
}

TEST(CacheMaintenance, EvictionTakesTheExternalMarkerOnly) {
    Folder folder;
    // A 20-byte image against a budget of 10 forces its eviction.
    folder.shared.byte_budget = 10;
    make(folder / "570-cover.image", 20, base_time, base_time);
    for (const char* marker : {"570-cover.external", "570-cover.missing", "570-cover.external-missing"})
        make(folder / marker, 0, base_time, base_time);
    // The image goes together with its .external marker, while the .missing and .external-missing
    // markers stay and are counted once each.
    auto index = folder.scan();
    EXPECT_EQ(names_in(*folder.shared.media_dir),
              (std::set<std::string>{".cache.lock", "570-cover.missing", "570-cover.external-missing"}));
    EXPECT_EQ(index.image_bytes, 0u);
    EXPECT_EQ(index.missing_markers, 1u);
    EXPECT_EQ(index.external_missing_markers, 1u);
}

TEST(CacheMaintenance, ClassLimitsDropTheOldest) {
    Folder folder;
    for (std::uint32_t app = 1; app <= 4097; ++app)
        make(folder / (std::to_string(app) + "-hero.missing"), 0, base_time, base_time + (app == 77 ? 0 : app));
    for (std::uint32_t app = 1; app <= 4096; ++app)
        make(folder / (std::to_string(app) + "-details.list"), 10, base_time, base_time + app);
    auto index = folder.scan();
    EXPECT_FALSE(fs::exists(folder / "77-hero.missing"));
    EXPECT_TRUE(fs::exists(folder / "1-hero.missing"));
    EXPECT_EQ(index.missing_markers, 4096u);
    EXPECT_EQ(index.list_files[static_cast<std::size_t>(ListingKind::Details)], 4096u);
    EXPECT_TRUE(fs::exists(folder / "1-details.list"));
}

TEST(CacheMaintenance, TemporaryFilesGoAtTwentyFourHours) {
    Folder folder;
    std::int64_t now = now_seconds();
    // Write times 24 h + 5 s, 25 h and 30 h old are past 24 hours and go; 24 h - 60 s and a future
    // time stay. x.tmp is 30 h old but is not named after a cache entry, so it stays too.
    make(folder / "570-cover.image.9.1.tmp", 5, now, now - 24 * 3600 - 5);
    make(folder / "570-cover.missing.9.2.tmp", 0, now, now - 25 * 3600);
    make(folder / "570-reviews.list.9.3.tmp", 0, now, now - 30 * 3600);
    make(folder / "570-hero.image.9.4.tmp", 5, now, now - 24 * 3600 + 60);
    make(folder / "570-logo.image.9.5.tmp", 5, now, now + 3600);
    make(folder / "x.tmp", 0, now, now - 30 * 3600);
    auto index = folder.scan();
    EXPECT_EQ(names_in(*folder.shared.media_dir),
              (std::set<std::string>{".cache.lock", "570-hero.image.9.4.tmp", "570-logo.image.9.5.tmp", "x.tmp"}));
    // Temporary files are not counted in image_bytes.
    EXPECT_EQ(index.image_bytes, 0u);
}

TEST(CacheMaintenance, ForeignNamesLinksFoldersAndFifosSurviveEveryCleaning) {
    Folder folder;
    // A budget of 0 would evict any image that is counted, so every survivor below shows the entry
    // was never treated as a cache image.
    folder.shared.byte_budget = 0;
    std::int64_t old = now_seconds() - 40 * 24 * 3600;
    // Names close to the cache pattern: no extension, another extension, a zero-padded app, a kind
    // with the wrong extension, a capital letter, an extra suffix.
    const std::vector<std::string> foreign = {"desktop.ini", "570-cover", "570-cover.png", "057-cover.image",
                                              "570-reviews.image", "570-cover.list", "570-Cover.image",
                                              "570-ach-0123456789abcdef0123456789abcdef01234567-png.image.txt"};
    for (const auto& name : foreign) make(folder / name, 100, old, old);
    // Directories, FIFOs and symlinks carry valid cache names and must be left untouched by
    // maintenance and by both forget calls.
    fs::create_directory(folder / "570-cover.image");
    fs::create_directory(folder / "571-cover.external-missing");
    ASSERT_EQ(::mkfifo((folder / "572-cover.image").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "572-cover.external-missing").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder / "573-ach-0123456789abcdef0123456789abcdef01234567-png.image").c_str(), 0600), 0);
    fs::create_symlink(folder / "desktop.ini", folder / "574-cover.image");
    fs::create_symlink(folder / "desktop.ini", folder / "574-cover.external-missing");
    fs::create_symlink(folder / "desktop.ini", folder / "575-cover.image.1.1.tmp");
    auto before = names_in(*folder.shared.media_dir);
    // The first scan creates the lock file, so it is added to the expected set.
    before.insert(".cache.lock");
    auto index = folder.scan();
    forget_missing_artwork(folder.shared);
    forget_account_media(folder.shared);
    EXPECT_EQ(names_in(*folder.shared.media_dir), before);
    EXPECT_EQ(index.image_bytes, 0u);
}

// A folder that cannot be read and an unset media_dir both give a default CacheIndex.
TEST(CacheMaintenance, UnreadableFolderGivesAnUnscannedIndex) {
    MediaShared shared;
    shared.media_dir = "/nonexistent/trelm/medias";
    EXPECT_EQ(cache_maintenance(shared, std::nullopt), CacheIndex{});
    shared.media_dir.reset();
    EXPECT_EQ(cache_maintenance(shared, std::nullopt), CacheIndex{});
}

TEST(CacheCountedWrites, TriggersAndCounts) {
    Folder folder;
    {
        CacheFolderGuard guard(folder.shared);
        // The first counted write of a run scans, even an empty folder.
        ASSERT_TRUE(write_counted(guard, folder.shared, folder / "1-hero.missing", "", {CountedFile::Class::Missing}).ok());
        EXPECT_TRUE(guard.index().scanned);
        // The marker is counted once, and the write that caused the scan leaves writes_since_scan
        // at 0.
        EXPECT_EQ(guard.index().missing_markers, 1u);
        EXPECT_EQ(guard.index().writes_since_scan, 0u);
        ASSERT_TRUE(write_counted(guard, folder.shared, folder / "1-hero.image", "12345", {CountedFile::Class::Image}).ok());
        EXPECT_EQ(guard.index().image_bytes, 5u);
        // The image write adds its 5 bytes and counts one write since the scan.
        EXPECT_EQ(guard.index().writes_since_scan, 1u);
        ASSERT_TRUE(write_counted(guard, folder.shared, folder / "1-cover.external", "", {CountedFile::Class::External}).ok());
        // An .external write leaves the count at 1, so it is not a counted write.
        EXPECT_EQ(guard.index().writes_since_scan, 1u);
        // Files another instance wrote are seen at the 64th write.
        write_file(folder / "2-hero.image", "1234567");
        for (int i = 2; i <= 63; ++i)
            ASSERT_TRUE(write_counted(guard, folder.shared, folder / "1-details.list", "{}",
                                      {CountedFile::Class::List, ListingKind::Details})
                            .ok());
        // 1 image write plus writes 2 to 63 (62 lists) give 63. The 7-byte file written directly
        // is not seen yet, so image_bytes stays 5.
        EXPECT_EQ(guard.index().writes_since_scan, 63u);
        EXPECT_EQ(guard.index().image_bytes, 5u);
        ASSERT_TRUE(write_counted(guard, folder.shared, folder / "1-details.list", "{}",
                                  {CountedFile::Class::List, ListingKind::Details})
                        .ok());
        // The 64th counted write rescans: the count resets to 0 and image_bytes becomes 5 + 7 =
        // 12. The list rewritten 63 times counts as one file in slot 1, ListingKind::Details.
        EXPECT_EQ(guard.index().writes_since_scan, 0u);
        EXPECT_EQ(guard.index().image_bytes, 12u);
        EXPECT_EQ(guard.index().list_files[1], 1u);
        EXPECT_EQ(guard.index().missing_markers, 1u);
    }
    // The budget is changed while no guard is held, since the block above has released its guard.
    folder.shared.byte_budget = 4;
    CacheFolderGuard guard(folder.shared);
    auto too_large = write_counted(guard, folder.shared, folder / "3-hero.image", "12345", {CountedFile::Class::Image});
    // A 5-byte image cannot fit a 4-byte budget, so the write fails and leaves no file behind.
    EXPECT_FALSE(too_large.ok());
    EXPECT_FALSE(fs::exists(folder / "3-hero.image"));
}

TEST(CacheCountedWrites, NothingWithoutTheFolderLock) {
    TempFolder temp;
    MediaShared shared;
    write_file(temp.path() / "file", "");
    // The guard cannot create a folder under a regular file, so it holds no folder lock.
    shared.media_dir = temp.path() / "file" / "medias";  // cannot be created
    CacheFolderGuard guard(shared);
    EXPECT_FALSE(guard.has_folder_lock());
    EXPECT_FALSE(write_counted(guard, shared, temp.path() / "1-hero.missing", "", {CountedFile::Class::Missing}).ok());
    EXPECT_FALSE(fs::exists(temp.path() / "1-hero.missing"));
    // The index stays default: nothing was scanned or counted.
    EXPECT_EQ(guard.index(), CacheIndex{});
}

TEST(CacheMaintenance, ForgetExternalMissingAndTheArtworkBackOff) {
    Folder folder;
    make(folder / "570-cover.external-missing", 0, base_time, base_time);
    {
        CacheFolderGuard guard(folder.shared);
        // Marks the index scanned, so that the reset done by forget_external_missing can be seen.
        guard.index().scanned = true;
    }
    forget_external_missing(folder.shared, {570, MediaKind::Cover});
    EXPECT_FALSE(fs::exists(folder / "570-cover.external-missing"));
    // Forgetting clears scanned, so the next counted write rescans.
    EXPECT_FALSE(folder.shared.cache_inventory.index.scanned);

    extend_artwork_backoff(folder.shared, std::chrono::hours(2));
    auto later = *folder.shared.state.artwork_backoff_until;
    // The back-off only moves later: a 1-second extension keeps the 2-hour deadline, while a
    // 3-hour one replaces it.
    extend_artwork_backoff(folder.shared, std::chrono::seconds(1));
    EXPECT_EQ(*folder.shared.state.artwork_backoff_until, later);
    extend_artwork_backoff(folder.shared, std::chrono::hours(3));
    EXPECT_GT(*folder.shared.state.artwork_backoff_until, later);
}

}  // namespace
