// The store lists of a game page: the description and genres, the screenshots list and the review
// summary. Each is fetched from Steam on demand, kept as one small JSON file in the media folder
// and shown as a state view. Refreshes run behind one gate per kind (at most four games fetched
// at once, one fetch per game) and two in-memory cooldowns; the reviews also respect and extend
// the Steam hold-back kept in the database. Every answer and every list file is outside input
// and read strictly. Lock rules: a gate's or cooldown's mutex is never held with another lock;
// the store is taken and released before a cooldown is read.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/call.h"
#include "app/command_error.h"
#include "app/strict_json.h"
#include "app/time.h"
#include "media/media.h"
#include "platform/http/http.h"
#include "store/store.h"

namespace trelm::app {
class CommandTable;
}

namespace trelm::media {

// ---------------------------------------------------------------------------------------------
// Strict JSON reading of answers and list files
// ---------------------------------------------------------------------------------------------

// Answers and list files go through the shared strict reader (app/strict_json.h): answers with
// repeated keys read as a generic reader does (the last one counts), list files refuse them.

// A JSON integer written as digits only (never 10.0, 1e1 or a sign) in 0..limit.
std::optional<std::uint64_t> json_unsigned(const app::JsonValue& value, std::uint64_t limit);

// ---------------------------------------------------------------------------------------------
// Text cleaning of store answers
// ---------------------------------------------------------------------------------------------

inline constexpr std::size_t description_limit = 1000;
inline constexpr std::size_t genre_limit = 40;
inline constexpr std::size_t genres_kept = 8;

// Controls, zero-width characters, bidirectional formats and the byte-order mark.
bool is_invisible_char(char32_t code);
// Markup and entities of a store text turned into one line of plain text; none when nothing
// is left. Four linear passes: tags, entities, spacing, trim. The input must be valid UTF-8.
std::optional<std::string> clean_store_text(std::string_view text);
// At most 1000 characters, cut at a word boundary where one is near, with "…".
std::string shorten_description(std::string_view cleaned);
// The cleaned, de-duplicated names of the answer's genre objects, at most 8.
std::vector<std::string> collect_genres(const app::JsonValue& genres);
// Whether a stored text has exactly the properties the cleaner gives it.
bool is_clean_stored_text(std::string_view text, std::size_t largest);

// ---------------------------------------------------------------------------------------------
// Gate and cooldowns
// ---------------------------------------------------------------------------------------------

inline constexpr std::size_t gate_apps_in_flight = 4;
inline constexpr std::uint64_t gate_waiters = 8;

// One per kind. The mutex guards the two fields; waking is a broadcast and each waiter keeps its
// own deadline on the steady clock.
class StoreGate {
public:
    explicit StoreGate(std::chrono::milliseconds wait_limit = std::chrono::seconds(20)) : wait_limit_(wait_limit) {}

    // Requests waiting right now; lets tests know a waiter has started waiting.
    std::uint64_t waiting() {
        std::lock_guard lock(mutex_);
        return waiters_;
    }

private:
    friend struct GateAnswer store_gate_acquire(StoreGate& gate, std::uint32_t app_id);
    friend void store_gate_release(StoreGate& gate, std::uint32_t app_id);
    std::mutex mutex_;
    std::condition_variable left_;
    std::unordered_set<std::uint32_t> in_flight_apps_;
    std::uint64_t waiters_ = 0;
    std::chrono::milliseconds wait_limit_;
};

struct GateAnswer {
    enum Kind { Permit, NoPermit, GateRefused } kind;
    int reason = 0;  // GateRefused: 0 the app is busy and may not wait, 1 too many apps
};

// May block the calling thread up to the gate's wait limit (20 s).
GateAnswer store_gate_acquire(StoreGate& gate, std::uint32_t app_id);
void store_gate_release(StoreGate& gate, std::uint32_t app_id);

// An optional end of a hold-back: the steady instant every comparison uses and its UTC twin
// shown to the page. In memory only; it only ever moves later.
class Cooldown {
private:
    friend std::optional<app::Instant> store_gate_cooldown(Cooldown& cooldown);
    friend void store_gate_set_cooldown(Cooldown& cooldown, std::chrono::nanoseconds duration, app::Instant utc_now);
    struct End {
        std::chrono::steady_clock::time_point steady;
        app::Instant utc;
    };
    std::mutex mutex_;
    std::optional<End> end_;
};

std::optional<app::Instant> store_gate_cooldown(Cooldown& cooldown);
void store_gate_set_cooldown(Cooldown& cooldown, std::chrono::nanoseconds duration, app::Instant utc_now);

// The later of the stored Steam hold-back (counted only within the hour ahead) and the cooldown.
// A store failure counts as no hold-back. Takes the store; never call with it held.
std::optional<app::Instant> effective_retry_after(const store::SharedStore& store, Cooldown& cooldown,
                                                  const app::Clock& clock);
// A refused reviews request: the raw header moves the database hold-back; when that cannot be
// written, the reviews cooldown holds 60 s instead.
void handle_rate_limited(const store::SharedStore& store, Cooldown& reviews_cooldown,
                         const std::optional<std::string>& header, const app::Clock& clock);

// ---------------------------------------------------------------------------------------------
// List files
// ---------------------------------------------------------------------------------------------

// File times: 100-nanosecond ticks since 1601-01-01 UTC.
using FileTicks = platform::cache::FileTime;
FileTicks ticks_from_instant(app::Instant instant);
app::Instant instant_from_ticks(FileTicks ticks);

struct ListingBytes {
    std::string bytes;
    FileTicks written = 0;  // the file's last-write time: the list's fetch time
};

// The list file of the app and kind, under the `cache_inventory` mutex and the folder lock (the
// read goes on without the latter): only a regular file of at most 65,536 bytes counts.
std::optional<ListingBytes> read_listing(MediaShared& shared, std::uint32_t app_id, ListingKind kind);
// A counted atomic write under both locks; anything over 65,536 bytes, no folder lock or a
// failed write leaves the folder as it was, silently.
void write_listing(MediaShared& shared, std::uint32_t app_id, ListingKind kind, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Stored records and answers
// ---------------------------------------------------------------------------------------------

std::string_view list_outcome_text(ListOutcome outcome);

struct StoredDetails {
    std::uint32_t v = 1;
    ListOutcome outcome = ListOutcome::None;
    std::optional<std::string> description;
    std::vector<std::string> genres;
    friend bool operator==(const StoredDetails&, const StoredDetails&) = default;
};

struct StoredListing {
    std::uint32_t v = 1;
    ListOutcome outcome = ListOutcome::None;
    std::vector<StoredShot> items;
    friend bool operator==(const StoredListing&, const StoredListing&) = default;
};

struct ReviewCounts {
    std::uint32_t positive = 0;
    std::uint32_t negative = 0;
    friend bool operator==(const ReviewCounts&, const ReviewCounts&) = default;
};

struct StoredReviews {
    std::uint32_t v = 1;
    ListOutcome outcome = ListOutcome::None;  // Ok or None
    std::optional<std::uint8_t> score;
    std::optional<ReviewCounts> counts;
    friend bool operator==(const StoredReviews&, const StoredReviews&) = default;
};

// The result of one fetch. RateLimited carries the back-off in seconds (details, screenshots) or
// the raw Retry-After header (reviews).
template <typename Stored>
struct ListingOutcome {
    enum Kind { Fetched, RateLimited, Network, Invalid } kind = Invalid;
    std::optional<Stored> list;
    std::uint64_t back_off_seconds = 0;
    std::optional<std::string> retry_after;
    static ListingOutcome fetched(Stored list) { return {Fetched, std::move(list), 0, std::nullopt}; }
};

// The answer bodies, once the status was 200: the record, or Invalid.
ListingOutcome<StoredDetails> read_details_answer(std::string_view body, std::uint32_t app_id);
ListingOutcome<StoredListing> read_screenshots_answer(std::string_view body, std::uint32_t app_id,
                                                      std::string_view assets_base);
ListingOutcome<StoredReviews> read_reviews_answer(std::string_view body);

// The list files' contents: the record, or none when the file must count as absent.
std::optional<StoredDetails> read_details_record(std::string_view bytes);
std::optional<StoredListing> read_screenshots_record(std::string_view bytes);
std::optional<StoredReviews> read_reviews_record(std::string_view bytes);

// Compact JSON, keys in the stored order.
std::string write_details_record(const StoredDetails& record);
std::string write_screenshots_record(const StoredListing& record);
std::string write_reviews_record(const StoredReviews& record);

// The screenshot entry's `key` member as the relative path under the app's store asset folder
// of `assets_base` (scheme letters in any case, authority byte for byte), or none.
std::optional<std::string> extract_screenshot_path(const app::JsonValue& entry, std::string_view key,
                                                   std::uint32_t app_id, std::string_view assets_base);

// True when Steam's French summary is the score's label, or the label with a capital first letter.
bool review_label_matches(std::uint64_t score, const app::JsonValue& query_summary);
// The label of a score 1..9.
std::string_view review_label(std::uint8_t score);

// ---------------------------------------------------------------------------------------------
// Fetchers
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view shipped_steam_store = "https://store.steampowered.com";
inline constexpr std::string_view shipped_steam_web_api = "https://api.steampowered.com";

template <typename Stored>
class ListingFetcher {
public:
    virtual ~ListingFetcher() = default;
    // Blocks for one request; holds no lock; writes nothing.
    virtual ListingOutcome<Stored> fetch_listing(std::uint32_t app_id) = 0;
};

// Each holds its own HTTP client.
std::shared_ptr<ListingFetcher<StoredDetails>> details_fetcher(std::string store_base);
std::shared_ptr<ListingFetcher<StoredListing>> screenshots_fetcher(std::string store_base, std::string assets_base);
std::shared_ptr<ListingFetcher<StoredReviews>> reviews_fetcher(std::string web_api_base);

// ---------------------------------------------------------------------------------------------
// Sources, the service part and the flow
// ---------------------------------------------------------------------------------------------

using ListingMessages = std::array<std::string_view, 7>;

// A refresh whose task broke off without an answer is `steamUnavailable` with its kind's text.
namespace task_failed {
inline constexpr std::string_view screenshots = "Les captures n’ont pas pu être lues. Réessayez.";
inline constexpr std::string_view details = "La description n’a pas pu être lue. Réessayez.";
inline constexpr std::string_view reviews = "Les avis n’ont pas pu être lus. Réessayez.";
}  // namespace task_failed
extern const ListingMessages screenshots_messages;
extern const ListingMessages details_messages;
extern const ListingMessages reviews_messages;

template <typename Stored>
struct ListingSource {
    std::shared_ptr<ListingFetcher<Stored>> fetcher;
    const ListingMessages* messages;
    std::unique_ptr<StoreGate> gate = std::make_unique<StoreGate>();
};

// The store-list part of the media service: the three sources in kind order, then the two
// cooldowns. Built once by the setup hook; nothing of it is saved.
struct StoreListings {
    ListingSource<StoredListing> screenshots;
    ListingSource<StoredDetails> details;
    ListingSource<StoredReviews> reviews;
    Cooldown store_cooldown;    // details and screenshots
    Cooldown reviews_cooldown;
    std::shared_ptr<MediaShared> shared;  // the folder of the list files and the store
    std::shared_ptr<const app::Clock> clock = app::system_clock();
};

// The views, key orders as the page reads them.
app::Json build_details_state(const StoredDetails& record, FileTicks fetched, FileTicks now);
app::Json build_screenshots_state(const StoredListing& record, std::uint32_t app_id, FileTicks fetched, FileTicks now);
app::Json build_reviews_state(const StoredReviews& record, FileTicks fetched, FileTicks now);

app::Json load_details_state(StoreListings& listings, std::uint32_t app_id);
app::Json load_screenshots_state(StoreListings& listings, std::uint32_t app_id);
app::Json load_reviews_state(StoreListings& listings, std::uint32_t app_id);

// The refresh flows: the view, or invalidAppId / syncInProgress.
app::CommandResult<app::Json> details_listing_task(StoreListings& listings, std::uint32_t app_id, bool force);
app::CommandResult<app::Json> screenshots_listing_task(StoreListings& listings, std::uint32_t app_id, bool force);
app::CommandResult<app::Json> reviews_listing_task(StoreListings& listings, std::uint32_t app_id, bool force);

// Sets `message` and turns an unloaded view into the error kind.
void set_state_message(app::Json& view, std::string_view message);

// The setup hook's part: the sources in kind order with their own clients and the configured
// bases (the store assets base is the image source's), empty gates and cooldowns.
std::shared_ptr<StoreListings> make_store_listings(const std::map<std::string, std::string>& endpoints,
                                                   std::shared_ptr<MediaShared> shared);

void register_store_list_commands(app::CommandTable& table);

}  // namespace trelm::media
