// Covers from SteamGridDB with the user's key: the API request (spaced by 250 ms, the key only
// ever sent to the API host), the strict reading of its answer, the candidates filtered and
// tried, and the worker that acts on each outcome only while the key it read is still the one
// in use, so that nothing of an old key is left behind.
#include <algorithm>
#include <charconv>
#include <thread>

#include "account/account.h"
#include "app/strict_json.h"
#include "media/listing_flow.h"

namespace trelm::media {
namespace {

using Outcome = ArtworkFetch::Outcome;
using app::JsonValue;

// The request path is this prefix followed by the decimal app id, so app 440 gives
// "/api/v2/grids/steam/440".
constexpr std::string_view api_prefix = "/api/v2/grids/steam/";
// fetch_cover refuses to send unless the built address carries exactly this text after its '?'.
constexpr std::string_view api_query = "dimensions=600x900&types=static&nsfw=false&humor=false&epilepsy=false";
// The minimum gap between two API requests of one source. fetch_cover sleeps off whatever remains
// of it while holding spacing_mutex_.
constexpr std::chrono::milliseconds api_spacing{250};
// 512 KiB. It is the body limit given to the HTTP request, and read_grid_candidates refuses any
// longer body before parsing it.
constexpr std::size_t api_body_limit = 524'288;
// At most this many of the sorted candidates are downloaded for one cover.
constexpr std::size_t candidates_tried = 3;
// After sorting, the candidate list is cut to this length.
constexpr std::size_t candidates_kept = 100;

// Only A to Z are lowered; every other byte, including non-ASCII ones, passes unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_text(std::string_view text) {
    std::string lower;
    for (char c : text) lower += ascii_lower(c);
    return lower;
}

// An outcome with no image and a zero retry delay.
ArtworkFetch of(Outcome outcome) { return ArtworkFetch{outcome, nullptr, {}}; }

// Only rate-limited outcomes carry a delay. It comes from api_retry_after or from the image
// download.
ArtworkFetch rate_limited(std::chrono::seconds duration) { return ArtworkFetch{Outcome::RateLimited, nullptr, duration}; }

// One member of a grid item: absent gives the default, a wrong type refuses the answer.
struct GridItem {
    std::uint64_t id = 0;
    std::int64_t score = 0;
    std::string url;
    std::string mime;
    // Width and height are the only members that must be present; read_grid_item refuses an item
    // without them.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool nsfw = false;
    bool humor = false;
    bool epilepsy = false;
};

// A missing member leaves `out` at its default and succeeds. Only a present member of another kind
// fails.
bool read_bool(const JsonValue* value, bool& out) {
    if (!value) return true;
    if (value->kind != JsonValue::Kind::Boolean) return false;
    out = value->boolean;
    return true;
}

// Same rule as read_bool: absent succeeds untouched, and a non-string fails.
bool read_text(const JsonValue* value, std::string& out) {
    if (!value) return true;
    if (!value->is_string()) return false;
    out = value->text;
    return true;
}

// Only number text made of digits and '-' is accepted, so "600.0" or "6e2" fail. from_chars must
// then consume every character and fit T. A negative value for an unsigned field fails, and so
// does a width above 4294967295.
template <typename T>
bool read_integer(const JsonValue* value, T& out) {
    if (!value) return true;
    if (value->kind != JsonValue::Kind::Number) return false;
    std::string_view text = value->text;
    if (text.empty() || text.find_first_not_of("-0123456789") != std::string_view::npos) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Returns nullopt for a non-object, or for an item without width or height. The && chain stops at
// the first member of a wrong kind, and that also returns nullopt.
std::optional<GridItem> read_grid_item(const JsonValue& value) {
    if (!value.is_object()) return std::nullopt;
    GridItem item;
    const JsonValue* width = value.find("width");
    const JsonValue* height = value.find("height");
    if (!width || !height) return std::nullopt;
    bool ok = read_integer(value.find("id"), item.id) && read_integer(value.find("score"), item.score) &&
              read_text(value.find("url"), item.url) && read_text(value.find("mime"), item.mime) &&
              read_integer(width, item.width) && read_integer(height, item.height) &&
              read_bool(value.find("nsfw"), item.nsfw) && read_bool(value.find("humor"), item.humor) &&
              read_bool(value.find("epilepsy"), item.epilepsy);
    if (!ok) return std::nullopt;
    return item;
}

// The comparison ignores case, so "IMAGE/PNG" passes. An empty mime, left by an absent member, is
// refused.
bool type_allowed(std::string_view mime) {
    std::string lower = lower_text(mime);
    return lower == "image/png" || lower == "image/jpeg" || lower == "image/webp";
}

// Every temporary text that held the key is overwritten before it goes.
struct WipedText {
    // Its destructor wipes whatever text is left in it, so every exit from the header-building
    // block clears this buffer.
    std::string text;
    ~WipedText() { account::wipe_text(text); }
};

}  // namespace

// Only the delta-seconds form is read. A missing header, a date, a negative number or an
// overflowing number all give 60 s. Parsed values are clamped to 60..3600, so "5" gives 60, "120"
// gives 120 and "99999" gives 3600. The lookup is an exact match on the lowercase name.
std::chrono::seconds api_retry_after(const std::map<std::string, std::string>& headers) {
    constexpr std::uint64_t shortest = 60;
    constexpr std::uint64_t longest = 3600;
    auto found = headers.find("retry-after");
    if (found == headers.end()) return std::chrono::seconds(shortest);
    std::string_view value = found->second;
    // One leading '+' is dropped, so "+30" reads as 30 and then clamps to 60.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return std::chrono::seconds(shortest);
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size()) return std::chrono::seconds(shortest);
    return std::chrono::seconds(std::clamp(seconds, shortest, longest));
}

// Accepts only an address on the images_base origin with no query or fragment, whose path is
// "/grid/" plus one segment with an image extension. "/grid/abc.PNG" passes, while
// "/grid/a/b.png", "/grid/abc" and "/grid/.." fail.
bool ArtworkSource::grid_image_url_allowed(std::string_view address) const {
    if (address.find('#') != std::string_view::npos) return false;
    auto parts = parse_image_address(address);
    auto base = parse_image_address(images_base);
    if (!parts || !base || !same_origin(*parts, *base) || parts->has_query) return false;
    constexpr std::string_view prefix = "/grid/";
    if (parts->path.substr(0, prefix.size()) != prefix) return false;
    std::string_view segment = std::string_view(parts->path).substr(prefix.size());
    if (segment.empty() || segment == ".." || segment.find('/') != std::string_view::npos) return false;
    // The extension is everything after the first dot, so "a.b.png" yields "b.png" and is refused.
    std::size_t dot = segment.find('.');
    if (dot == std::string_view::npos) return false;
    std::string extension = lower_text(segment.substr(dot + 1));
    return extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "webp";
}

// Returns nullopt when the answer is malformed and an empty list when it is well formed but
// reports failure. Otherwise it returns the filtered, sorted and capped candidates.
std::optional<std::vector<GridCandidate>> read_grid_candidates(std::string_view body, const ArtworkSource& source) {
    if (body.empty() || body.size() > api_body_limit) return std::nullopt;
    app::StrictJsonOptions options;
    // A repeated key anywhere in the answer makes the parse fail, and the whole answer is then
    // refused.
    options.refuse_repeated_keys = true;
    auto root = app::parse_strict_json(body, options);
    if (!root || !root->is_object()) return std::nullopt;
    const JsonValue* success = root->find("success");
    if (!success || success->kind != JsonValue::Kind::Boolean) return std::nullopt;
    const JsonValue* data = root->find("data");
    // "data" may be absent, which gives no items. If present, it must be an array.
    if (data && !data->is_array()) return std::nullopt;
    std::vector<GridItem> items;
    // Every item is read even when success is false. One malformed item therefore refuses the
    // whole answer in either case.
    if (data) {
        for (const JsonValue& value : data->items) {
            auto item = read_grid_item(value);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
        }
    }
    std::vector<GridCandidate> kept;
    // A well-formed answer with success false gives an empty list. fetch_cover then reaches its
    // final Absent.
    if (!success->boolean) return kept;
    for (GridItem& item : items) {
        // Only plain 600×900 items are kept. Unlike a reading error, failing these tests drops
        // just this item.
        if (item.nsfw || item.humor || item.epilepsy || item.width != 600 || item.height != 900) continue;
        if (!type_allowed(item.mime) || !source.grid_image_url_allowed(item.url)) continue;
        kept.push_back({std::move(item.url), item.id, item.score});
    }
    // Highest score first, and on equal scores the lower id first. Candidates (score 5, id 9), (5,
    // 2) and (7, 4) come out in the order ids 4, 2, 9.
    std::stable_sort(kept.begin(), kept.end(), [](const GridCandidate& a, const GridCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.id < b.id;
    });
    if (kept.size() > candidates_kept) kept.resize(candidates_kept);
    return kept;
}

// Reads the current key, builds and checks the address, and waits out the spacing. It then sends
// one authorized API request, maps the status to an outcome, and downloads up to three candidates
// until one is a 2:3 image.
ArtworkFetch ArtworkSource::fetch_cover(std::uint32_t app_id) {
    account::ArtworkKey key = account::current_artwork_key(*credentials);
    // A missing key and an unreadable key return at once, before any wait or request.
    if (key.kind == account::ArtworkKey::Kind::NoKey) return of(Outcome::NoKey);
    if (key.kind != account::ArtworkKey::Kind::Key) return of(Outcome::KeyUnreadable);

    std::string path = std::string(api_prefix) + decimal_text(app_id);
    std::string address = api_base + path + "?" + std::string(api_query);
    auto parts = parse_image_address(address);
    auto base = parse_image_address(api_base);
    // The key goes nowhere but the configured API host, on exactly this path and query.
    if (!parts || !base || !same_origin(*parts, *base) || parts->path != path ||
        address.substr(address.find('?') + 1) != api_query || address.find('#') != std::string::npos)
        return of(Outcome::Invalid);

    {
        // The mutex makes concurrent callers wait in turn. A request 100 ms after the previous one
        // sleeps 150 ms. The timestamp is taken after the sleep, so it marks when this request
        // really goes.
        std::lock_guard lock(spacing_mutex_);
        auto now = std::chrono::steady_clock::now();
        if (last_request_at_) {
            auto since = now - *last_request_at_;
            // A negative difference counts as zero, which makes the sleep the full 250 ms.
            if (since < std::chrono::nanoseconds::zero()) since = std::chrono::nanoseconds::zero();
            if (since < api_spacing) std::this_thread::sleep_for(api_spacing - since);
        }
        last_request_at_ = std::chrono::steady_clock::now();
    }

    platform::HttpRequest request;
    request.url = address;
    // The User-Agent goes out as an explicit header below instead.
    request.user_agent = std::nullopt;
    request.body_limit = api_body_limit;
    {
        WipedText authorization;
        authorization.text.reserve(7 + key.key.size());  // one buffer: no key byte left behind a growth
        authorization.text = "Bearer ";
        authorization.text += key.key.view();
        // The key object's copy is wiped once its bytes are in the header text.
        key.key.wipe();
        request.headers.reserve(3);
        // The Authorization header is kept first so that it can be wiped by position once the
        // answer is back.
        request.headers.push_back({"Authorization", {}});
        request.headers.back().value = std::move(authorization.text);
        request.headers.push_back({"Accept", "application/json"});
        request.headers.push_back({"User-Agent", std::string(image_user_agent)});
    }
    auto answer = agent->get(request);
    // Wiped right after the request, before any outcome is looked at.
    account::wipe_text(request.headers.front().value);
    if (!answer.ok()) return of(Outcome::Unavailable);
    platform::HttpResponse& response = *answer;
    // 401 gives Rejected, 403 AccessDenied and 404 Absent. 429 and 503 give RateLimited with a
    // Retry-After delay, and other 5xx give Unavailable. Anything else, such as 302 or 400, gives
    // Invalid.
    switch (response.status) {
    case 200: break;
    case 401: return of(Outcome::Rejected);
    case 403: return of(Outcome::AccessDenied);
    case 404: return of(Outcome::Absent);
    case 429:
    case 503: return rate_limited(api_retry_after(response.headers));
    default: return of(response.status >= 500 && response.status <= 599 ? Outcome::Unavailable : Outcome::Invalid);
    }
    // An oversized body counts as an invalid answer, and a body that failed in transfer counts as
    // an unreachable service.
    if (response.body_over_limit) return of(Outcome::Invalid);
    if (response.body_failure) return of(Outcome::Unavailable);
    auto candidates = read_grid_candidates(response.body, *this);
    if (!candidates) return of(Outcome::Invalid);

    std::size_t tried = 0;
    for (const GridCandidate& candidate : *candidates) {
        // The count is taken before each download, so the fourth candidate breaks the loop and at
        // most three are fetched.
        if (tried++ == candidates_tried) break;
        ImageFetch fetched = download_image(*agent, candidate.url);
        switch (fetched.outcome) {
        case ImageFetch::Outcome::Found:
            // Only a 2:3 image is accepted: 600×900 gives 1800 on both sides. The 64-bit widening
            // keeps the products from overflowing.
            if (std::uint64_t{fetched.image->width} * 3 == std::uint64_t{fetched.image->height} * 2)
                return ArtworkFetch{Outcome::Found, std::move(fetched.image), {}};
            break;
        // A missing or undecodable candidate moves on to the next one.
        case ImageFetch::Outcome::Absent:
        case ImageFetch::Outcome::Invalid:
            break;
        case ImageFetch::Outcome::RateLimited:
            return rate_limited(fetched.retry_after);
        // A refused download ends the whole fetch as Invalid, without trying the remaining
        // candidates.
        case ImageFetch::Outcome::Refused:
            return of(Outcome::Invalid);
        case ImageFetch::Outcome::Unavailable:
            return of(Outcome::Unavailable);
        }
    }
    // Reached with no candidates, or when none of the first three gave a 2:3 image.
    return of(Outcome::Absent);
}

// ---------------------------------------------------------------------------------------------
// The worker

namespace {

// Used for an unreadable key and an unreachable service; invalid answers wait 60 s, and a refused
// key waits 300 s.
constexpr std::chrono::seconds short_backoff{20};
constexpr std::chrono::seconds invalid_backoff{60};
constexpr std::chrono::seconds refused_backoff{300};

void complete_without_picture(MediaShared& shared, const MediaJob& job) {
    complete_media_job(shared, job, nullptr, false, false);
}

// 0 when there are no credentials. The worker compares this value before and after each step to
// notice that the key changed.
std::uint64_t generation_of(const MediaShared& shared) {
    return shared.artwork_credentials ? shared.artwork_credentials->key_generation.load() : 0;
}

// Sets the flag, then clears it again if the key generation moved meanwhile, so a flag caused by
// an old key does not block a new one.
void set_artwork_unavailable(MediaShared& shared, std::uint64_t generation) {
    {
        std::lock_guard lock(shared.state_mutex);
        shared.state.artwork_unavailable = true;
    }
    if (generation_of(shared) == generation) return;
    std::lock_guard lock(shared.state_mutex);
    shared.state.artwork_unavailable = false;
}

// If the path or the image write fails, no marker changes. After the write succeeds, the
// external-missing marker is removed and an empty external marker is written; cache maintenance
// deletes that marker together with the image.
void store_cover(MediaShared& shared, const MediaKey& key, const ValidatedImage& image) {
    CacheFolderGuard guard(shared);
    auto path = media_file_path(shared.media_dir, key, file_kind_image);
    if (!path || !guard.has_folder_lock()) return;
    if (!write_counted(guard, shared, *path, image.bytes, {CountedFile::Class::Image}).ok()) return;
    if (auto marker = media_file_path(shared.media_dir, key, file_kind_external_missing))
        (void)platform::cache::remove_file_at(*marker);
    if (auto marker = media_file_path(shared.media_dir, key, file_kind_external))
        (void)write_counted(guard, shared, *marker, {}, {CountedFile::Class::External});
}

// The guard's scope ends before forget_external_missing, which builds its own CacheFolderGuard and
// so takes the same locks again.
void write_external_missing(MediaShared& shared, const MediaKey& key, std::uint64_t generation) {
    {
        CacheFolderGuard guard(shared);
        if (!guard.has_folder_lock()) return;
        if (auto path = media_file_path(shared.media_dir, key, file_kind_external_missing))
            (void)write_counted(guard, shared, *path, {}, {CountedFile::Class::ExternalMissing});
    }
    // A marker written for an old key must not hide the cover from the new one.
    if (generation_of(shared) != generation) forget_external_missing(shared, key);
}

// The flags change only under the key lock, and only if the generation is still the one read. 401
// sets rejected, and 403 sets access_denied. The 300 s back-off is extended in every case.
void mark_key_refused(MediaShared& shared, std::uint64_t generation, bool rejected) {
    {
        auto guard = account::lock_artwork_key(*shared.artwork_credentials);
        if (shared.artwork_credentials->key_generation.load() == generation) {
            guard->rejected = rejected;
            guard->access_denied = !rejected;
        }
    }
    extend_artwork_backoff(shared, refused_backoff);
}

}  // namespace

// A job that is no longer current is dropped without being completed. Every other path completes
// it, with a picture only when a cover is found while the same key is still in use.
void fetch_artwork_job(MediaShared& shared, const MediaJob& job) {
    if (!is_current_job(shared, job)) return;
    if (job.key.kind.tag != MediaKindTag::Cover || !shared.artwork_credentials || !shared.artwork_source)
        return complete_without_picture(shared, job);

    // Taken before the key is read; every later effect on shared state is checked against it.
    std::uint64_t generation = generation_of(shared);
    {
        account::ArtworkKey key = account::current_artwork_key(*shared.artwork_credentials);
        if (key.kind == account::ArtworkKey::Kind::NoKey) {
            if (generation_of(shared) == generation) set_artwork_unavailable(shared, generation);
            return complete_without_picture(shared, job);
        }
        if (key.kind != account::ArtworkKey::Kind::Key) {
            if (generation_of(shared) == generation) {
                extend_artwork_backoff(shared, short_backoff);
                // If the key changed while the back-off was being set, the artwork back-off is
                // cleared so that the new key is not held back.
                if (generation_of(shared) != generation) {
                    std::lock_guard lock(shared.state_mutex);
                    shared.state.artwork_backoff_until.reset();
                }
            }
            return complete_without_picture(shared, job);
        }
        // The source reads the key again when it builds its request; this copy goes now.
    }
    bool closed;
    {
        MonotonicInstant now = shared.monotonic_now();
        std::lock_guard lock(shared.state_mutex);
        // The job is closed while the back-off ends in the future or the unavailable flag is set.
        // It then completes without a picture, and no request is sent.
        closed = later_than(shared.state.artwork_backoff_until, now) || shared.state.artwork_unavailable;
    }
    if (closed) return complete_without_picture(shared, job);

    ArtworkFetch fetched = shared.artwork_source->fetch_cover(job.key.app_id);

    if (fetched.outcome == Outcome::Found) {
        // A cover found under an old key is neither stored nor shown.
        if (generation_of(shared) != generation) return complete_without_picture(shared, job);
        store_cover(shared, job.key, *fetched.image);
        return complete_media_job(shared, job, std::move(fetched.image), false, false);
    }
    // Other outcomes touch shared state only while the key is unchanged. Either way the job then
    // completes without a picture.
    if (generation_of(shared) == generation) {
        switch (fetched.outcome) {
        case Outcome::Found: break;
        case Outcome::Absent: write_external_missing(shared, job.key, generation); break;
        case Outcome::NoKey: set_artwork_unavailable(shared, generation); break;
        case Outcome::KeyUnreadable: extend_artwork_backoff(shared, short_backoff); break;
        case Outcome::Rejected: mark_key_refused(shared, generation, true); break;
        case Outcome::AccessDenied: mark_key_refused(shared, generation, false); break;
        case Outcome::RateLimited: extend_artwork_backoff(shared, fetched.retry_after); break;
        case Outcome::Unavailable: extend_artwork_backoff(shared, short_backoff); break;
        case Outcome::Invalid: extend_artwork_backoff(shared, invalid_backoff); break;
        }
    }
    complete_without_picture(shared, job);
}

}  // namespace trelm::media
