// The store details of a game: the application-details request in French, the strict reading of
// its answer into a cleaned `StoredDetails`, the list file's record, the `DetailsState` view and
// its flow. The reader of the file checks exactly what the cleaner produces.
#include <charconv>
#include <unordered_set>

#include "media/listing_flow.h"

namespace trelm::media {
namespace {

using app::JsonValue;
using Outcome = ListingOutcome<StoredDetails>;

// Caps the details answer body at 1048576 bytes (1 MiB), passed to the request as its body_limit.
constexpr std::size_t details_body_limit = 1048576;

// Used for an answer whose shape is wrong: a non-number steam_appid, a non-string description or
// non-array genres.
Outcome invalid() { return Outcome{Outcome::Invalid}; }

// A record carrying only its outcome, with no description and no genres; read_details_record
// accepts such a record only when that outcome is not Ok.
StoredDetails without_details(ListOutcome outcome) {
    StoredDetails record;
    record.outcome = outcome;
    return record;
}

Outcome read_details_data(const JsonValue& data, std::uint32_t app_id) {
    // An absent steam_appid is accepted as is; a present one must read as an unsigned number, or
    // the whole answer is invalid.
    if (auto steam_appid = data.find("steam_appid"); steam_appid) {
        auto number = json_unsigned(*steam_appid, UINT64_MAX);
        if (!number) return invalid();
        // A well-formed answer about another app, say 570 when 440 was asked, is still a fetched
        // result, marked Unusable rather than Invalid.
        if (*number != app_id) return Outcome::fetched(without_details(ListOutcome::Unusable));
    }
    StoredDetails record;
    // Absent and null both leave the description empty; any other non-string value makes the
    // answer invalid.
    if (auto text = data.find("short_description"); text && !text->is_null()) {
        if (!text->is_string()) return invalid();
        // Text that clean_store_text turns down is dropped without refusing the answer; kept text
        // is shortened.
        if (auto cleaned = clean_store_text(text->text))
            record.description = shorten_description(*cleaned);
    }
    // Same rule as the description: absent or null means no genres, anything but an array is
    // invalid.
    if (auto genres = data.find("genres"); genres && !genres->is_null()) {
        if (!genres->is_array()) return invalid();
        record.genres = collect_genres(*genres);
    }
    // Ok exactly when there is content and None otherwise, the same pairing read_details_record
    // demands of a stored record.
    record.outcome = record.description || !record.genres.empty() ? ListOutcome::Ok : ListOutcome::None;
    return Outcome::fetched(std::move(record));
}

class DetailsFetcher : public ListingFetcher<StoredDetails> {
public:
    explicit DetailsFetcher(std::string base) : url_(std::move(base) + "/api/appdetails") {}

    Outcome fetch_listing(std::uint32_t app_id) override {
        platform::HttpRequest request;
        request.url = url_;
        // One app id per request, filtered to genres and basic data, in French.
        request.query = {{"appids", decimal_text(app_id)}, {"filters", "genres,basic"}, {"l", "french"}};
        request.user_agent = "Trelm/0.1 (game details)";
        request.default_accept = false;
        request.body_limit = details_body_limit;
        // When the store call ends early, its outcome comes from ended_outcome and the body is
        // never read.
        auto answer = get_store_answer(agent_, request, RefusalRule::StoreBackOff);
        if (answer.ended) return ended_outcome<StoredDetails>(answer);
        return read_details_answer(answer.body, app_id);
    }

private:
    std::string url_;
    platform::HttpClient agent_;
};

}  // namespace

// read_app_details reads the answer for this app id and calls read_details_data on the data object
// it finds.
Outcome read_details_answer(std::string_view body, std::uint32_t app_id) {
    return read_app_details<StoredDetails>(body, app_id, [app_id](const JsonValue& data) {
        return read_details_data(data, app_id);
    });
}

// Any repeated key, a version other than 1, text failing is_clean_stored_text, more than
// genres_kept genres, a duplicate genre or an outcome that disagrees with the content makes the
// record nullopt.
std::optional<StoredDetails> read_details_record(std::string_view bytes) {
    auto root = app::parse_strict_json(bytes, {.refuse_repeated_keys = true});
    if (!root || !root->is_object()) return std::nullopt;
    auto v = root->find("v");
    auto outcome = root->find("outcome");
    auto genres = root->find("genres");
    if (!v || !outcome || !genres) return std::nullopt;
    StoredDetails record;
    auto version = json_unsigned(*v, UINT32_MAX);
    auto read_outcome = parse_list_outcome(*outcome, true);
    if (!version || *version != 1 || !read_outcome || !genres->is_array()) return std::nullopt;
    record.outcome = *read_outcome;
    if (auto description = root->find("description"); description && !description->is_null()) {
        if (!description->is_string()) return std::nullopt;
        const auto& text = description->text;
        if (!is_clean_stored_text(text, description_limit)) return std::nullopt;
        record.description = text;
    }
    if (genres->items.size() > genres_kept) return std::nullopt;
    std::unordered_set<std::string> seen;
    for (const auto& genre : genres->items) {
        if (!genre.is_string()) return std::nullopt;
        const auto& text = genre.text;
        // seen.insert returns false on a repeat, so a list such as ["Action", "Action"] refuses
        // the whole record.
        if (!is_clean_stored_text(text, genre_limit) || !seen.insert(text).second) return std::nullopt;
        record.genres.push_back(text);
    }
    bool has_content = record.description || !record.genres.empty();
    // For example outcome Ok with no description and no genres, or None with one genre, is
    // refused.
    if (has_content != (record.outcome == ListOutcome::Ok)) return std::nullopt;
    return record;
}

std::string write_details_record(const StoredDetails& record) {
    app::Json out;
    out["v"] = record.v;
    out["outcome"] = std::string(list_outcome_text(record.outcome));
    // An absent description is written as null, which read_details_record reads back as absent;
    // only a v of 1 reads back at all.
    out["description"] = record.description ? app::Json(*record.description) : app::Json(nullptr);
    out["genres"] = record.genres;
    return out.dump();
}

app::Json build_details_state(const StoredDetails& record, FileTicks fetched, FileTicks now) {
    app::Json view;
    // Ok shows as available, None as none, and every other outcome as unusable.
    view["kind"] = record.outcome == ListOutcome::Ok ? "available" : record.outcome == ListOutcome::None ? "none" : "unusable";
    view["description"] = record.description ? app::Json(*record.description) : app::Json(nullptr);
    view["genres"] = record.genres;
    // An Ok record goes stale after ok_span, any other after short_span.
    bool stale = listing_stale(fetched, now, record.outcome == ListOutcome::Ok ? ok_span : short_span);
    add_common_keys(view, fetched, stale);
    return view;
}

app::Json load_details_state(StoreListings& listings, std::uint32_t app_id) {
    // Fallback view handed to stored_listing_state, with the same keys as a built view: kind
    // unloaded, null description, empty genres.
    app::Json unloaded;
    unloaded["kind"] = "unloaded";
    unloaded["description"] = nullptr;
    unloaded["genres"] = app::Json::array();
    app::Json view = stored_listing_state(listings, app_id, ListingKind::Details, read_details_record, build_details_state,
                                          std::move(unloaded));
    // retryAfter is added to every view, stored or fallback, from the store gate's cooldown
    // through time_or_null.
    view["retryAfter"] = time_or_null(store_gate_cooldown(listings.store_cooldown));
    return view;
}

app::CommandResult<app::Json> details_listing_task(StoreListings& listings, std::uint32_t app_id, bool force) {
    auto flow = store_listing_flow(
        listings, ListingKind::Details, listings.details, [&] { return load_details_state(listings, app_id); },
        [&] {
            // A fresh result's view uses the write time as both its fetch time and the current
            // time.
            return flow_outcome(listings.details.fetcher->fetch_listing(app_id), write_details_record,
                                [](const StoredDetails& record, FileTicks now) { return build_details_state(record, now, now); });
        });
    return run_listing_flow(flow, app_id, force);
}

std::shared_ptr<ListingFetcher<StoredDetails>> details_fetcher(std::string store_base) {
    return std::make_shared<DetailsFetcher>(std::move(store_base));
}

}  // namespace trelm::media
