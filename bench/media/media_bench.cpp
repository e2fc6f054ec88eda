// Cached covers through `media_protocol_handler` and the seven media threads (600 × 900
// baseline JPEG of about 100 KB, fresh): one request at a time (median and 90th percentile per
// picture) and 1,000 distinct covers with at most 128 outstanding. Then one maintenance scan of
// a full folder: 4,096 files in each marker and list class and 2,000 images, both locks held.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "media/image_fixtures.h"
#include "media/media.h"

namespace {

using namespace trelm::media;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The number of covers written into the cache folder and asked for, with app ids 1 to 1000.
constexpr int cover_count = 1000;

// Creates the unique temporary folder but returns its "medias" child without creating it, so
// callers create that child and remove its parent when done.
fs::path make_folder(const char* name) {
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern) / "medias";
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Cache folder filled ahead with 1,000 "<app>-cover.image" files taken from 8 differently seeded
// JPEGs: app % 8 picks the picture, so app 1 gets covers[1] and app 8 gets covers[0].
struct CoverFolder {
    fs::path medias = make_folder("trelm-bench-covers");
    std::size_t cover_bytes = 0;
    CoverFolder() {
        fs::create_directories(medias);
        std::vector<std::string> covers;
        for (std::uint32_t seed = 1; seed <= 8; ++seed) covers.push_back(trelm::testing::encode_jpeg(600, 900, 3, 85, false, seed, 4));
        cover_bytes = covers[0].size();
        for (int app = 1; app <= cover_count; ++app)
            write(medias / (std::to_string(app) + "-cover.image"), covers[app % covers.size()]);
    }
    ~CoverFolder() { fs::remove_all(medias.parent_path()); }
};

// The function-local static is built on first use and only once, so both cover benchmarks share
// the folder, which its destructor removes at exit.
CoverFolder& covers() {
    static CoverFolder folder;
    return folder;
}

// Starts a media service whose only setting is the cache folder, so every cover is served from the
// files already written; calling covers() here builds that folder first.
struct Service {
    trelm::app::States states;
    Service() {
        auto shared = std::make_shared<MediaShared>();
        shared->media_dir = covers().medias;
        states.manage(start_media_service(shared));
    }
};

Service& service() {
    static Service running;
    return running;
}

// Shared by the requester and the answer callbacks under its mutex: answered counts every reply,
// and pictures counts only the replies with status 200.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    int answered = 0;
    int pictures = 0;
};

// The callback holds the waiter by reference, so the caller must keep the waiter alive until
// answered reaches the number of requests made.
void ask(Waiter& waiter, int app) {
    media_protocol_handler(service().states, {"main", "GET", "trelm-media://localhost/" + std::to_string(app) + "/cover"},
                           [&waiter](MediaResponse response) {
                               std::lock_guard lock(waiter.mutex);
                               ++waiter.answered;
                               if (response.status == 200) ++waiter.pictures;
                               waiter.done.notify_all();
                           });
}

// Cost of validate_image alone on the same kind of JPEG, with no service or threads involved.
void BM_ValidateOneCover(benchmark::State& state) {
    std::string cover = trelm::testing::encode_jpeg(600, 900, 3, 85, false, 1, 4);
    for (auto _ : state) {
        if (!validate_image(cover, std::nullopt)) state.SkipWithError("the cover was refused");
    }
    state.counters["cover_kB"] = static_cast<double>(cover.size()) / 1000.0;
}
BENCHMARK(BM_ValidateOneCover)->Unit(benchmark::kMillisecond);

// Only one request is outstanding at a time; each latency runs from just before the request to the
// wake-up after its answer.
void BM_CoverOneAtATime(benchmark::State& state) {
    std::vector<double> milliseconds;
    int app = 0;
    for (auto _ : state) {
        Waiter waiter;
        auto start = Clock::now();
        // Cycles through apps 1 to 1000: iteration 0 asks for 1, iteration 999 for 1000, and
        // iteration 1000 would ask for 1 again.
        ask(waiter, app % cover_count + 1);
        std::unique_lock lock(waiter.mutex);
        waiter.done.wait(lock, [&] { return waiter.answered == 1; });
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (waiter.pictures != 1) state.SkipWithError("a cover was not answered with its picture");
        ++app;
    }
    // Iterations are fixed at 1,000, so the vector is never empty; the median is element 500 and
    // the 90th percentile element 900.
    std::sort(milliseconds.begin(), milliseconds.end());
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p90_ms"] = milliseconds[milliseconds.size() * 9 / 10];
    state.counters["cover_kB"] = static_cast<double>(covers().cover_bytes) / 1000.0;
}
BENCHMARK(BM_CoverOneAtATime)->Iterations(cover_count)->Unit(benchmark::kMillisecond);

void BM_ThousandCoversAtMost128Outstanding(benchmark::State& state) {
    for (auto _ : state) {
        Waiter waiter;
        for (int app = 1; app <= cover_count; ++app) {
            std::unique_lock lock(waiter.mutex);
            // The number in flight is app − 1 − answered. Before asking for app 200 with 71
            // answers it is 199 − 71 = 128, so the loop waits for one more answer.
            waiter.done.wait(lock, [&] { return app - 1 - waiter.answered < 128; });
            // The mutex is released before asking, because each answer's callback takes the same
            // mutex.
            lock.unlock();
            ask(waiter, app);
        }
        std::unique_lock lock(waiter.mutex);
        waiter.done.wait(lock, [&] { return waiter.answered == cover_count; });
        state.counters["answered_200"] = waiter.pictures;
    }
}
BENCHMARK(BM_ThousandCoversAtMost128Outstanding)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every one of the 4,096 apps gets six zero-length marker and list files, and the first 2,000 apps
// also get a 100,000-byte cover, giving 2,000 × 100,000 = 200,000,000 image bytes.
struct FullFolder {
    MediaShared shared;
    FullFolder() {
        shared.media_dir = make_folder("trelm-bench-full");
        const fs::path& medias = *shared.media_dir;
        fs::create_directories(medias);
        auto touch = [](const fs::path& path, std::uint64_t size) {
            // ftruncate sets the exact length without writing any data, so the large covers are
            // quick to create.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
            ::close(fd);
        };
        for (int app = 1; app <= 4096; ++app) {
            std::string id = std::to_string(app);
            for (const char* kind : {"-hero.missing", "-hero.external-missing", "-cover.external", "-screenshots.list",
                                     "-details.list", "-reviews.list"})
                touch(medias / (id + kind), 0);
            if (app <= 2000) touch(medias / (id + "-cover.image"), 100'000);
        }
    }
    ~FullFolder() { fs::remove_all(shared.media_dir->parent_path()); }
};

void BM_MaintenanceOfAFullFolder(benchmark::State& state) {
    FullFolder folder;
    for (auto _ : state) {
        // The guard lives only for one iteration, so it is released before the next scan takes it
        // again.
        CacheFolderGuard guard(folder.shared);
        auto index = cache_maintenance(folder.shared, std::nullopt);
        // The scan must report one missing marker for each of the 4,096 apps and the 200,000,000
        // cover bytes, or the run is marked as an error.
        if (index.missing_markers != 4096 || index.image_bytes != 200'000'000) state.SkipWithError("unexpected scan");
    }
}
BENCHMARK(BM_MaintenanceOfAFullFolder)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
