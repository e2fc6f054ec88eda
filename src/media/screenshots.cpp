// The screenshots list of a game: the application-details request for screenshots, the address
// check that keeps only paths under the app's store asset folder of the configured host, the one
// reader of the stored list (for the page's view and for the screenshot downloads), the
// `ScreenshotsState` view of media addresses and its flow. The page never sees a Steam address.
#include <charconv>
#include <unordered_set>

#include "media/listing_flow.h"

namespace trelm::media {
namespace {

using app::JsonValue;
using Outcome = ListingOutcome<StoredListing>;

// The appdetails answer is capped at 1048576 bytes (1 MiB).
constexpr std::size_t screenshots_body_limit = 1048576;
// At most 12 screenshots are kept on fetch, and a stored list with more is refused.
constexpr std::size_t screenshots_kept = 12;
// Screenshot addresses must continue with this prefix, the app id and '/'.
constexpr std::string_view assets_prefix = "/store_item_assets/steam/apps/";

// Lowers ASCII letters only; every other byte passes unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first scheme character must be a letter; later ones may also be digits, '+', '-' or '.'.
bool scheme_char(char c, bool first) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// `authority` and `path` are views into the parsed text, so that text must outlive the parts.
// `scheme` is a lowered copy, so schemes compare case-insensitively.
struct UriParts {
    std::string scheme;  // lower case
    std::string_view authority;
    std::string_view path;
};

// scheme ":" "//" authority path ["?" query]: the absolute form every Steam address takes.
std::optional<UriParts> split_absolute_uri(std::string_view text) {
    // The first colon ends the scheme, so a port colon later in the authority is not mistaken for
    // it. An empty or missing scheme is refused.
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UriParts parts;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!scheme_char(text[i], i == 0)) return std::nullopt;
        parts.scheme += ascii_lower(text[i]);
    }
    std::string_view rest = text.substr(colon + 1);
    // Requires "//" after the scheme, so a form like "mailto:x" is refused.
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    std::size_t path_start = rest.find_first_of("/?");
    parts.authority = rest.substr(0, path_start);
    if (path_start == std::string_view::npos) return parts;
    rest.remove_prefix(path_start);
    // Any query is cut from the path. A '#' is not handled here, because `extract_screenshot_path`
    // refuses it beforehand.
    parts.path = rest.substr(0, rest.find('?'));
    return parts;
}

// A leading dot refuses ".", ".." and dot-names. The character set excludes '%' and '-', so no
// percent-encoded segment passes.
bool path_segment_valid(std::string_view segment) {
    if (segment.empty() || segment.front() == '.') return false;
    for (char c : segment) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// The thumbnail and full picture share the hash of the full path and differ only by the `full`
// flag.
std::string screenshot_address(std::uint32_t app_id, std::uint64_t hash, bool full) {
    return media_page_address(MediaKey{app_id, MediaKind::screenshot(hash, full)});
}

Outcome invalid() { return Outcome{Outcome::Invalid}; }

// Builds a listing with the given outcome and no items, used for None answers.
StoredListing empty_listing(ListOutcome outcome) {
    StoredListing record;
    record.outcome = outcome;
    return record;
}

// An item as a {thumb, full} object (other keys skipped) or an array of the two texts.
std::optional<StoredShot> read_stored_shot(const JsonValue& value) {
    const JsonValue* thumb = nullptr;
    const JsonValue* full = nullptr;
    if (value.is_object()) {
        auto t = value.find("thumb");
        auto f = value.find("full");
        if (!t || !f) return std::nullopt;
        thumb = t;
        full = f;
    } else if (value.is_array() && value.items.size() == 2) {
        thumb = &value.items[0];
        full = &value.items[1];
    } else {
        return std::nullopt;
    }
    // Only the string types are checked here; `read_screenshots_record` validates the paths
    // afterwards.
    if (!thumb->is_string() || !full->is_string()) return std::nullopt;
    return StoredShot{thumb->text, full->text};
}

// Fetches from the store's appdetails endpoint. `assets_base_` is the absolute address whose
// scheme and authority every screenshot address must share.
class ScreenshotsFetcher : public ListingFetcher<StoredListing> {
public:
    ScreenshotsFetcher(std::string store_base, std::string assets_base)
        : url_(std::move(store_base) + "/api/appdetails"), assets_base_(std::move(assets_base)) {}

    Outcome fetch_listing(std::uint32_t app_id) override {
        platform::HttpRequest request;
        request.url = url_;
        request.query = {{"appids", decimal_text(app_id)}, {"filters", "screenshots"}};
        request.user_agent = "Trelm/0.1 (game screenshots)";
        request.default_accept = false;
        request.body_limit = screenshots_body_limit;
        // As with reviews, an ended answer becomes its outcome, and only a delivered body is
        // parsed.
        auto answer = get_store_answer(agent_, request, RefusalRule::StoreBackOff);
        if (answer.ended) return ended_outcome<StoredListing>(answer);
        return read_screenshots_answer(answer.body, app_id, assets_base_);
    }

private:
    std::string url_;
    std::string assets_base_;
    platform::HttpClient agent_;
};

}  // namespace

// Accepts 4 to 128 bytes ending in a lowercase ".jpg", with at most one slash and each segment
// valid. "ss_1.jpg" passes. "a/b/c.jpg" (two slashes), ".jpg" (leading dot) and "x.JPG" are
// refused.
bool valid_screenshot_path(std::string_view path) {
    if (path.empty() || path.size() > 128) return false;
    if (path.size() < 4 || path.substr(path.size() - 4) != ".jpg") return false;
    std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return path_segment_valid(path);
    if (path.find('/', slash + 1) != std::string_view::npos) return false;
    return path_segment_valid(path.substr(0, slash)) && path_segment_valid(path.substr(slash + 1));
}

// Returns the part of an address after the app's asset folder. For app 570 the folder is
// "/store_item_assets/steam/apps/570/", so ".../570/ss_x.jpg" yields "ss_x.jpg". The trailing
// slash makes a path of app 5700 fail.
std::optional<std::string> extract_screenshot_path(const JsonValue& entry, std::string_view key, std::uint32_t app_id,
                                                   std::string_view assets_base) {
    if (!entry.is_object()) return std::nullopt;
    auto member = entry.find(key);
    if (!member || !member->is_string()) return std::nullopt;
    std::string_view text = member->text;
    if (text.find('#') != std::string_view::npos) return std::nullopt;
    auto parts = split_absolute_uri(text);
    // The base is split on every call. If `assets_base` is not in the absolute form, every entry
    // is refused.
    auto base = split_absolute_uri(assets_base);
    if (!parts || !base) return std::nullopt;
    // The scheme compares case-insensitively, but the authority must match byte for byte.
    if (parts->scheme != base->scheme || parts->authority != base->authority) return std::nullopt;
    std::string folder = std::string(assets_prefix) + decimal_text(app_id) + "/";
    if (parts->path.substr(0, folder.size()) != folder) return std::nullopt;
    std::string_view relative = parts->path.substr(folder.size());
    if (!valid_screenshot_path(relative)) return std::nullopt;
    return std::string(relative);
}

namespace {

Outcome read_screenshots_data(const JsonValue& data, std::uint32_t app_id, std::string_view assets_base) {
    auto shots = data.find("screenshots");
    // A missing key and an empty array both mean the game has no screenshots (None); a non-array
    // makes the answer Invalid.
    if (!shots) return Outcome::fetched(empty_listing(ListOutcome::None));
    if (!shots->is_array()) return invalid();
    if (shots->items.empty()) return Outcome::fetched(empty_listing(ListOutcome::None));
    StoredListing record;
    std::unordered_set<std::uint64_t> hashes;
    for (const auto& shot : shots->items) {
        // Entries past the twelfth kept one are not inspected.
        if (record.items.size() >= screenshots_kept) break;
        auto thumb = extract_screenshot_path(shot, "path_thumbnail", app_id, assets_base);
        auto full = extract_screenshot_path(shot, "path_full", app_id, assets_base);
        // An entry with either address refused is skipped, not counted as an error.
        if (!thumb || !full) continue;
        // Duplicates are dropped by the FNV-1a hash of the full path, since page addresses are
        // keyed by that hash; a later colliding entry is dropped too.
        if (!hashes.insert(fnv1a_64(*full)).second) continue;
        record.items.push_back({std::move(*thumb), std::move(*full)});
    }
    // Screenshots listed but none kept gives Unusable, which is kept apart from None.
    record.outcome = record.items.empty() ? ListOutcome::Unusable : ListOutcome::Ok;
    return Outcome::fetched(std::move(record));
}

}  // namespace

Outcome read_screenshots_answer(std::string_view body, std::uint32_t app_id, std::string_view assets_base) {
    // `read_app_details` handles the answer around the app's data; only that data object reaches
    // `read_screenshots_data`.
    return read_app_details<StoredListing>(body, app_id, [&](const JsonValue& data) {
        return read_screenshots_data(data, app_id, assets_base);
    });
}

// Accepts an object holding v, outcome and items (other keys ignored) or a 3-item array; repeated
// keys are refused.
std::optional<StoredListing> read_screenshots_record(std::string_view bytes) {
    auto root = app::parse_strict_json(bytes, {.refuse_repeated_keys = true});
    if (!root) return std::nullopt;
    const JsonValue* v = nullptr;
    const JsonValue* outcome = nullptr;
    const JsonValue* items = nullptr;
    if (root->is_object()) {
        auto fv = root->find("v");
        auto fo = root->find("outcome");
        auto fi = root->find("items");
        if (!fv || !fo || !fi) return std::nullopt;
        v = fv;
        outcome = fo;
        items = fi;
    } else if (root->is_array() && root->items.size() == 3) {
        v = &root->items[0];
        outcome = &root->items[1];
        items = &root->items[2];
    } else {
        return std::nullopt;
    }
    auto version = json_unsigned(*v, UINT32_MAX);
    auto read_outcome = parse_list_outcome(*outcome, true);
    if (!version || !read_outcome || !items->is_array()) return std::nullopt;
    StoredListing record;
    record.v = static_cast<std::uint32_t>(*version);
    record.outcome = *read_outcome;
    for (const auto& item : items->items) {
        auto shot = read_stored_shot(item);
        if (!shot) return std::nullopt;
        record.items.push_back(std::move(*shot));
    }
    // The checks, in their order.
    if (record.v != 1 || record.items.size() > screenshots_kept) return std::nullopt;
    // Ok must come with at least one item, and None or Unusable with none.
    if (record.items.empty() != (record.outcome != ListOutcome::Ok)) return std::nullopt;
    std::unordered_set<std::uint64_t> hashes;
    for (const auto& shot : record.items) {
        // Applies the same path and unique-hash rules as the fetch, so a stored file cannot bring
        // in an item the fetch would have refused.
        if (!valid_screenshot_path(shot.thumb) || !valid_screenshot_path(shot.full)) return std::nullopt;
        if (!hashes.insert(fnv1a_64(shot.full)).second) return std::nullopt;
    }
    return record;
}

// The single reader for both the page view and the downloads. A missing file or any record that
// fails to read gives none; otherwise it returns the items, the outcome and the file's write time.
std::optional<StoredScreenshots> read_stored_screenshots(MediaShared& shared, std::uint32_t app_id) {
    auto file = read_listing(shared, app_id, ListingKind::Screenshots);
    if (!file) return std::nullopt;
    auto record = read_screenshots_record(file->bytes);
    if (!record) return std::nullopt;
    return StoredScreenshots{std::move(record->items), record->outcome, file->written};
}

// Writes the object form with {thumb, full} items, which `read_screenshots_record` accepts back.
std::string write_screenshots_record(const StoredListing& record) {
    app::Json out;
    out["v"] = record.v;
    out["outcome"] = std::string(list_outcome_text(record.outcome));
    out["items"] = app::Json::array();
    for (const auto& shot : record.items) {
        app::Json item;
        item["thumb"] = shot.thumb;
        item["full"] = shot.full;
        out["items"].push_back(std::move(item));
    }
    return out.dump();
}

namespace {

// Each item becomes two media addresses derived from the hash of its full path, so no Steam path
// reaches the page.
app::Json screenshots_view(std::string_view kind, const std::vector<StoredShot>& items, std::uint32_t app_id) {
    app::Json view;
    view["kind"] = std::string(kind);
    view["items"] = app::Json::array();
    for (const auto& shot : items) {
        std::uint64_t hash = fnv1a_64(shot.full);
        app::Json item;
        item["thumbnail"] = screenshot_address(app_id, hash, false);
        item["full"] = screenshot_address(app_id, hash, true);
        view["items"].push_back(std::move(item));
    }
    return view;
}

std::string_view loaded_kind(ListOutcome outcome) {
    // Any outcome other than Ok or None is shown as "unusable".
    return outcome == ListOutcome::Ok ? "available" : outcome == ListOutcome::None ? "none" : "unusable";
}

}  // namespace

app::Json build_screenshots_state(const StoredListing& record, std::uint32_t app_id, FileTicks fetched, FileTicks now) {
    app::Json view = screenshots_view(loaded_kind(record.outcome), record.items, app_id);
    // Ok lists age by `ok_span`; None and Unusable lists age by `short_span`.
    add_common_keys(view, fetched, listing_stale(fetched, now, record.outcome == ListOutcome::Ok ? ok_span : short_span));
    return view;
}

app::Json load_screenshots_state(StoreListings& listings, std::uint32_t app_id) {
    app::Json view = stored_listing_state(
        listings, app_id, ListingKind::Screenshots, read_screenshots_record,
        [app_id](const StoredListing& record, FileTicks fetched, FileTicks now) {
            return build_screenshots_state(record, app_id, fetched, now);
        },
        screenshots_view("unloaded", {}, app_id));
    // Unlike reviews, `retryAfter` here comes from the shared store cooldown.
    view["retryAfter"] = time_or_null(store_gate_cooldown(listings.store_cooldown));
    return view;
}

app::CommandResult<app::Json> screenshots_listing_task(StoreListings& listings, std::uint32_t app_id, bool force) {
    // `store_listing_flow` supplies the common store wiring around this kind's load and fetch.
    auto flow = store_listing_flow(
        listings, ListingKind::Screenshots, listings.screenshots,
        [&] { return load_screenshots_state(listings, app_id); },
        [&] {
            return flow_outcome(listings.screenshots.fetcher->fetch_listing(app_id), write_screenshots_record,
                                [app_id](const StoredListing& record, FileTicks now) {
                                    // Built with fetched == now, so a fresh result is never
                                    // reported stale.
                                    return build_screenshots_state(record, app_id, now, now);
                                });
        });
    return run_listing_flow(flow, app_id, force);
}

// The same fetcher serves every app; the bases are fixed when it is created.
std::shared_ptr<ListingFetcher<StoredListing>> screenshots_fetcher(std::string store_base, std::string assets_base) {
    return std::make_shared<ScreenshotsFetcher>(std::move(store_base), std::move(assets_base));
}

}  // namespace trelm::media
