// The stand-ins of the two fetching stages. Until picture downloads exist, a Steam image
// fetcher and the SteamGridDB worker end every current job without a picture; nothing here
// touches the network or the folder. A job that is no longer current is dropped unanswered.
#include "media/media.h"

namespace trelm::media {
namespace {

void end_without_picture(MediaShared& shared, const MediaJob& job) {
    if (!is_current_job(shared, job)) return;
    complete_media_job(shared, job, nullptr, false, false);
}

}  // namespace

void cdn_fetch_worker(SharedReceiver<FetchJob>& fetch_jobs, JobSender<MediaJob> artwork_jobs,
                      std::shared_ptr<MediaShared> shared) {
    (void)artwork_jobs;  // covers Steam lacks go on here once downloads exist
    while (auto fetch = fetch_jobs.receive()) end_without_picture(*shared, fetch->job);
}

void artwork_worker(JobReceiver<MediaJob> artwork_jobs, std::shared_ptr<MediaShared> shared) {
    while (auto job = artwork_jobs.receive()) end_without_picture(*shared, *job);
}

}  // namespace trelm::media
