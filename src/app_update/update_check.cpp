// `check_app_update`: one feed request, the feed read, then the origin rule: a release is kept
// only when its download address has the feed's scheme, host and port. Every completed check
// replaces `found_update`, so a failed or empty check leaves nothing to install.
#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

// The feed body is capped at 1 MiB; a longer body is reported as an unreadable feed.
constexpr std::size_t feed_limit = 1024 * 1024;

app::CommandError busy_error() {
    return {app::ErrorKind::UpdateBusy, std::string(app::messages::update_busy)};
}

CommandResult<std::optional<Release>> run_check(const Updater& updater) {
    auto fail_with = [](UpdateFailure failure) { return fail(map_update_error(failure, UpdateContext::Check)); };
    std::optional<Origin> feed_origin;
    // The feed address must itself have an origin before any request, because the release address
    // is later compared to it; a missing feed address fails the same way.
    if (updater.feed_url) feed_origin = url_origin(*updater.feed_url);
    if (!feed_origin) return fail_with(UpdateFailure::UnreadableFeed);

    platform::HttpRequest request;
    request.url = *updater.feed_url;
    request.headers.push_back({"Accept", "application/json"});
    request.body_limit = feed_limit;
    request.total_limit = std::chrono::seconds(30);
    request.body_of_200_only = true;
    request.stall_seconds = 30;
    auto response = updater.agent->get(request);
    // Failures are checked in order: no answer at all, then a status other than 200, then a body
    // that broke off or ran past the limit.
    if (!response.ok()) return fail_with(UpdateFailure::Http);
    if (response->status != 200) return fail_with(UpdateFailure::NoValidDocument);
    if (response->body_failure) return fail_with(UpdateFailure::Http);
    if (response->body_over_limit) return fail_with(UpdateFailure::UnreadableFeed);

    auto answer = read_feed(response->body, updater.current, updater.machine);
    if (!answer.ok()) return fail_with(answer.error());
    // A feed with no newer release is a successful check with no value.
    if (!answer->release) return std::optional<Release>();
    auto release_origin = url_origin(answer->release->url);
    if (!release_origin || !same_origin(*release_origin, *feed_origin))
        return fail(CommandError{app::ErrorKind::UpdateInvalid, std::string(messages::update_foreign_origin)});
    return std::move(answer->release);
}

}  // namespace

CommandResult<std::optional<Release>> check_app_update(AppUpdater& state, const Updater& updater) {
    // exchange returns the previous flag, so a second check, or an install already running, is
    // refused without touching found_update.
    if (state.busy.exchange(true)) return fail(busy_error());
    auto result = run_check(updater);
    {
        std::lock_guard lock(state.found_mutex);
        // The mutex is held so install_app_update never sees a half-replaced release; a successful
        // check with no release also clears it.
        if (result.ok()) state.found_update = result.value();
        else state.found_update.reset();
    }
    state.busy.store(false);
    return result;
}

app::Json update_check_json(const std::optional<Release>& release) {
    app::Json answer = app::Json::object();
    if (!release) {
        answer["kind"] = "upToDate";
        return answer;
    }
    answer["kind"] = "available";
    answer["version"] = release->version;
    // An absent date or absent notes are sent as explicit nulls, so both keys are present for
    // every available release.
    answer["date"] = release->date ? app::Json(*release->date) : app::Json(nullptr);
    answer["notes"] = release->notes ? app::Json(*release->notes) : app::Json(nullptr);
    return answer;
}

}  // namespace trelm::app_update
