// The cache read worker: the first stage of every picture request. Files are read under both
// cache locks (the access time is refreshed only with the folder lock held); decoding, the slow
// part, runs after both are released; the media-state mutex is taken once, alone, for the
// cooldown and back-off decision. No send ever blocks: a refused hand-over ends the job at once.
#include "media/media.h"

namespace trelm::media {
namespace {

namespace cache = platform::cache;

// Markers stay fresh for one day; images stay fresh for thirty.
constexpr cache::FileTime marker_lifetime = cache::file_time_ticks_per_day;
constexpr cache::FileTime image_lifetime = 30 * cache::file_time_ticks_per_day;

// Not in the future and younger than `lifetime`.
bool is_recent(cache::FileTime time, cache::FileTime now, cache::FileTime lifetime) {
    // A time in the future counts as not recent, so a file stamped ahead of the clock is treated
    // as stale.
    return time <= now && now - time < lifetime;
}

// No path, a missing file or a file that is not regular all count as not fresh.
bool marker_fresh(const MediaShared& shared, const MediaKey& key, std::string_view file_kind, cache::FileTime now) {
    auto path = media_file_path(shared.media_dir, key, file_kind);
    if (!path) return false;
    auto stat = cache::regular_file_stat(*path);
    return stat && is_recent(stat->write_time, now, marker_lifetime);
}

struct CacheLook {
    bool missing_fresh = false;
    bool external_missing_fresh = false;
    std::optional<std::string> bytes;
    bool image_fresh = false;
};

// Steps 3 to 7: everything read from the folder, under both locks.
CacheLook look_in_cache(MediaShared& shared, const MediaKey& key) {
    CacheFolderGuard guard(shared);
    CacheLook look;
    cache::FileTime now = cache::file_time_now();
    look.missing_fresh = marker_fresh(shared, key, file_kind_missing, now);
    look.external_missing_fresh = marker_fresh(shared, key, file_kind_external_missing, now);
    auto image = media_file_path(shared.media_dir, key, file_kind_image);
    if (!image) return look;
    // The read goes ahead even without the folder lock, but then it leaves the access time as it
    // is.
    auto read = cache::read_regular_file(*image, image_size_limit,
                                         guard.has_folder_lock() ? cache::AccessTime::Refresh : cache::AccessTime::Keep);
    if (!read.ok()) return look;
    // A stale image is still returned, with image_fresh false.
    look.image_fresh = is_recent(read->stat.write_time, now, image_lifetime);
    look.bytes = std::move(read->bytes);
    return look;
}

bool later_than(const std::optional<MonotonicInstant>& instant, MonotonicInstant now) {
    return instant && *instant > now;
}

const std::optional<MonotonicInstant>& backoff_of(const MediaState& state, MediaKindTag tag) {
    switch (tag) {
    case MediaKindTag::Cover:
    case MediaKindTag::Hero:
    case MediaKindTag::Logo:
        return state.art_backoff_until;
    case MediaKindTag::Screenshot:
        return state.screenshot_backoff_until;
    case MediaKindTag::AchievementIcon:
        return state.icon_backoff_until;
    }
    // Reached only for a tag outside the cases above.
    trelm_panic("type d’image inconnu");
}

void complete_without_picture(MediaShared& shared, const MediaJob& job) {
    complete_media_job(shared, job, nullptr, false, false);
}

}  // namespace

// Reads the cache first. A fresh valid image ends the job, and a stale one is delivered before the
// job goes on. The job is then handed to the fetch worker, to the artwork worker, or to neither,
// based on markers, cooldowns and back-offs.
void read_cached_job(MediaShared& shared, const MediaJob& job, const JobSender<FetchJob>& fetch_jobs,
                     const JobSender<MediaJob>& artwork_jobs) {
    if (!is_current_job(shared, job)) return;
    if (!is_icon_wanted(shared, job)) return complete_without_picture(shared, job);

    CacheLook look = look_in_cache(shared, job.key);
    if (look.bytes) {
        // A cached file that fails validation is treated as if there were none.
        if (auto valid = validate_image(std::move(*look.bytes), std::nullopt)) {
            auto image = std::make_shared<const ValidatedImage>(std::move(*valid));
            if (look.image_fresh) return complete_media_job(shared, job, std::move(image), false, false);
            // A stale image is delivered at once with the first flag set. If a fresh missing
            // marker exists, the job ends here.
            complete_media_job(shared, job, std::move(image), true, !look.missing_fresh);
            if (look.missing_fresh) return;
        }
    }
    // Checked again because the job may have been replaced during the read and decode.
    if (!is_current_job(shared, job) || !is_icon_wanted(shared, job)) return complete_without_picture(shared, job);

    bool cooldown_active;
    bool backoff_active;
    bool artwork_open;
    {
        MonotonicInstant now = std::chrono::steady_clock::now();
        std::lock_guard lock(shared.state_mutex);
        MediaState& state = shared.state;
        cooldown_active = false;
        // Expired cooldowns are erased when they are found.
        if (auto cooldown = state.failure_cooldowns.find(job.key); cooldown != state.failure_cooldowns.end()) {
            if (cooldown->second > now)
                cooldown_active = true;
            else
                state.failure_cooldowns.erase(cooldown);
        }
        backoff_active = later_than(backoff_of(state, job.key.kind.tag), now);
        artwork_open = !later_than(state.artwork_backoff_until, now) && !state.artwork_unavailable;
    }
    // The artwork fallback applies only to covers with no fresh external-missing marker, and only
    // while artwork is neither backed off nor unavailable.
    bool cover_fallback = job.key.kind.tag == MediaKindTag::Cover && !look.external_missing_fresh && artwork_open;

    bool sent;
    // A fresh missing marker, or a cooldown without a back-off, goes only to the artwork worker,
    // and only if the fallback applies. A back-off alone sends nothing. Otherwise the fetch worker
    // gets the job with the fallback flag.
    if (look.missing_fresh || (!backoff_active && cooldown_active))
        sent = cover_fallback && artwork_jobs.try_send(job);
    else if (backoff_active)
        sent = false;
    else
        sent = fetch_jobs.try_send({job, cover_fallback});
    // try_send does not wait. A refused hand-over completes the job without a picture at once.
    if (!sent) complete_without_picture(shared, job);
}

// Handles jobs one at a time until receive returns empty.
void cache_read_worker(SharedReceiver<MediaJob>& read_jobs, JobSender<FetchJob> fetch_jobs,
                       JobSender<MediaJob> artwork_jobs, std::shared_ptr<MediaShared> shared) {
    while (auto job = read_jobs.receive()) read_cached_job(*shared, *job, fetch_jobs, artwork_jobs);
}

}  // namespace trelm::media
