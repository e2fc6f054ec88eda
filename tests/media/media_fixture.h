// What the media tests share: a media service without threads whose queues the test holds,
// answers recorded in order, and small pictures.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/media.h"

namespace trelm::testing {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Headers expected on a response that carries no picture.
inline const Headers empty_headers = {
    {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}, {"Content-Type", "text/plain"}};

// Headers expected with a picture: the same two protective headers, its content type, and the
// cache state in X-Trelm-Cache.
inline Headers picture_headers(const std::string& type, const std::string& cache) {
    return {{"Cache-Control", "no-store"},
            {"X-Content-Type-Options", "nosniff"},
            {"Content-Type", type},
            {"X-Trelm-Cache", cache}};
}

// Responses in arrival order; responders may run on other threads, so every access locks, and at
// returns a copy.
struct Answers {
    std::mutex mutex;
    std::vector<media::MediaResponse> list;
    std::size_t size() {
        std::lock_guard lock(mutex);
        return list.size();
    }
    media::MediaResponse at(std::size_t i) {
        std::lock_guard lock(mutex);
        return list.at(i);
    }
};

// A media service with no worker threads: the service gets the sending ends of both queues while
// the test keeps the receiving ends, so sent jobs stay queued until take_jobs drains them.
struct MediaTable {
    std::shared_ptr<media::MediaShared> shared = std::make_shared<media::MediaShared>();
    std::pair<media::JobSender<media::MediaJob>, media::JobReceiver<media::MediaJob>> read_queue =
        media::make_job_queue<media::MediaJob>(media::queue_capacity);
    std::pair<media::JobSender<media::StaleIconCheck>, media::JobReceiver<media::StaleIconCheck>> icon_checks =
        media::make_job_queue<media::StaleIconCheck>(media::queue_capacity);
    app::States states;
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();

    MediaTable() {
        auto service = std::make_shared<media::MediaService>();
        service->read_jobs = read_queue.first;
        service->icon_checks = icon_checks.first;
        service->shared_state = shared;
        states.manage(service);
    }

    media::MediaResponder recorder() {
        // The responder holds its own reference to answers, so it stays usable even if it outlives
        // the table.
        return [answers = answers](media::MediaResponse response) {
            std::lock_guard lock(answers->mutex);
            answers->list.push_back(std::move(response));
        };
    }
    void get(const std::string& path, const std::string& window = "main") {
        // Requests go through the protocol handler as a GET from the given window, so path parsing
        // runs as it does outside tests.
        media::media_protocol_handler(states, {window, "GET", "trelm-media://localhost" + path}, recorder());
    }
    std::size_t pending() {
        // Each read of the shared state takes state_mutex for its whole duration.
        std::lock_guard lock(shared->state_mutex);
        return shared->state.pending_requests.size();
    }
    std::uint64_t counter() {
        std::lock_guard lock(shared->state_mutex);
        return shared->state.request_counter;
    }
    std::size_t waiters(const media::MediaKey& key) {
        std::lock_guard lock(shared->state_mutex);
        auto* entry = media::find_media_job(shared->state, key);
        // A key with no job in progress counts as zero waiters.
        return entry ? entry->responders.size() : 0;
    }
    // The jobs sent so far, taken off the queue.
    void admit(const media::MediaKey& key) {
        // Admits by key rather than by path, with the recorder as the parked responder.
        media::admit_media_request(*shared, read_queue.first, icon_checks.first, key,
                                   media::ParkedResponder(recorder()));
    }
    std::vector<media::MediaJob> take_jobs() {
        std::vector<media::MediaJob> jobs;
        // The count is read once, so only jobs already queued are taken and receive is never
        // called on an empty queue.
        for (std::size_t n = read_queue.first.queued(); n > 0; --n) jobs.push_back(*read_queue.second.receive());
        return jobs;
    }
};

inline media::SharedImage picture(std::string bytes = "picture bytes", std::string type = "image/png") {
    // A shared, unmodifiable image with fixed dimensions 2 and 3 whose bytes are not a real
    // picture.
    return std::make_shared<const media::ValidatedImage>(media::ValidatedImage{std::move(bytes), std::move(type), 2, 3});
}

}  // namespace trelm::testing
