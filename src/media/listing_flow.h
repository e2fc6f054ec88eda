// Inside the store lists: the flow every refresh runs, written once over what differs by kind,
// and the helpers the three kinds share. Not for other subsystems.
#pragma once

#include <functional>

#include "media/store_lists.h"

namespace trelm::media {

enum class HoldBack { Clear, Active, StoreUnreadable };

// One fetch as the flow sees it: the record already written as its file bytes, and the view it
// gives at a fetch time.
struct FlowOutcome {
    enum Kind { Fetched, RateLimited, Network, Invalid } kind = Invalid;
    std::string bytes;
    std::function<app::Json(FileTicks now)> build;
    std::uint64_t back_off_seconds = 0;
    std::optional<std::string> retry_after;
};

struct ListingFlow {
    ListingKind kind;
    const ListingMessages* messages;
    StoreGate* gate;
    Cooldown* cooldown;  // the kind's cooldown: network failures hold it 20 s
    MediaShared* shared;
    const app::Clock* clock;
    std::function<app::Json()> load;                          // the loader, retryAfter filled
    std::function<std::optional<app::Instant>()> retry_after;  // the kind's retryAfter
    std::function<FlowOutcome()> fetch;
    std::function<void(const FlowOutcome&)> rate_limited;
    std::function<HoldBack()> hold_back;  // reviews only
    std::string_view store_unreadable_message;
};

app::CommandResult<app::Json> run_listing_flow(const ListingFlow& flow, std::uint32_t app_id, bool force);

// The flow of a list fetched from the store (details, screenshots): both share the store's
// cooldown and its Retry-After rule, and have no database hold-back.
template <typename Stored>
ListingFlow store_listing_flow(StoreListings& listings, ListingKind kind, ListingSource<Stored>& source,
                               std::function<app::Json()> load, std::function<FlowOutcome()> fetch) {
    return ListingFlow{
        .kind = kind,
        .messages = source.messages,
        .gate = source.gate.get(),
        .cooldown = &listings.store_cooldown,
        .shared = listings.shared.get(),
        .clock = listings.clock.get(),
        .load = std::move(load),
        .retry_after = [&listings] { return store_gate_cooldown(listings.store_cooldown); },
        .fetch = std::move(fetch),
        .rate_limited = [&listings](const FlowOutcome& outcome) {
            store_gate_set_cooldown(listings.store_cooldown, std::chrono::seconds(outcome.back_off_seconds),
                                    listings.clock->now());
        },
        .hold_back = {},
        .store_unreadable_message = {},
    };
}

// Turns a kind's outcome into the flow's, the record written by `write`, the view by `build`.
template <typename Stored, typename Write, typename Build>
FlowOutcome flow_outcome(ListingOutcome<Stored> outcome, Write write, Build build) {
    FlowOutcome flowing;
    flowing.kind = static_cast<FlowOutcome::Kind>(outcome.kind);
    flowing.back_off_seconds = outcome.back_off_seconds;
    flowing.retry_after = std::move(outcome.retry_after);
    if (outcome.kind == ListingOutcome<Stored>::Fetched) {
        flowing.bytes = write(*outcome.list);
        flowing.build = [list = std::move(*outcome.list), build](FileTicks now) { return build(list, now); };
    }
    return flowing;
}

std::optional<ListOutcome> parse_list_outcome(const app::JsonValue& value, bool unusable_allowed);
// Stale when the fetch time is later than now or at least `span` before it (100-ns ticks).
bool listing_stale(FileTicks fetched, FileTicks now, std::chrono::seconds span);
app::Json time_or_null(const std::optional<app::Instant>& instant);
// fetchedAt, stale, needsRefresh, retryAfter (null) and message (null), in that order; without a
// fetch time, the unloaded view's values.
void add_common_keys(app::Json& view, std::optional<FileTicks> fetched, bool stale);

// A kind's view from its list file: `build(record, written, now)` of the record `read` finds in
// it, or `unloaded` with the common keys when there is none. The caller sets retryAfter.
template <typename Read, typename Build>
app::Json stored_listing_state(StoreListings& listings, std::uint32_t app_id, ListingKind kind, Read read, Build build,
                               app::Json unloaded) {
    if (auto file = read_listing(*listings.shared, app_id, kind)) {
        if (auto record = read(file->bytes))
            return build(*record, file->written, ticks_from_instant(listings.clock->now()));
    }
    add_common_keys(unloaded, std::nullopt, false);
    return unloaded;
}

inline constexpr std::chrono::seconds ok_span{604800};
inline constexpr std::chrono::seconds short_span{86400};

std::string decimal_text(std::uint64_t value);

// Which answers count as a refusal: 403, 429 and 503 with a back-off from `retry_after_seconds`
// (the store), or 429 and 503 with the raw header (the Web API reviews; a 403 is Invalid).
enum class RefusalRule { StoreBackOff, RawHeader };

// One request of a fetcher: a 200 answer's whole body, or the outcome that ends the fetch
// (`ended` set). Any other 5xx and a broken transfer are Network; a body past the limit and any
// other status, redirects included, are Invalid.
struct StoreAnswer {
    std::optional<int> ended;  // a ListingOutcome kind
    std::string body;
    std::uint64_t back_off_seconds = 0;
    std::optional<std::string> retry_after;
};
StoreAnswer get_store_answer(platform::HttpClient& agent, const platform::HttpRequest& request, RefusalRule rule);

// Reads the envelope of an application-details answer (one member named after app_id, holding
// a Boolean `success` and a `data` object) and hands `data` to `read_data`. Steam having nothing
// for the game (`success` false, or `data` an empty array) is a record of outcome None.
template <typename Stored, typename ReadData>
ListingOutcome<Stored> read_app_details(std::string_view body, std::uint32_t app_id, ReadData read_data) {
    using Outcome = ListingOutcome<Stored>;
    auto root = app::parse_strict_json(body);
    if (!root || !root->is_object() || root->members.size() != 1) return Outcome{Outcome::Invalid};
    auto entry = root->find(decimal_text(app_id));
    if (!entry || !entry->is_object()) return Outcome{Outcome::Invalid};
    auto success = entry->find("success");
    if (!success || success->kind != app::JsonValue::Kind::Boolean) return Outcome{Outcome::Invalid};
    if (!success->boolean) return Outcome::fetched(Stored{});
    auto data = entry->find("data");
    if (!data) return Outcome{Outcome::Invalid};
    if (data->is_array() && data->items.empty()) return Outcome::fetched(Stored{});
    if (!data->is_object()) return Outcome{Outcome::Invalid};
    return read_data(*data);
}

template <typename Stored>
ListingOutcome<Stored> ended_outcome(StoreAnswer& answer) {
    return {static_cast<typename ListingOutcome<Stored>::Kind>(*answer.ended), std::nullopt, answer.back_off_seconds,
            std::move(answer.retry_after)};
}

}  // namespace trelm::media
