// The request table of the media service: admission, the current-job test and completion.
// Every change of the table happens under the media-state mutex; every answer is sent after it
// is released, and an icon's relevance is always tested with no lock held. A job is sent on the
// read queue under the same lock that inserts its entry, so no worker sees a job before its
// entry exists.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "account/account.h"
#include "platform/http/http.h"
#include "media/media.h"

namespace trelm::media {

// The pointer aims into the table and stays valid only while the caller holds the state mutex and
// nothing erases that key.
PendingRequest* find_media_job(MediaState& state, const MediaKey& key) {
    auto found = state.pending_requests.find(key);
    return found == state.pending_requests.end() ? nullptr : &found->second;
}

// Returns false when the key has no entry or when its entry holds a job other than this one.
bool is_current_job(MediaShared& shared, const MediaJob& job) {
    std::lock_guard lock(shared.state_mutex);
    PendingRequest* entry = find_media_job(shared.state, job.key);
    return entry != nullptr && entry->job == job;
}

void admit_media_request(MediaShared& shared, const JobSender<MediaJob>& read_jobs,
                         const JobSender<StaleIconCheck>& icon_checks, const MediaKey& key, ParkedResponder responder) {
    std::unique_lock lock(shared.state_mutex);
    MediaState& state = shared.state;
    // An existing entry means a job for this key has already been admitted, so no second job is
    // started.
    if (PendingRequest* entry = find_media_job(state, key)) {
        // A stale image that has been kept is answered without waiting. Copies are taken before
        // unlocking because the entry may change or be erased as soon as the lock is released.
        if (entry->stale_image) {
            SharedImage stale = entry->stale_image;
            MediaJob job = entry->job;
            lock.unlock();
            // Non-icon images are answered here. Icons go to the check thread, which tests whether
            // they are still wanted before answering.
            if (key.kind.tag != MediaKindTag::AchievementIcon) return responder.answer(stale, true);
            // A check the queue refuses is dropped with its responder, which then answers empty.
            (void)icon_checks.try_send(StaleIconCheck{job, std::move(stale), std::move(responder)});
            return;
        }
        // Up to responder_limit callers can wait on one job; any caller beyond that is answered
        // empty at once.
        if (entry->responders.size() < responder_limit) {
            entry->responders.push_back(std::move(responder));
            return;
        }
        lock.unlock();
        return responder.answer(nullptr, false);
    }
    // The counter rises even when admission fails below, so request numbers are unique but can
    // skip values.
    ++state.request_counter;
    MediaJob job;
    // Icon jobs are stamped with the token of the current icon scope, if there is one.
    if (key.kind.tag == MediaKindTag::AchievementIcon && state.icon_scope) job.icon_stamp = state.icon_scope->token;
    job.key = key;
    job.request_number = state.request_counter;
    // The job is sent while the lock is held and before its entry exists. If the table has reached
    // pending_request_limit or the queue is full, nothing is inserted and the caller is answered
    // empty.
    if (state.pending_requests.size() >= pending_request_limit || !read_jobs.try_send(job)) {
        lock.unlock();
        return responder.answer(nullptr, false);
    }
    PendingRequest& entry = state.pending_requests[key];
    entry.job = job;
    entry.responders.push_back(std::move(responder));
}

void complete_media_job(MediaShared& shared, const MediaJob& job, SharedImage image, bool stale,
                        bool keep_pending) {
    bool wanted = is_icon_wanted(shared, job);
    // An image that is no longer wanted becomes nothing for every responder.
    SharedImage delivered = wanted ? image : nullptr;
    std::vector<ParkedResponder> responders;
    SharedImage released;  // dropped after unlocking
    {
        std::lock_guard lock(shared.state_mutex);
        auto found = shared.state.pending_requests.find(job.key);
        // A job whose entry is gone, or whose entry now holds a different job, answers nobody;
        // those responders belong to the newer job.
        if (found == shared.state.pending_requests.end() || !(found->second.job == job)) return;
        PendingRequest& entry = found->second;
        responders = std::move(entry.responders);
        // Clearing after the move leaves a known empty vector, because a moved-from vector's
        // contents are unspecified.
        entry.responders.clear();
        // Keeping the entry stores the delivered image as its stale image, so the stale branch of
        // admit_media_request can answer later requests for this key at once. The previous stale
        // image moves into released.
        if (keep_pending && wanted) {
            released = std::exchange(entry.stale_image, delivered);
        } else {
            // Otherwise the entry is erased along with its stale image, and the next request for
            // this key starts a new job.
            released = std::move(entry.stale_image);
            shared.state.pending_requests.erase(found);
        }
    }
    for (ParkedResponder& responder : responders) {
        // Relevance is tested again for each responder, so if the icon stops being wanted partway
        // through the loop, the remaining responders get nothing.
        if (delivered && is_icon_wanted(shared, job))
            responder.answer(delivered, stale);
        else
            responder.answer(nullptr, false);
    }
}

void answer_stale_icon(MediaShared& shared, StaleIconCheck check) {
    // Answers with the stale icon only if it is still wanted when the check thread reaches it.
    if (is_icon_wanted(shared, check.job))
        check.responder.answer(check.stale, true);
    else
        check.responder.answer(nullptr, false);
}

void icon_check_worker(JobReceiver<StaleIconCheck> checks, std::shared_ptr<MediaShared> shared) {
    while (auto check = checks.receive()) answer_stale_icon(*shared, std::move(*check));
}

// ---------------------------------------------------------------------------------------------
// Start of the service

namespace {

[[noreturn]] void thread_start_failed(int error) {
    std::fprintf(stderr, "trelm : médias : impossible de démarrer un fil de travail : %s\n", std::strerror(error));
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors, so the message is flushed explicitly
    // first.
    std::_Exit(1);
}

void* run_thread_body(void* raw) {
    // Takes ownership of the heap copy made by start_thread and deletes it when the body returns.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return nullptr;
}

// Unnamed, default stack, never joined.
void start_thread(std::function<void()> body) {
    // The body goes on the heap because pthread_create passes a single pointer. The new thread
    // takes ownership only if creation succeeds.
    auto* owned = new std::function<void()>(std::move(body));
    pthread_t thread;
    int created = pthread_create(&thread, nullptr, run_thread_body, owned);
    if (created != 0) {
        delete owned;
        thread_start_failed(created);
    }
    // Detached, so the thread's resources are released when it ends without anyone joining it.
    pthread_detach(thread);
}

}  // namespace

std::shared_ptr<MediaShared> build_media_shared(std::optional<std::filesystem::path> media_dir,
                                                const store::SharedStore& store,
                                                std::shared_ptr<account::ArtworkCredentials> artwork_credentials,
                                                const std::map<std::string, std::string>& endpoints) {
    auto shared = std::make_shared<MediaShared>();
    shared->media_dir = std::move(media_dir);
    shared->store = store;
    // Copied here before the same pointer is moved into the artwork source below; reversing the
    // two steps would leave shared holding null.
    shared->artwork_credentials = artwork_credentials;
    auto steam_images = std::make_shared<SteamImageSource>();
    // Each image source gets its own HTTP client.
    steam_images->agent = std::make_shared<platform::HttpClient>();
    steam_images->art_base = platform::service_base(endpoints, "steamArt", "https://cdn.akamai.steamstatic.com");
    steam_images->store_assets_base =
        platform::service_base(endpoints, "steamStoreAssets", "https://shared.akamai.steamstatic.com");
    steam_images->community_base =
        platform::service_base(endpoints, "steamCommunityImages", shipped_community_images);
    shared->steam_images = std::move(steam_images);
    auto artwork = std::make_shared<ArtworkSource>();
    artwork->agent = std::make_shared<platform::HttpClient>();
    artwork->credentials = std::move(artwork_credentials);
    artwork->api_base = platform::service_base(endpoints, "steamGridDb", "https://www.steamgriddb.com");
    artwork->images_base = platform::service_base(endpoints, "steamGridDbImages", "https://cdn2.steamgriddb.com");
    shared->artwork_source = std::move(artwork);
    return shared;
}

std::shared_ptr<MediaService> start_media_service(std::shared_ptr<MediaShared> shared) {
    // Three queues chain the workers: cache reads, CDN fetches and artwork. Readers and fetchers
    // pass work onward through copies of the fetch and artwork senders.
    auto read_queue = make_job_queue<MediaJob>(queue_capacity);
    auto fetch_queue = make_job_queue<FetchJob>(queue_capacity);
    auto artwork_queue = make_job_queue<MediaJob>(queue_capacity);
    JobSender<FetchJob> fetch_sender = std::move(fetch_queue.first);
    JobSender<MediaJob> artwork_sender = std::move(artwork_queue.first);
    // The two reader threads share one receiver, and so do the four fetcher threads, so each pool
    // draws from a single queue. The artwork and icon-check receivers each go to one thread only.
    auto readers = std::make_shared<SharedReceiver<MediaJob>>(std::move(read_queue.second));
    auto fetchers = std::make_shared<SharedReceiver<FetchJob>>(std::move(fetch_queue.second));
    for (int i = 0; i < 2; ++i)
        start_thread([readers, fetch_sender, artwork_sender, shared] {
            cache_read_worker(*readers, fetch_sender, artwork_sender, shared);
        });
    for (int i = 0; i < 4; ++i)
        start_thread([fetchers, artwork_sender, shared] { cdn_fetch_worker(*fetchers, artwork_sender, shared); });
    auto artwork = std::make_shared<JobReceiver<MediaJob>>(std::move(artwork_queue.second));
    start_thread([artwork, shared]() mutable { artwork_worker(std::move(*artwork), shared); });
    auto icon_check_queue = make_job_queue<StaleIconCheck>(queue_capacity);
    auto icon_checks = std::make_shared<JobReceiver<StaleIconCheck>>(std::move(icon_check_queue.second));
    start_thread([icon_checks, shared]() mutable { icon_check_worker(std::move(*icon_checks), shared); });
    // The service keeps just the two senders that admission uses, read jobs and icon checks; the
    // workers hold everything else.
    auto service = std::make_shared<MediaService>();
    service->read_jobs = std::move(read_queue.first);
    service->icon_checks = std::move(icon_check_queue.first);
    service->shared_state = std::move(shared);
    return service;
}

}  // namespace trelm::media
