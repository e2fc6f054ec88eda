// The review summary of a game: the Web API request (without any key), the strict reading of its
// answer into a `StoredReviews`, the list file's record, the `ReviewsState` view and its flow.
// The reviews respect the Steam hold-back of the database and extend it when Steam refuses, so a
// refusal here also holds back the synchronisation and outlives a restart.
#include "media/listing_flow.h"
#include "steam/steam.h"

namespace trelm::media {
namespace {

using app::JsonValue;
using Outcome = ListingOutcome<StoredReviews>;

// The answer body is capped at 262144 bytes (256 KiB) through `request.body_limit`; only the
// summary is read from it.
constexpr std::size_t reviews_body_limit = 262144;
constexpr std::string_view reviews_path = "/IUserReviewsService/GetAppReviews/v1/";

// Score n (1 to 9) maps to `review_labels[n - 1]`. The labels serve both for display in
// `review_label` and for checking Steam's `review_score_desc` in `review_label_matches`.
constexpr std::string_view review_labels[9] = {
    "extrêmement négatives", "très négatives", "négatives", "plutôt négatives", "moyennes",
    "plutôt positives",      "positives",      "très positives", "extrêmement positives",
};

Outcome invalid() { return Outcome{Outcome::Invalid}; }

// The record's members by position: the object form (only the named keys, each at most once)
// or the array form of exactly `names.size()` values. Missing members are null.
template <std::size_t N>
std::optional<std::array<const JsonValue*, N>> members_of(const JsonValue& value, const std::array<std::string_view, N>& names) {
    // Every slot starts at the address of this one default value, so callers test `is_null()` on a
    // slot instead of checking for a null pointer.
    static const JsonValue absent;
    std::array<const JsonValue*, N> found;
    found.fill(&absent);
    if (value.is_array()) {
        // The array form must have exactly N items. A 3-item array read with N = 4 is refused, not
        // padded.
        if (value.items.size() != N) return std::nullopt;
        for (std::size_t i = 0; i < N; ++i) found[i] = &value.items[i];
        return found;
    }
    if (!value.is_object()) return std::nullopt;
    // Each key is looked up linearly in `names`. A repeated key would overwrite its slot, so
    // readers parse with `refuse_repeated_keys` to keep the "at most once" rule.
    for (const auto& [name, member] : value.members) {
        std::size_t i = 0;
        while (i < N && names[i] != name) ++i;
        if (i == N) return std::nullopt;  // an unknown key
        found[i] = &member;
    }
    return found;
}

// Fetches one app's review summary from the Web API base followed by `reviews_path`; each fetcher
// owns its own `HttpClient`.
class ReviewsFetcher : public ListingFetcher<StoredReviews> {
public:
    // The path starts with '/', so it is appended to the base as is.
    explicit ReviewsFetcher(std::string base) : url_(std::move(base) + std::string(reviews_path)) {}

    // Asks for one review per page in all languages with French display text; only
    // `response.query_summary` of the answer is read.
    Outcome fetch_listing(std::uint32_t app_id) override {
        platform::HttpRequest request;
        request.url = url_;
        request.query = {{"input_json", "{\"appid\":" + decimal_text(app_id) +
                                            ",\"display_language\":\"french\",\"language\":[\"all\"],"
                                            "\"num_per_page\":1,\"purchase_type\":1}"}};
        request.user_agent = "Trelm/0.1 (game reviews)";
        request.default_accept = false;
        request.body_limit = reviews_body_limit;
        // An answer that ended (refusal or failure) is turned into its outcome by `ended_outcome`;
        // only a delivered body reaches the parser.
        auto answer = get_store_answer(agent_, request, RefusalRule::RawHeader);
        if (answer.ended) return ended_outcome<StoredReviews>(answer);
        return read_reviews_answer(answer.body);
    }

private:
    std::string url_;
    platform::HttpClient agent_;
};

}  // namespace

// Panics outside 1..9, so callers pass only scores that went through the 1..9 checks of the
// readers.
std::string_view review_label(std::uint8_t score) {
    if (score < 1 || score > 9) trelm_panic("note d’avis hors des bornes");
    return review_labels[score - 1];
}

// Trusts a score only when Steam's own description agrees with it. Any score outside 1..9, a
// non-object summary, or a missing or non-string `review_score_desc` gives false.
bool review_label_matches(std::uint64_t score, const JsonValue& query_summary) {
    if (score < 1 || score > 9 || !query_summary.is_object()) return false;
    auto desc = query_summary.find("review_score_desc");
    if (!desc || !desc->is_string()) return false;
    const auto& text = desc->text;
    std::string_view label = review_labels[score - 1];
    if (text == label) return true;
    // Steam may write the summary as a label shown alone, with a capital first letter. Every
    // label begins with an ASCII letter.
    std::string capital(label);
    // The shift is valid because each label's first byte is a lowercase ASCII letter; the accented
    // letters come later. For score 9, "extrêmement positives" becomes "Extrêmement positives".
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    return text == capital;
}

Outcome read_reviews_answer(std::string_view body) {
    auto root = app::parse_strict_json(body);
    // The root must be an object holding an object `response`; any other shape makes the whole
    // answer Invalid.
    if (!root || !root->is_object()) return invalid();
    auto response = root->find("response");
    if (!response || !response->is_object()) return invalid();
    StoredReviews record;
    // An empty `response` object yields a default `StoredReviews`, with the outcome left as the
    // type sets it.
    if (response->members.empty()) return Outcome::fetched(record);
    auto summary = response->find("query_summary");
    if (!summary || !summary->is_object()) return invalid();

    std::optional<std::uint8_t> score;
    // A score above 255, a non-number, or one whose label does not match is silently dropped
    // rather than making the answer Invalid.
    if (auto candidate = summary->find("review_score"); candidate) {
        auto number = json_unsigned(*candidate, 255);
        if (number && review_label_matches(*number, *summary)) score = static_cast<std::uint8_t>(*number);
    }
    auto count = [&](const char* name) -> std::optional<std::uint64_t> {
        auto found = summary->find(name);
        if (!found) return std::nullopt;
        return json_unsigned(*found, UINT32_MAX);
    };
    auto positive = count("total_positive");
    auto negative = count("total_negative");
    auto total = count("total_reviews");
    // Requires all three counts and an exact sum. For example, 80 + 20 == 100 is consistent, but
    // 80 + 20 against 101 is not. The sum is taken in 64 bits, so two values up to UINT32_MAX
    // cannot overflow.
    bool consistent = positive && negative && total && *positive + *negative == *total;

    record.outcome = ListOutcome::Ok;
    if (consistent) {
        // A zero total discards `record`, including its Ok outcome and any matched score, and
        // returns a default `StoredReviews`.
        if (*total == 0) return Outcome::fetched(StoredReviews{});
        record.score = score;
        record.counts = ReviewCounts{static_cast<std::uint32_t>(*positive), static_cast<std::uint32_t>(*negative)};
        return Outcome::fetched(record);
    }
    // With inconsistent counts, the answer survives only on a matched score, and the counts are
    // not kept.
    if (!score) return invalid();
    record.score = score;
    return Outcome::fetched(record);
}

// Reads the stored list file, refusing repeated keys, in the object or 4-item array form; any
// deviation yields none.
std::optional<StoredReviews> read_reviews_record(std::string_view bytes) {
    auto root = app::parse_strict_json(bytes, {.refuse_repeated_keys = true});
    if (!root) return std::nullopt;
    auto members = members_of<4>(*root, {"v", "outcome", "score", "counts"});
    if (!members) return std::nullopt;
    auto [v, outcome, score, counts] = *members;
    // `v` and `outcome` must be there; `score` and `counts` may be missing.
    if (v->is_null() || outcome->is_null()) return std::nullopt;
    auto version = json_unsigned(*v, UINT32_MAX);
    auto read_outcome = parse_list_outcome(*outcome, false);
    // Only version 1 is accepted.
    if (!version || *version != 1 || !read_outcome) return std::nullopt;
    StoredReviews record;
    record.outcome = *read_outcome;
    if (!score->is_null()) {
        // Bounds the score to 1..9, which is the range `review_label` needs.
        auto number = json_unsigned(*score, 9);
        if (!number || *number < 1) return std::nullopt;
        record.score = static_cast<std::uint8_t>(*number);
    }
    if (!counts->is_null()) {
        // The counts take the same two forms, with positive first.
        auto pair = members_of<2>(*counts, {"positive", "negative"});
        if (!pair) return std::nullopt;
        auto positive = json_unsigned(*(*pair)[0], UINT32_MAX);
        auto negative = json_unsigned(*(*pair)[1], UINT32_MAX);
        if (!positive || !negative) return std::nullopt;
        std::uint64_t sum = *positive + *negative;
        // A zero sum and a sum above UINT32_MAX are both refused. For example, 3000000000 +
        // 2000000000 is refused.
        if (sum == 0 || sum > UINT32_MAX) return std::nullopt;
        record.counts = ReviewCounts{static_cast<std::uint32_t>(*positive), static_cast<std::uint32_t>(*negative)};
    }
    bool has_content = record.score || record.counts;
    // An Ok record must carry a score or counts, and any other outcome must carry neither.
    if (has_content != (record.outcome == ListOutcome::Ok)) return std::nullopt;
    return record;
}

// Always writes the object form with all four keys, using null for an absent score or counts,
// which `read_reviews_record` reads back.
std::string write_reviews_record(const StoredReviews& record) {
    app::Json out;
    out["v"] = record.v;
    out["outcome"] = std::string(list_outcome_text(record.outcome));
    out["score"] = record.score ? app::Json(*record.score) : app::Json(nullptr);
    if (record.counts) {
        app::Json counts;
        counts["positive"] = record.counts->positive;
        counts["negative"] = record.counts->negative;
        out["counts"] = std::move(counts);
    } else {
        out["counts"] = nullptr;
    }
    return out.dump();
}

namespace {

// Builds the body shared by the "unloaded" placeholder (null record) and the loaded states; the
// label is null without a score.
app::Json reviews_content(std::string_view kind, const StoredReviews* record) {
    app::Json view;
    view["kind"] = std::string(kind);
    view["label"] = record && record->score ? app::Json(std::string(review_label(*record->score))) : app::Json(nullptr);
    view["positivePercent"] = nullptr;
    view["total"] = nullptr;
    if (record && record->counts) {
        std::uint64_t total = std::uint64_t{record->counts->positive} + record->counts->negative;
        if (total != 0 && total <= UINT32_MAX) {
            // Integer division floors the percentage: 2 positive and 1 negative give 200 / 3 = 66.
            view["positivePercent"] = std::uint64_t{record->counts->positive} * 100 / total;
            view["total"] = total;
        }
    }
    return view;
}

}  // namespace

// The kind is "available" only for Ok. Any outcome is judged stale against `short_span`.
app::Json build_reviews_state(const StoredReviews& record, FileTicks fetched, FileTicks now) {
    app::Json view = reviews_content(record.outcome == ListOutcome::Ok ? "available" : "none", &record);
    add_common_keys(view, fetched, listing_stale(fetched, now, short_span));
    return view;
}

// Shows the stored state or the "unloaded" placeholder. `retryAfter` comes from
// `effective_retry_after` over the shared store and the reviews cooldown.
app::Json load_reviews_state(StoreListings& listings, std::uint32_t app_id) {
    app::Json view = stored_listing_state(listings, app_id, ListingKind::Reviews, read_reviews_record, build_reviews_state,
                                          reviews_content("unloaded", nullptr));
    view["retryAfter"] = time_or_null(effective_retry_after(listings.shared->store, listings.reviews_cooldown, *listings.clock));
    return view;
}

// Wires the reviews into the common flow with their own gate, messages and cooldown. Steam's
// hold-back in the store is consulted before a fetch.
app::CommandResult<app::Json> reviews_listing_task(StoreListings& listings, std::uint32_t app_id, bool force) {
    ListingFlow flow{
        .kind = ListingKind::Reviews,
        .messages = listings.reviews.messages,
        .gate = listings.reviews.gate.get(),
        .cooldown = &listings.reviews_cooldown,
        .shared = listings.shared.get(),
        .clock = listings.clock.get(),
        .load = [&] { return load_reviews_state(listings, app_id); },
        .retry_after = [&] { return effective_retry_after(listings.shared->store, listings.reviews_cooldown, *listings.clock); },
        .fetch = [&] {
            // A freshly fetched record is built with fetched == now, so it is never reported
            // stale.
            return flow_outcome(listings.reviews.fetcher->fetch_listing(app_id), write_reviews_record,
                                [](const StoredReviews& record, FileTicks now) { return build_reviews_state(record, now, now); });
        },
        .rate_limited = [&](const FlowOutcome& outcome) {
            // Passes the answer's `retry_after` to `handle_rate_limited` along with both the store
            // and the reviews cooldown.
            handle_rate_limited(listings.shared->store, listings.reviews_cooldown, outcome.retry_after, *listings.clock);
        },
        .hold_back = [&] {
            auto active = steam::retry_after_active(listings.shared->store, *listings.clock);
            // No active Steam hold-back lets the fetch go ahead. A RateLimited error holds it
            // back, and any other failure reading the store is reported with the message below.
            if (active.ok()) return HoldBack::Clear;
            return active.error() == steam::SteamFailure::RateLimited ? HoldBack::Active : HoldBack::StoreUnreadable;
        },
        .store_unreadable_message =
            "Trelm n’a pas pu lire ses données locales : les avis ne sont pas demandés. Réessayez.",
    };
    return run_listing_flow(flow, app_id, force);
}

std::shared_ptr<ListingFetcher<StoredReviews>> reviews_fetcher(std::string web_api_base) {
    return std::make_shared<ReviewsFetcher>(std::move(web_api_base));
}

}  // namespace trelm::media
