// Missing covers downloaded through the media threads from a loopback art host that answers
// each request after 20 ms (600 × 900 baseline JPEG of about 100 KB): 200 covers asked at once,
// all answered with their picture. Four fetchers download at once; one at a time would need at
// least 200 × 20 ms = 4 s.
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "media/image_fixtures.h"
#include "media/media.h"

namespace {

using namespace trelm::media;
namespace fs = std::filesystem;

// Each round asks for 200 app ids that were never asked before, because id = round × 200 + i.
// Round 0 asks for 1 to 200 and round 1 for 201 to 400, so every request misses the cache and goes
// to the host.
constexpr int covers_per_round = 200;

// Loopback HTTP server that answers every GET with the same JPEG after sleeping 20 ms, listening
// on its own thread for as long as the object lives.
struct ArtHost {
    httplib::Server server;
    std::string cover = trelm::testing::encode_jpeg(600, 900, 3, 85, false, 1, 4);
    int port = 0;
    std::thread thread;
    ArtHost() {
        // The ".*" pattern matches any path, so whatever URL the service builds for any of the
        // three endpoints reaches this handler.
        server.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            response.set_content(cover, "image/jpeg");
        });
        // The port is bound before the listening thread starts, so it is already known when the
        // benchmark builds the base URL from it.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~ArtHost() {
        // listen_after_bind blocks until stop, so stop must come before join or the destructor
        // would hang.
        server.stop();
        thread.join();
    }
};

void BM_TwoHundredMissingCovers(benchmark::State& state) {
    ArtHost host;
    std::string pattern = (fs::temp_directory_path() / "trelm-bench-fetch-XXXXXX").string();
    // mkdtemp fills in the XXXXXX part in place and fails with null, and without a folder there is
    // nothing to benchmark.
    if (!::mkdtemp(pattern.data())) std::abort();
    fs::path medias = fs::path(pattern) / "medias";
    fs::create_directories(medias);
    std::string base = "http://127.0.0.1:" + std::to_string(host.port);
    // All three art endpoints point at the same local host, so whichever one the service tries
    // gets the cover.
    auto shared = build_media_shared(medias, {}, nullptr, {{"steamArt", base}, {"steamGridDb", base},
                                                           {"steamGridDbImages", base}});
    trelm::app::States states;
    states.manage(start_media_service(shared));
    int round = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        int answered = 0;
        int pictures = 0;
        for (int i = 1; i <= covers_per_round; ++i) {
            std::string app = std::to_string(round * covers_per_round + i);
            // The callback can run on a media thread, so the counters are changed only under the
            // mutex and the waiter is woken after each answer.
            media_protocol_handler(states, {"main", "GET", "trelm-media://localhost/" + app + "/cover"},
                                   [&](MediaResponse response) {
                                       std::lock_guard lock(mutex);
                                       ++answered;
                                       if (response.status == 200) ++pictures;
                                       done.notify_all();
                                   });
        }
        std::unique_lock lock(mutex);
        // The predicate makes the wait correct even when every answer arrives before the wait
        // begins, and it also covers spurious wakeups.
        done.wait(lock, [&] { return answered == covers_per_round; });
        if (pictures != covers_per_round) state.SkipWithError("a cover was not answered with its picture");
        ++round;
    }
    state.counters["cover_kB"] = static_cast<double>(host.cover.size()) / 1000.0;
    fs::remove_all(medias.parent_path());
}
// The work runs on the media threads, so real time is measured; the main thread's CPU time would
// miss it.
BENCHMARK(BM_TwoHundredMissingCovers)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
