/*
 * Runs the started media service with many requests at once from several threads and checks that
 * each request gets exactly one answer of the right kind. Four client threads each ask for fifty
 * covers three times. Each answer callback updates a tally under its mutex. The main thread then
 * waits on the condition variable until every answer has arrived, and checks that the shared state
 * holds no pending requests.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "image_fixtures.h"
#include "local/test_folders.h"
#include "media/media.h"

namespace {

using namespace trelm::media;
using trelm::testing::TempFolder;
using trelm::testing::write_file;

// The seven threads for real: many requests from several threads at once, each answered exactly
// once, every cached picture with its bytes and every other with the empty answer.
TEST(MediaService, ConcurrentRequestsThroughTheThreads) {
    TempFolder folder;
    auto medias = folder.path() / "medias";
    const std::string png = trelm::testing::encode_png(20, 10);
    // Apps 1 to 40 get a cover file and apps 41 to 50 get none, so every round should give 40
    // pictures and 10 empty answers.
    for (int app = 1; app <= 40; ++app) write_file(medias / (std::to_string(app) + "-cover.image"), png);
    auto shared = std::make_shared<MediaShared>();
    shared->media_dir = medias;
    trelm::app::States states;
    states.manage(start_media_service(shared));

    struct Tally {
        std::mutex mutex;
        std::condition_variable done;
        int answered = 0, pictures = 0, empty = 0, wrong = 0;
    } tally;
    constexpr int threads = 4, rounds = 3, apps = 50;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round)
                for (int i = 0; i < apps; ++i) {
                    // Each thread starts 13 apps further on, so the threads ask for different
                    // covers at the same moment. Thread 2, for example, begins at (0 + 26) % 50 +
                    // 1 = 27 and wraps from 50 back to 1.
                    int app = (i + t * 13) % apps + 1;
                    media_protocol_handler(states, {"main", "GET", "trelm-media://localhost/" + std::to_string(app) + "/cover"},
                                           [&, app](MediaResponse response) {
                                               std::lock_guard lock(tally.mutex);
                                               ++tally.answered;
                                               bool cached = app <= 40;
                                               if (response.status == 200 && cached && response.body == png)
                                                   ++tally.pictures;
                                               else if (response.status == 404 && !cached && response.body.empty())
                                                   ++tally.empty;
                                               else
                                                   ++tally.wrong;
                                               tally.done.notify_all();
                                           });
                }
        });
    // Joining shows only that every request was handed in; answers can still be arriving, hence
    // the wait below.
    for (auto& client : clients) client.join();
    std::unique_lock lock(tally.mutex);
    // 4 threads × 3 rounds × 50 apps = 600 answers.
    tally.done.wait(lock, [&] { return tally.answered == threads * rounds * apps; });
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.pictures, threads * rounds * 40);
    EXPECT_EQ(tally.empty, threads * rounds * 10);
    // The tally lock is released before the state mutex is taken, so the two are never held
    // together.
    lock.unlock();
    std::lock_guard state(shared->state_mutex);
    EXPECT_TRUE(shared->state.pending_requests.empty());
}

}  // namespace
