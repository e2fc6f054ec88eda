// The six store-list commands and the setup of their sources. The read commands answer the
// cached view and never ask Steam; the refreshes run their flow on the task pool, and one broken
// off by an exception answers its kind's "could not be read" text.
#include "app/dispatcher.h"
#include "media/listing_flow.h"

namespace trelm::media {

std::shared_ptr<StoreListings> make_store_listings(const std::map<std::string, std::string>& endpoints,
                                                   std::shared_ptr<MediaShared> shared) {
    auto listings = std::make_shared<StoreListings>();
    std::string store_base = platform::service_base(endpoints, "steamStore", shipped_steam_store);
    const std::string& assets_base = shared->steam_images->store_assets_base;
    // In kind order: screenshots, details, reviews; each fetcher with its own client.
    listings->screenshots.fetcher = screenshots_fetcher(store_base, assets_base);
    listings->screenshots.messages = &screenshots_messages;
    listings->details.fetcher = details_fetcher(store_base);
    listings->details.messages = &details_messages;
    listings->reviews.fetcher = reviews_fetcher(platform::service_base(endpoints, "steamWebApi", shipped_steam_web_api));
    listings->reviews.messages = &reviews_messages;
    listings->shared = std::move(shared);
    return listings;
}

namespace {

using app::Call;
using app::States;

StoreListings& listings_of(const States& states) {
    auto media = states.get<MediaService>();
    if (!media || !media->store_lists) trelm_panic("listes du magasin absentes");
    return *media->store_lists;  // set once by the setup hook and kept for the whole run
}

template <app::Json (*Load)(StoreListings&, std::uint32_t)>
void read_command(Call& call, const States& states, const ListingMessages& messages) {
    app::ArgReader args(call.command, call.args);
    DECODE(app_id, args.app_id("appId"));
    if (app_id == 0)
        return call.resolver.answer(fail(app::CommandError{app::ErrorKind::InvalidAppId, std::string(messages[6])}));
    call.resolver.resolve(Load(listings_of(states), app_id));
}

template <app::CommandResult<app::Json> (*Task)(StoreListings&, std::uint32_t, bool)>
void refresh_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(app_id, args.app_id("appId"));
    DECODE(force, args.flag("force"));
    call.resolver.answer(Task(listings_of(states), app_id, force));
}

}  // namespace

void register_store_list_commands(app::CommandTable& table) {
    using app::CommandMode;
    table.add("get_store_details", CommandMode::Task,
              [](Call& call, const States& states) { read_command<load_details_state>(call, states, details_messages); });
    table.add("get_screenshots", CommandMode::Task, [](Call& call, const States& states) {
        read_command<load_screenshots_state>(call, states, screenshots_messages);
    });
    table.add("get_store_reviews", CommandMode::Task,
              [](Call& call, const States& states) { read_command<load_reviews_state>(call, states, reviews_messages); });
    auto unavailable = [](std::string_view text) {
        return app::CommandError{app::ErrorKind::SteamUnavailable, std::string(text)};
    };
    table.add("refresh_store_details", CommandMode::Task, refresh_command<details_listing_task>,
              unavailable(task_failed::details));
    table.add("refresh_screenshots", CommandMode::Task, refresh_command<screenshots_listing_task>,
              unavailable(task_failed::screenshots));
    table.add("refresh_store_reviews", CommandMode::Task, refresh_command<reviews_listing_task>,
              unavailable(task_failed::reviews));
}

}  // namespace trelm::media
