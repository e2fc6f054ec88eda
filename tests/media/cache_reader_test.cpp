/*
 * Drives read_cached_job, which answers a media request from the cache folder or passes it to the
 * fetch or artwork queue. Each test builds a Reader, seeds files with chosen ages and file types,
 * admits one key and runs its single job. It then checks the answers the table recorded, what each
 * queue holds and whether the request is still pending. The decision table covers the 30-day
 * freshness edge, missing markers, back-offs and cooldowns, the 8 MiB size limit and entries that
 * are not regular files.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "image_fixtures.h"
#include "local/test_folders.h"
#include "media_fixture.h"

namespace {

using namespace trelm::media;
using namespace trelm::testing;
namespace fs = std::filesystem;

constexpr std::int64_t hour = 3600;
constexpr std::int64_t day = 24 * hour;

// One entry to create in the media folder; its age sets both the access time and the write time.
struct SeededFile {
    std::string name;
    std::string content;
    std::int64_t age_seconds = hour;  // negative: in the future
    enum class Type { File, Fifo, Link, Folder } type = Type::File;
};

void set_age(const fs::path& path, std::int64_t age_seconds) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Both times are set to the same past second, so a seeded file looks as if it was never read
    // after being written.
    struct timespec times[2] = {{now.tv_sec - age_seconds, 0}, {now.tv_sec - age_seconds, 0}};
    // AT_SYMLINK_NOFOLLOW dates the link itself rather than its target, so a Link entry gets the
    // chosen age.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void seed(const fs::path& folder, const SeededFile& file) {
    auto path = folder / file.name;
    switch (file.type) {
    case SeededFile::Type::File:
        write_file(path, file.content);
        break;
    case SeededFile::Type::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case SeededFile::Type::Link:
        // Every link target is named "elsewhere", so a second Link in the same folder would
        // rewrite the first one's target.
        write_file(folder / "elsewhere", file.content);
        fs::create_symlink(folder / "elsewhere", path);
        break;
    case SeededFile::Type::Folder:
        fs::create_directory(path);
        break;
    }
    set_age(path, file.age_seconds);
}

struct Reader {
    TempFolder folder;
    MediaTable table;
    std::pair<JobSender<FetchJob>, JobReceiver<FetchJob>> fetch;
    std::pair<JobSender<MediaJob>, JobReceiver<MediaJob>> artwork = make_job_queue<MediaJob>(queue_capacity);

    // A fetch room of 0 gives a fetch queue that cannot accept a job. with_folder false leaves
    // media_dir unset, while the folder still exists on disk.
    explicit Reader(bool with_folder = true, std::size_t fetch_room = queue_capacity)
        : fetch(make_job_queue<FetchJob>(fetch_room)) {
        if (with_folder) table.shared->media_dir = folder.path() / "medias";
        fs::create_directories(folder.path() / "medias");
    }
    fs::path medias() const { return folder.path() / "medias"; }

    // Admitting one key must yield exactly one job, which is then run against both queues.
    void run(const MediaKey& key) {
        table.admit(key);
        auto jobs = table.take_jobs();
        ASSERT_EQ(jobs.size(), 1u);
        read_cached_job(*table.shared, jobs[0], fetch.first, artwork.first);
    }
};

const MediaKey cover{570, MediaKind::Cover};
const MediaKey hero{570, MediaKind::Hero};

// Beyond ages, the table shows that a picture over 8 MiB, a truncated one, or a FIFO, link or
// folder in its place gets no answer and a fetch with artwork allowed. A folder in place of a
// marker gets a fetch without artwork.
TEST(CacheReader, DecisionTable) {
    const std::string png = encode_png(12, 10);
    auto soon = [](std::chrono::seconds delta) { return std::chrono::steady_clock::now() + delta; };
    struct Case {
        const char* why;
        MediaKey key;
        std::vector<SeededFile> files;
        std::function<void(MediaState&)> state;
        int status;                // 0: nobody answered yet
        const char* cache;         // X-Trelm-Cache of a picture answer
        std::optional<bool> fetched;  // on the fetch queue, with artwork_allowed
        bool to_artwork;
        bool still_pending;
    };
    // Ages trace the rules. 30 days less an hour is fresh. 30 days is served stale and fetched
    // again. A future write time is served stale and fetched without artwork. An hour-old missing
    // marker gives a hero 404, while a day-old or future one leads to a fetch.
    const std::vector<Case> cases = {
        {"fresh picture", cover, {{"570-cover.image", png, hour}}, {}, 200, "fresh", {}, false, false},
        {"29 days 23 hours", cover, {{"570-cover.image", png, 30 * day - hour}}, {}, 200, "fresh", {}, false, false},
        {"30 days: stale and fetched", cover, {{"570-cover.image", png, 30 * day}}, {}, 200, "stale", true, false, true},
        {"stale with a fresh missing marker", cover,
         {{"570-cover.image", png, 31 * day}, {"570-cover.missing", "", hour}}, {}, 200, "stale", {}, false, false},
        {"write time in the future", hero, {{"570-hero.image", png, -hour}}, {}, 200, "stale", false, false, true},
        {"missing marker in the future", hero, {{"570-hero.missing", "", -hour}}, {}, 0, nullptr, false, false, true},
        {"old missing marker", hero, {{"570-hero.missing", "", day}}, {}, 0, nullptr, false, false, true},
        {"hero with a fresh missing marker", hero, {{"570-hero.missing", "", hour}}, {}, 404, nullptr, {}, false, false},
        {"cover Steam lacks goes to SteamGridDB despite a back-off", cover, {{"570-cover.missing", "", hour}},
         [&](MediaState& s) { s.art_backoff_until = soon(std::chrono::hours(1)); }, 0, nullptr, {}, true, true},
        {"cover SteamGridDB lacks too", cover,
         {{"570-cover.missing", "", hour}, {"570-cover.external-missing", "", hour}}, {}, 404, nullptr, {}, false, false},
        {"SteamGridDB unavailable", cover, {{"570-cover.missing", "", hour}},
         [](MediaState& s) { s.artwork_unavailable = true; }, 404, nullptr, {}, false, false},
        {"SteamGridDB backed off", cover, {{"570-cover.missing", "", hour}},
         [&](MediaState& s) { s.artwork_backoff_until = soon(std::chrono::hours(1)); }, 404, nullptr, {}, false, false},
        {"back-off of the class", hero, {}, [&](MediaState& s) { s.art_backoff_until = soon(std::chrono::hours(1)); },
         404, nullptr, {}, false, false},
        {"screenshot back-off leaves covers alone", cover, {},
         [&](MediaState& s) { s.screenshot_backoff_until = soon(std::chrono::hours(1)); }, 0, nullptr, true, false, true},
        {"cooldown of a hero", hero, {}, [&](MediaState& s) { s.failure_cooldowns[hero] = soon(std::chrono::hours(1)); },
         404, nullptr, {}, false, false},
        {"cooldown of a cover", cover, {}, [&](MediaState& s) { s.failure_cooldowns[cover] = soon(std::chrono::hours(1)); },
         0, nullptr, {}, true, true},
        {"expired cooldown", hero, {}, [&](MediaState& s) { s.failure_cooldowns[hero] = soon(-std::chrono::seconds(1)); },
         0, nullptr, false, false, true},
        {"8 MiB picture", cover, {{"570-cover.image", png_of_size(8'388'608), hour}}, {}, 200, "fresh", {}, false, false},
        {"one byte more", cover, {{"570-cover.image", png_of_size(8'388'608) + "x", hour}}, {}, 0, nullptr, true, false, true},
        {"corrupt picture", cover, {{"570-cover.image", png.substr(0, png.size() - 20), hour}}, {}, 0, nullptr, true, false, true},
        {"FIFO in place of the picture", cover, {{"570-cover.image", "", hour, SeededFile::Type::Fifo}}, {}, 0, nullptr,
         true, false, true},
        {"link in place of the picture", cover, {{"570-cover.image", png, hour, SeededFile::Type::Link}}, {}, 0, nullptr,
         true, false, true},
        {"folder in place of the picture", cover, {{"570-cover.image", "", hour, SeededFile::Type::Folder}}, {}, 0,
         nullptr, true, false, true},
        {"folder in place of the marker", hero, {{"570-hero.missing", "", hour, SeededFile::Type::Folder}}, {}, 0,
         nullptr, false, false, true},
    };
    // A fresh Reader per case keeps files, state and queues from leaking between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Reader reader;
        for (const auto& file : c.files) seed(reader.medias(), file);
        // State is changed under state_mutex, the lock that guards MediaState in the shared table.
        if (c.state) {
            std::lock_guard lock(reader.table.shared->state_mutex);
            c.state(reader.table.shared->state);
        }
        reader.run(c.key);
        // Status 0 means the request must still have no answer and is left to a queued job.
        if (c.status == 0) {
            EXPECT_EQ(reader.table.answers->size(), 0u);
        } else {
            ASSERT_EQ(reader.table.answers->size(), 1u);
            auto answer = reader.table.answers->at(0);
            EXPECT_EQ(answer.status, c.status);
            if (c.cache) {
                EXPECT_EQ(answer.headers, picture_headers("image/png", c.cache));
            }
        }
        // The fetch queue is read only when it reports a job; the received job's artwork_allowed
        // is compared with the case.
        auto fetched = reader.fetch.first.queued() ? reader.fetch.second.receive() : std::nullopt;
        EXPECT_EQ(fetched.has_value(), c.fetched.has_value());
        if (fetched && c.fetched) {
            EXPECT_EQ(fetched->artwork_allowed, *c.fetched);
        }
        EXPECT_EQ(reader.artwork.first.queued(), c.to_artwork ? 1u : 0u);
        EXPECT_EQ(reader.table.pending(), c.still_pending ? 1u : 0u);
    }
}

// A cooldown set to now has passed by the time the job runs, and the test expects the reader to
// erase it.
TEST(CacheReader, ExpiredCooldownIsDropped) {
    Reader reader;
    {
        std::lock_guard lock(reader.table.shared->state_mutex);
        reader.table.shared->state.failure_cooldowns[hero] = std::chrono::steady_clock::now();
    }
    reader.run(hero);
    std::lock_guard lock(reader.table.shared->state_mutex);
    EXPECT_TRUE(reader.table.shared->state.failure_cooldowns.empty());
}

TEST(CacheReader, FullFetchQueueAnswersAtOnce) {
    // Two requests for one path share one job. With no room on the fetch queue, both are answered
    // at once, the second with 404, and nothing stays pending.
    Reader reader(true, 0);
    reader.table.get("/570/cover");
    reader.table.get("/570/cover");
    auto job = reader.table.take_jobs().at(0);
    read_cached_job(*reader.table.shared, job, reader.fetch.first, reader.artwork.first);
    ASSERT_EQ(reader.table.answers->size(), 2u);
    EXPECT_EQ(reader.table.answers->at(1).status, 404);
    EXPECT_EQ(reader.table.pending(), 0u);
}

TEST(CacheReader, JobNoLongerCurrentIsDropped) {
    Reader reader;
    seed(reader.medias(), {"570-cover.image", encode_png(4, 4), hour});
    reader.table.get("/570/cover");
    auto job = reader.table.take_jobs().at(0);
    // Changing request_number makes the job no longer current, so it answers nothing, fetches
    // nothing and leaves the request pending.
    job.request_number += 1;
    read_cached_job(*reader.table.shared, job, reader.fetch.first, reader.artwork.first);
    EXPECT_EQ(reader.table.answers->size(), 0u);
    EXPECT_EQ(reader.table.pending(), 1u);
    EXPECT_EQ(reader.fetch.first.queued(), 0u);
}

TEST(CacheReader, UnwantedIconEndsBeforeAnyFileIsTouched) {
    Reader reader;
    // The folder is removed first, so the check below shows that no lock was taken.
    fs::remove(reader.medias());
    // The icon is requested with no icon scope set, so it is not wanted and gets a 404 at once.
    reader.run({570, MediaKind::achievement_icon("0123456789abcdef0123456789abcdef01234567", true)});
    ASSERT_EQ(reader.table.answers->size(), 1u);
    EXPECT_EQ(reader.table.answers->at(0).status, 404);
    EXPECT_FALSE(fs::exists(reader.medias()));  // the folder lock was never taken
}

TEST(CacheReader, ServedPictureIsMarkedReadAndTheFolderComesBack) {
    Reader reader;
    // With the whole folder gone, the run still takes the folder lock, which recreates the folder
    // with its lock file.
    fs::remove_all(reader.medias());
    reader.run(cover);  // nothing there: the folder is made again by the lock
    EXPECT_TRUE(fs::exists(reader.medias() / ".cache.lock"));
    Reader served;
    // The picture is seeded 10 days old, so its access time starts 10 days back.
    seed(served.medias(), {"570-cover.image", encode_png(4, 4), 10 * day});
    served.run(cover);
    ASSERT_EQ(served.table.answers->size(), 1u);
    struct stat info;
    ASSERT_EQ(::stat((served.medias() / "570-cover.image").c_str(), &info), 0);
    // Serving the picture sets its access time to about now, more than 9 days past the write time.
    EXPECT_GT(info.st_atim.tv_sec, info.st_mtim.tv_sec + 9 * day);
}

TEST(CacheReader, WithoutAMediaFolderNothingFails) {
    // With media_dir unset, the reader skips the cache and queues one fetch instead of failing or
    // answering.
    Reader reader(false);
    reader.run(cover);
    EXPECT_EQ(reader.table.answers->size(), 0u);
    EXPECT_EQ(reader.fetch.first.queued(), 1u);
}

}  // namespace
