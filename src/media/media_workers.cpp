// The four Steam image fetchers: the checks that keep Trelm from asking Steam again for what it
// lacks or cannot give now (the kind's back-off first, then the picture's cooldown), the
// download, and what each outcome leaves behind: the stored picture, a "missing" marker, a
// cooldown or a back-off. A cover Steam lacks may go on to the SteamGridDB worker.
#include "media/media.h"

namespace trelm::media {
namespace {

using Outcome = ImageFetch::Outcome;

constexpr std::chrono::seconds cooldown_span{300};
constexpr std::chrono::seconds unavailable_backoff{20};

void complete_without_picture(MediaShared& shared, const MediaJob& job) {
    complete_media_job(shared, job, nullptr, false, false);
}

bool still_wanted(MediaShared& shared, const MediaJob& job) {
    return is_current_job(shared, job) && is_icon_wanted(shared, job);
}

ImageFetch fetch_screenshot_job(MediaShared& shared, const MediaKey& key) {
    auto list = read_stored_screenshots(shared, key.app_id);
    if (!list) return ImageFetch::of(Outcome::Refused);
    for (const StoredShot& shot : list->items) {
        if (fnv1a_64(shot.full) != key.kind.url_hash) continue;
        return shared.steam_images->fetch_screenshot(key.app_id, key.kind.full ? shot.full : shot.thumb);
    }
    return ImageFetch::of(Outcome::Refused);
}

// Answers whether the picture may still be given (the icon is wanted); stores it when it can.
bool store_image(MediaShared& shared, const MediaJob& job, const ValidatedImage& image) {
    CacheFolderGuard guard(shared);
    if (!is_icon_wanted(shared, job)) return false;
    auto path = media_file_path(shared.media_dir, job.key, file_kind_image);
    if (!path || !guard.has_folder_lock()) return true;
    if (!write_counted(guard, shared, *path, image.bytes, {CountedFile::Class::Image}).ok()) return true;
    // A picture from Steam replaces any SteamGridDB picture and any marker.
    for (std::string_view kind : {file_kind_missing, file_kind_external_missing, file_kind_external})
        if (auto marker = media_file_path(shared.media_dir, job.key, kind)) (void)platform::cache::remove_file_at(*marker);
    return true;
}

void write_missing_marker(MediaShared& shared, const MediaJob& job) {
    CacheFolderGuard guard(shared);
    if (!guard.has_folder_lock() || !is_icon_wanted(shared, job)) return;
    if (auto path = media_file_path(shared.media_dir, job.key, file_kind_missing))
        (void)write_counted(guard, shared, *path, {}, {CountedFile::Class::Missing});
}

}  // namespace

std::optional<MonotonicInstant>& backoff_of(MediaState& state, MediaKindTag tag) {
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
    trelm_panic("type d’image inconnu");
}

const std::optional<MonotonicInstant>& backoff_of(const MediaState& state, MediaKindTag tag) {
    return backoff_of(const_cast<MediaState&>(state), tag);
}

bool later_than(const std::optional<MonotonicInstant>& instant, MonotonicInstant now) {
    return instant && *instant > now;
}

void set_steam_backoff(MediaShared& shared, MediaKindTag kind, std::chrono::nanoseconds duration) {
    MonotonicInstant until = shared.monotonic_now() + duration;
    std::lock_guard lock(shared.state_mutex);
    auto& field = backoff_of(shared.state, kind);
    if (!field || *field < until) field = until;
}

void record_failure_cooldown(MediaShared& shared, const MediaKey& key) {
    MonotonicInstant now = shared.monotonic_now();
    std::lock_guard lock(shared.state_mutex);
    auto& cooldowns = shared.state.failure_cooldowns;
    std::erase_if(cooldowns, [now](const auto& entry) { return entry.second <= now; });
    if (cooldowns.size() >= cooldown_limit) {
        auto earliest = cooldowns.begin();
        for (auto it = cooldowns.begin(); it != cooldowns.end(); ++it)
            if (it->second < earliest->second) earliest = it;
        cooldowns.erase(earliest);
    }
    cooldowns[key] = now + cooldown_span;
}

void hand_on_to_artwork(MediaShared& shared, const MediaJob& job, bool artwork_allowed,
                        const JobSender<MediaJob>& artwork_jobs) {
    if (!artwork_allowed || job.key.kind.tag != MediaKindTag::Cover) return complete_without_picture(shared, job);
    MonotonicInstant now = shared.monotonic_now();
    bool open;
    {
        std::lock_guard lock(shared.state_mutex);
        open = !later_than(shared.state.artwork_backoff_until, now) && !shared.state.artwork_unavailable;
    }
    if (!open || !artwork_jobs.try_send(job)) complete_without_picture(shared, job);
}

void fetch_steam_job(MediaShared& shared, const FetchJob& fetch, const JobSender<MediaJob>& artwork_jobs) {
    const MediaJob& job = fetch.job;
    if (!is_current_job(shared, job)) return;
    // A service built without image sources (tests of the read side) ends every job here.
    if (!shared.steam_images || !is_icon_wanted(shared, job)) return complete_without_picture(shared, job);

    bool cooling = false;
    bool backed_off;
    {
        MonotonicInstant now = shared.monotonic_now();
        std::lock_guard lock(shared.state_mutex);
        auto& cooldowns = shared.state.failure_cooldowns;
        if (auto entry = cooldowns.find(job.key); entry != cooldowns.end()) {
            if (entry->second > now)
                cooling = true;
            else
                cooldowns.erase(entry);
        }
        backed_off = later_than(backoff_of(shared.state, job.key.kind.tag), now);
    }
    if (backed_off) return complete_without_picture(shared, job);
    if (cooling) return hand_on_to_artwork(shared, job, fetch.artwork_allowed, artwork_jobs);
    if (!still_wanted(shared, job)) return complete_without_picture(shared, job);

    ImageFetch fetched;
    switch (job.key.kind.tag) {
    case MediaKindTag::Cover:
    case MediaKindTag::Hero:
    case MediaKindTag::Logo:
        fetched = shared.steam_images->fetch_art(job.key);
        break;
    case MediaKindTag::Screenshot:
        // No list, or no item of that hash: the empty answer, nothing recorded.
        fetched = fetch_screenshot_job(shared, job.key);
        break;
    case MediaKindTag::AchievementIcon:
        fetched = shared.steam_images->fetch_achievement_icon(
            job.key.app_id, achievement_icon_file_name(job.key.kind.icon_name(), job.key.kind.png));
        break;
    }
    if (!still_wanted(shared, job)) return complete_without_picture(shared, job);

    switch (fetched.outcome) {
    case Outcome::Found:
        if (!store_image(shared, job, *fetched.image)) return complete_without_picture(shared, job);
        return complete_media_job(shared, job, std::move(fetched.image), false, false);
    case Outcome::Absent:
        write_missing_marker(shared, job);
        return hand_on_to_artwork(shared, job, fetch.artwork_allowed, artwork_jobs);
    case Outcome::Invalid:
        record_failure_cooldown(shared, job.key);
        return hand_on_to_artwork(shared, job, fetch.artwork_allowed, artwork_jobs);
    case Outcome::RateLimited:
        set_steam_backoff(shared, job.key.kind.tag, fetched.retry_after);
        return complete_without_picture(shared, job);
    case Outcome::Unavailable:
        set_steam_backoff(shared, job.key.kind.tag, unavailable_backoff);
        return complete_without_picture(shared, job);
    case Outcome::Refused:
        return complete_without_picture(shared, job);
    }
}

void cdn_fetch_worker(SharedReceiver<FetchJob>& fetch_jobs, JobSender<MediaJob> artwork_jobs,
                      std::shared_ptr<MediaShared> shared) {
    while (auto fetch = fetch_jobs.receive()) fetch_steam_job(*shared, *fetch, artwork_jobs);
}

void artwork_worker(JobReceiver<MediaJob> artwork_jobs, std::shared_ptr<MediaShared> shared) {
    while (auto job = artwork_jobs.receive()) fetch_artwork_job(*shared, *job);
}

}  // namespace trelm::media
