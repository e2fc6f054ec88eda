// The media subsystem as the rest of Trelm sees it: media keys and their names, the media
// service with its request table, queues and worker threads, the "trelm-media" scheme handler,
// the image cache folder's index, maintenance and counted writes, image validation, and the
// achievement-icon relevance with the two purges.
//
// Lock order of the media service: the `cache_inventory` mutex, then the folder lock
// ".cache.lock" (released in reverse); the media-state mutex only while neither is held, and
// never while a responder is answered, a file is touched, the network is used or the store is
// read; the store connection, then an icon-set list's mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/states.h"
#include "media/job_queue.h"
#include "platform/cache/cache_folder.h"
#include "platform/http/http.h"
#include "store/store.h"

namespace trelm::account {
struct ArtworkCredentials;
}
namespace trelm::platform {
class HttpClient;
}

namespace trelm::media {

// =============================================================================================
// Media keys, file names and page addresses
// =============================================================================================

// The origin under which the page loads every media address.
inline constexpr std::string_view media_origin = "http://trelm-media.localhost";

enum class MediaKindTag : std::uint8_t { Cover, Hero, Logo, Screenshot, AchievementIcon };

// Which picture of a game. The variant fields of the kinds that do not carry them stay zero, so
// that plain equality compares exactly the tag and the tag's own fields.
struct MediaKind {
    MediaKindTag tag = MediaKindTag::Cover;
    std::uint64_t url_hash = 0;     // Screenshot: FNV-1a of the full-size path
    bool full = false;              // Screenshot: the full-size picture, not the thumbnail
    std::array<char, 40> name{};    // AchievementIcon: 40 lower-case hex characters
    bool png = false;               // AchievementIcon: served as PNG, else JPEG

    static const MediaKind Cover;
    static const MediaKind Hero;
    static const MediaKind Logo;
    static MediaKind screenshot(std::uint64_t url_hash, bool full);
    // `name` must be 40 lower-case hex characters; anything else is a broken invariant.
    static MediaKind achievement_icon(std::string_view name, bool png);

    std::string_view icon_name() const { return {name.data(), name.size()}; }
    friend bool operator==(const MediaKind&, const MediaKind&) = default;
};

inline constexpr MediaKind MediaKind::Cover{MediaKindTag::Cover};
inline constexpr MediaKind MediaKind::Hero{MediaKindTag::Hero};
inline constexpr MediaKind MediaKind::Logo{MediaKindTag::Logo};

struct MediaKey {
    std::uint32_t app_id = 0;
    MediaKind kind = MediaKind::Cover;
    friend bool operator==(const MediaKey&, const MediaKey&) = default;
};

struct MediaKeyHash {
    std::size_t operator()(const MediaKey& key) const;
};

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

// The file stem of the key's picture, from its kind alone. Reads nothing, never fails.
std::string media_file_stem(const MediaKey& key);

// The cache file name: app id, "-", stem, ".", file kind ("image", "missing", "external",
// "external-missing").
std::string media_file_name(const MediaKey& key, std::string_view file_kind);
// `media_dir` joined with the cache file name; none without a media folder.
std::optional<std::filesystem::path> media_file_path(const std::optional<std::filesystem::path>& media_dir,
                                                     const MediaKey& key, std::string_view file_kind);

inline constexpr std::string_view file_kind_image = "image";
inline constexpr std::string_view file_kind_missing = "missing";
inline constexpr std::string_view file_kind_external = "external";
inline constexpr std::string_view file_kind_external_missing = "external-missing";

// The page address: the media origin, "/", the app id in decimal, "/", the stem. App id 0 is
// never a valid key in an address; callers leave such pictures out.
std::string media_page_address(const MediaKey& key);

// The page address of an achievement icon from the last segment of its Steam address: exactly
// 40 lower-case hex characters then ".jpg" or ".png", and an app id other than 0; else none.
std::optional<std::string> achievement_icon_url(std::uint32_t app_id, std::string_view icon_file_name);
// The Steam file name of an icon: the name, ".", then "png" or "jpg".
std::string achievement_icon_file_name(std::string_view name, bool png);

// The key of a page address's path ("/570/cover"), parsed without percent-decoding; none for
// anything but the canonical form of a key.
std::optional<MediaKey> parse_media_path(std::string_view path);
// The key of a cache file's base name ("570-cover"): split at the first "-".
std::optional<MediaKey> parse_cache_stem(std::string_view base);

// =============================================================================================
// Cache folder: names, index, lock discipline and counted writes
// =============================================================================================

enum class ListingKind : std::uint8_t { Screenshots, Details, Reviews };
inline constexpr std::size_t listing_kind_count = 3;
std::string_view listing_kind_name(ListingKind kind);  // "screenshots", "details", "reviews"

// The list file name of a game: decimal app id, "-", the kind's name, ".list".
std::string list_file_name(std::uint32_t app_id, ListingKind kind);

// What a folder entry's name is, by the name alone.
struct CacheName {
    enum class Class : std::uint8_t { Image, Missing, External, ExternalMissing, List, Temporary };
    Class file_class;
    std::optional<MediaKey> key;      // media bases
    std::optional<ListingKind> list;  // list bases
};
// None for anything that is no cache file (foreign names, ".cache.lock", "570-Cover.image").
std::optional<CacheName> classify_cache_name(std::string_view name);

inline constexpr std::uint64_t media_byte_budget = 268'435'456;
inline constexpr std::uint64_t class_file_limit = 4096;
inline constexpr std::uint32_t writes_between_scans = 63;
inline constexpr std::uint64_t image_size_limit = 8'388'608;
inline constexpr std::uint64_t list_size_limit = 64 * 1024;

// `CacheIndex`: the folder's counters, under the `cache_inventory` mutex.
struct CacheIndex {
    std::uint64_t image_bytes = 0;
    std::uint64_t missing_markers = 0;
    std::uint64_t external_missing_markers = 0;
    std::array<std::uint64_t, listing_kind_count> list_files{};
    std::uint32_t writes_since_scan = 0;
    bool scanned = false;
    friend bool operator==(const CacheIndex&, const CacheIndex&) = default;
};

struct CacheInventory {
    std::mutex mutex;  // taken before the folder lock
    CacheIndex index;
};

struct MediaShared;

// Both locks of the cache folder, taken in order (the `cache_inventory` mutex, then
// ".cache.lock"); dropped in reverse. The folder lock may be missing (no media folder, or the
// lock failed); readers go on without it, writers and deletions do nothing.
class CacheFolderGuard {
public:
    explicit CacheFolderGuard(MediaShared& shared);
    CacheFolderGuard(const CacheFolderGuard&) = delete;
    CacheFolderGuard& operator=(const CacheFolderGuard&) = delete;
    ~CacheFolderGuard();

    bool has_folder_lock() const { return folder_lock_.has_value(); }
    CacheIndex& index() { return inventory_->index; }

private:
    CacheInventory* inventory_;
    std::optional<platform::cache::CacheFolderLock> folder_lock_;
};

// The file a counted write makes, which decides the index update and the maintenance trigger.
struct CountedFile {
    enum class Class : std::uint8_t { Image, Missing, ExternalMissing, External, List };
    Class file_class = Class::Image;
    ListingKind list = ListingKind::Screenshots;  // for List
};

// With `guard` held: writes the file atomically, updates the index and, when the rules say so,
// runs maintenance (an image's own path is protected) and takes its index. Without the folder
// lock nothing is written and the index is unchanged; an image larger than the byte budget is
// never written. Fails as `write_atomic` does; a failed write changes nothing.
platform::cache::CacheResult<Unit> write_counted(CacheFolderGuard& guard, const MediaShared& shared,
                                                 const std::filesystem::path& path, std::string_view bytes,
                                                 CountedFile file);

// The scan: deletes temporary files 24 hours old, evicts the least recently read images above
// the byte budget (never `protected_path`) with their "external" markers, keeps at most 4096
// files per marker and list class, and answers the new index. The caller holds both locks.
CacheIndex cache_maintenance(const MediaShared& shared, const std::optional<std::filesystem::path>& protected_path);

// Takes back the key's "external-missing" marker, under both locks; without the folder lock
// nothing happens.
void forget_external_missing(MediaShared& shared, const MediaKey& key);

// Moves `artwork_backoff_until` to now + `duration` unless it is already later.
void extend_artwork_backoff(MediaShared& shared, std::chrono::nanoseconds duration);

// =============================================================================================
// Image validation
// =============================================================================================

// A picture that passed `validate_image`: its bytes as they came, its type and size.
struct ValidatedImage {
    std::string bytes;
    std::string content_type;  // "image/jpeg", "image/png" or "image/webp"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Sniffs JPEG, PNG or WebP, checks the expected type when given (byte for byte), then decodes
// the whole picture within the limits (each side 1 to 8192, at most 12,000,000 pixels, decoder
// memory 128 MiB), at most two decodes at once in the process. None for anything else.
std::optional<ValidatedImage> validate_image(std::string bytes, std::optional<std::string_view> expected_type);

// Test seams: how many validations decode now and how many wait at the gate; a hook run inside
// the gate before each decode (reset with an empty function).
struct DecodeGateCounts {
    int decoding = 0;
    int waiting = 0;
};
DecodeGateCounts decode_gate_counts();
void set_decode_hook(std::function<void()> hook);

// =============================================================================================
// The scheme's answers
// =============================================================================================

struct MediaRequest {
    std::string window;  // label of the asking webview
    std::string method;
    std::string uri;  // as the handler receives it: trelm-media://localhost/…
};

struct MediaResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One-shot; may be called later and from any thread.
using MediaResponder = std::function<void(MediaResponse)>;

MediaResponse picture_answer(const ValidatedImage& image, bool stale);
MediaResponse empty_answer();
MediaResponse refused_answer();

using SharedImage = std::shared_ptr<const ValidatedImage>;

// The handler's wrapped responder, as parked in the request table: answered with a picture it
// sends the picture answer, with none the empty answer. Answered at most once; one dropped
// unanswered sends the empty answer, so no request of the page can hang.
class ParkedResponder {
public:
    explicit ParkedResponder(MediaResponder responder) : responder_(std::move(responder)) {}
    ParkedResponder(ParkedResponder&& other) noexcept : responder_(std::exchange(other.responder_, nullptr)) {}
    ParkedResponder& operator=(ParkedResponder&& other) noexcept;
    ParkedResponder(const ParkedResponder&) = delete;
    ParkedResponder& operator=(const ParkedResponder&) = delete;
    ~ParkedResponder();

    void answer(const SharedImage& image, bool stale);

private:
    MediaResponder responder_;
};

// =============================================================================================
// The media service
// =============================================================================================

struct IconScope {
    std::string account;  // Steam ID of the account active when the scope was set
    std::uint64_t token = 0;
    std::uint32_t app_id = 0;
    friend bool operator==(const IconScope&, const IconScope&) = default;
};

// The message of the read and artwork queues.
struct MediaJob {
    std::optional<std::uint64_t> icon_stamp;  // icons: the scope's token at admission
    MediaKey key;
    std::uint64_t request_number = 0;
    friend bool operator==(const MediaJob&, const MediaJob&) = default;
};

// The message of the fetch queue.
struct FetchJob {
    MediaJob job;
    bool artwork_allowed = false;  // a cover Steam lacks may go on to SteamGridDB
};

struct PendingRequest {
    MediaJob job;
    std::vector<ParkedResponder> responders;  // in order of arrival, at most 32
    SharedImage stale_image;
};

// The message of the icon-check queue: a request for an achievement icon whose entry holds a
// stale picture. Whether the icon is still wanted reads the store, which a long transaction may
// hold, so the test runs on the icon-check thread, never on the thread that delivers requests.
struct StaleIconCheck {
    MediaJob job;
    SharedImage stale;
    ParkedResponder responder;
};

using MonotonicInstant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t pending_request_limit = 256;
inline constexpr std::size_t responder_limit = 32;
inline constexpr std::size_t queue_capacity = 256;

// Everything under the media-state mutex.
struct MediaState {
    std::optional<IconScope> icon_scope;
    std::optional<MonotonicInstant> art_backoff_until;
    std::optional<MonotonicInstant> screenshot_backoff_until;
    std::optional<MonotonicInstant> icon_backoff_until;
    std::optional<MonotonicInstant> artwork_backoff_until;
    std::unordered_map<MediaKey, PendingRequest, MediaKeyHash> pending_requests;
    std::unordered_map<MediaKey, MonotonicInstant, MediaKeyHash> failure_cooldowns;
    std::uint64_t request_counter = 0;
    std::uint64_t last_icon_token = 0;
    bool artwork_unavailable = false;
};

// ---------------------------------------------------------------------------------------------
// The achievement-cache reads of the icon relevance test. The achievements subsystem provides
// the real implementation; until it registers one, `failing_achievement_reads` fails every read,
// so every achievement icon is unwanted. Each call runs with the store connection locked and
// the media-state mutex free.
// ---------------------------------------------------------------------------------------------

// The icon stamp of (account, game): account row id, app id, account generation, the cached
// list's request claim and its icon revision.
struct IconStamp {
    std::int64_t account_id = 0;
    std::uint32_t app_id = 0;
    std::int64_t account_generation = 0;
    std::int64_t request_claim = 0;
    std::int64_t icon_revision = 0;
    friend bool operator==(const IconStamp&, const IconStamp&) = default;
};

// The icon addresses of the achievement list built from the cached row, with the row's stamp
// when it had one.
struct CachedIconSet {
    std::optional<IconStamp> stamp;
    std::set<std::string> icons;
};

struct AchievementReadFailure {};

template <typename T>
using AchievementReadResult = Result<T, AchievementReadFailure>;

class AchievementIconReads {
public:
    virtual ~AchievementIconReads() = default;
    // `read_icon_stamp`: an error unless the game belongs to that account's library and is
    // confirmed in it; none when it has no cached achievements.
    virtual AchievementReadResult<std::optional<IconStamp>> read_icon_stamp(store::Connection& connection,
                                                                            std::string_view steam_id,
                                                                            std::uint32_t app_id) = 0;
    // `read_achievement_stamp` of a `recent_icon_sets` entry: whether its request claim and
    // account generation still match the store.
    virtual AchievementReadResult<bool> read_achievement_stamp(store::Connection& connection,
                                                               const store::IconSetEntry& entry) = 0;
    // `load_achievement_cache` (which also refreshes the row's access time), then
    // `build_achievements_view` and `collect_icon_keys`.
    virtual AchievementReadResult<CachedIconSet> load_icon_set(store::Connection& connection,
                                                               std::string_view steam_id, std::uint32_t app_id) = 0;
    // `remember_icon_set`: replaces the entry of the same account and game, at most four kept.
    virtual void remember_icon_set(store::LockedIconSets& cached, const IconStamp& stamp,
                                   std::set<std::string> icons);
};

std::shared_ptr<AchievementIconReads> failing_achievement_reads();

// How an `IconStamp` is kept in the store's icon-set lists: the account and app in the key, the
// other three values in its stamp. A recent entry's stamp is {request claim, account generation}.
store::IconSetKey icon_set_key(const IconStamp& stamp);

// =============================================================================================
// Picture downloads
// =============================================================================================

inline constexpr std::string_view image_user_agent = "Trelm/0.1 (game artwork)";

// The outcome of one picture download.
struct ImageFetch {
    enum class Outcome : std::uint8_t { Found, Absent, Invalid, RateLimited, Refused, Unavailable };
    Outcome outcome = Outcome::Refused;
    SharedImage image;                  // Found
    std::chrono::seconds retry_after{};  // RateLimited

    static ImageFetch of(Outcome outcome) { return ImageFetch{outcome, nullptr, {}}; }
};

// An absolute address split for the host checks: scheme and host as written, the port given or
// the scheme's default, the path, and whether a query part (even an empty one) is there. None
// for a text that is no absolute URI with an authority, has user information, or holds a byte
// outside the printable ASCII range.
struct ImageAddress {
    std::string scheme;
    std::string host;
    std::uint32_t port = 0;
    std::string path;
    bool has_query = false;
};
std::optional<ImageAddress> parse_image_address(std::string_view text);
// Same scheme, host and port (an explicit default port is the same port).
bool same_origin(const ImageAddress& address, const ImageAddress& base);

// The answer check of every picture download: a 200 answer is read within 8 MiB and fully
// validated against its declared type; the other statuses give their outcome, body unused.
ImageFetch check_image_response(platform::HttpResponse response);

// The one request a picture download makes: GET with the single header User-Agent, no Accept,
// no Accept-Encoding, no redirect followed, at most 8 MiB + 1 byte read. It takes nothing but
// the address, so no key can travel with it.
ImageFetch download_image(platform::HttpClient& agent, const std::string& address);

// The host the achievement schema answers name for their icons, and the one they are
// downloaded from.
inline constexpr std::string_view shipped_community_images = "https://steamcdn-a.akamaihd.net";

// Steam's image servers. The default operations download from the three bases; tests put
// other answers in their place. Shared by the four fetch threads: no state between calls.
class SteamImageSource {
public:
    virtual ~SteamImageSource() = default;
    virtual ImageFetch fetch_art(const MediaKey& key);
    virtual ImageFetch fetch_screenshot(std::uint32_t app_id, std::string_view relative_path);
    virtual ImageFetch fetch_achievement_icon(std::uint32_t app_id, std::string_view icon_file_name);
    // The address check against the role's own base and path rule, then the download;
    // `Refused` without a request otherwise.
    enum class ImageHost : std::uint8_t { Art, StoreAssets, CommunityImages };
    ImageFetch download_cdn_image(std::string_view address, ImageHost host);

    std::shared_ptr<platform::HttpClient> agent;
    std::string art_base;           // covers, heroes, logos
    std::string store_assets_base;  // screenshots
    std::string community_base;     // achievement icons
};

// The SteamGridDB cover of a game. The default `fetch_cover` asks the grids service with the
// user's key and tries its candidates; tests put other answers in its place.
struct ArtworkFetch {
    enum class Outcome : std::uint8_t { Found, Absent, NoKey, KeyUnreadable, Rejected, AccessDenied, RateLimited,
                                        Unavailable, Invalid };
    Outcome outcome = Outcome::Invalid;
    SharedImage image;                  // Found
    std::chrono::seconds retry_after{};  // RateLimited
};

class ArtworkSource {
public:
    virtual ~ArtworkSource() = default;
    virtual ArtworkFetch fetch_cover(std::uint32_t app_id);
    bool grid_image_url_allowed(std::string_view address) const;

    std::shared_ptr<platform::HttpClient> agent;
    std::shared_ptr<account::ArtworkCredentials> credentials;
    std::string api_base;
    std::string images_base;

private:
    std::mutex spacing_mutex_;  // held through the spacing sleep
    std::optional<MonotonicInstant> last_request_at_;
};

// The Retry-After of a refused API answer (429, 503): an optional "+" then digits within 64
// bits, kept within 60..3600 s; anything else is 60 s.
std::chrono::seconds api_retry_after(const std::map<std::string, std::string>& headers);

struct GridCandidate {
    std::string url;
    std::uint64_t id = 0;
    std::int64_t score = 0;
    friend bool operator==(const GridCandidate&, const GridCandidate&) = default;
};

// The candidates of a 200 answer of the grids service, filtered and in trying order (at most
// 100); none when the body is no valid answer.
std::optional<std::vector<GridCandidate>> read_grid_candidates(std::string_view body, const ArtworkSource& source);

// `MediaShared`: common to the service and the eight media threads; lives as long as its
// longest holder.
struct MediaShared {
    std::optional<std::filesystem::path> media_dir;
    CacheInventory cache_inventory;
    std::uint64_t byte_budget = media_byte_budget;
    store::SharedStore store;  // db_path, connection and the two icon-set lists, shared objects
    std::shared_ptr<account::ArtworkCredentials> artwork_credentials;
    std::shared_ptr<SteamImageSource> steam_images;
    std::shared_ptr<ArtworkSource> artwork_source;
    std::shared_ptr<AchievementIconReads> achievement_reads = failing_achievement_reads();
    // The monotonic clock of cooldowns and back-offs; tests move it by hand.
    std::function<MonotonicInstant()> monotonic_now = [] { return std::chrono::steady_clock::now(); };

    std::mutex state_mutex;  // never held with another lock of this header
    MediaState state;
};

struct StoreListings;

// `MediaService`, registered as the state `media`; `store_lists` holds the three store-list
// sources (screenshots, details, reviews) and the two cooldowns, set by the setup hook.
struct MediaService {
    JobSender<MediaJob> read_jobs;
    JobSender<StaleIconCheck> icon_checks;
    std::shared_ptr<MediaShared> shared_state;
    std::shared_ptr<StoreListings> store_lists;
};

// ---------------------------------------------------------------------------------------------
// The request table
// ---------------------------------------------------------------------------------------------

// Under the media-state mutex: the entry of the key, or null.
PendingRequest* find_media_job(MediaState& state, const MediaKey& key);

// Whether the table's entry for the job's key holds exactly this job.
bool is_current_job(MediaShared& shared, const MediaJob& job);

// Admission of one request (the scheme handler's only way in): answers at once, or parks the
// responder in the key's entry and, for a new entry, sends one job on the read queue. It never
// reads the store: a stale icon's relevance goes to the icon-check queue (a full one answers
// without a picture).
void admit_media_request(MediaShared& shared, const JobSender<MediaJob>& read_jobs,
                         const JobSender<StaleIconCheck>& icon_checks, const MediaKey& key, ParkedResponder responder);

// Ends a job, or with `keep_pending` answers the present waiters and lets the job go on while
// the entry serves `image` as the stale picture. An older job's completion changes nothing.
void complete_media_job(MediaShared& shared, const MediaJob& job, SharedImage image, bool stale,
                        bool keep_pending);

// =============================================================================================
// Workers
// =============================================================================================

// One job of a cache reader: answers from the folder, or hands the job on, or ends it.
void read_cached_job(MediaShared& shared, const MediaJob& job, const JobSender<FetchJob>& fetch_jobs,
                     const JobSender<MediaJob>& artwork_jobs);

void cache_read_worker(SharedReceiver<MediaJob>& read_jobs, JobSender<FetchJob> fetch_jobs,
                       JobSender<MediaJob> artwork_jobs, std::shared_ptr<MediaShared> shared);
// Four threads download what the cache lacks from Steam; covers Steam lacks may go on to the
// SteamGridDB worker.
void cdn_fetch_worker(SharedReceiver<FetchJob>& fetch_jobs, JobSender<MediaJob> artwork_jobs,
                      std::shared_ptr<MediaShared> shared);
// One job of a Steam image fetcher.
void fetch_steam_job(MediaShared& shared, const FetchJob& fetch, const JobSender<MediaJob>& artwork_jobs);
// One job of the SteamGridDB worker.
void fetch_artwork_job(MediaShared& shared, const MediaJob& job);

// The back-off field of a kind class (art, screenshot, icon).
std::optional<MonotonicInstant>& backoff_of(MediaState& state, MediaKindTag tag);
const std::optional<MonotonicInstant>& backoff_of(const MediaState& state, MediaKindTag tag);
bool later_than(const std::optional<MonotonicInstant>& instant, MonotonicInstant now);
// The kind class's back-off becomes the later of its value and now + duration.
void set_steam_backoff(MediaShared& shared, MediaKindTag kind, std::chrono::nanoseconds duration);
// The last step of a job Steam could not serve: an allowed cover goes on to SteamGridDB unless
// it is backed off or unavailable; anything else ends without a picture.
void hand_on_to_artwork(MediaShared& shared, const MediaJob& job, bool artwork_allowed,
                        const JobSender<MediaJob>& artwork_jobs);
// Under the media-state mutex: expired cooldowns dropped, the earliest one dropped when 256
// remain, then the key cools for 300 s.
void record_failure_cooldown(MediaShared& shared, const MediaKey& key);
inline constexpr std::size_t cooldown_limit = 256;

void artwork_worker(JobReceiver<MediaJob> artwork_jobs, std::shared_ptr<MediaShared> shared);
// One stale icon: the stale picture when the icon is still wanted, else the empty answer.
void answer_stale_icon(MediaShared& shared, StaleIconCheck check);
void icon_check_worker(JobReceiver<StaleIconCheck> checks, std::shared_ptr<MediaShared> shared);

// The shared state as setup builds it: the media folder (or none), the store's shared objects,
// the SteamGridDB key handle, and the two image sources each with an HTTP client of its own
// (bases from `endpoints`, shipped hosts otherwise). Every other field starts empty.
std::shared_ptr<MediaShared> build_media_shared(std::optional<std::filesystem::path> media_dir,
                                                const store::SharedStore& store,
                                                std::shared_ptr<account::ArtworkCredentials> artwork_credentials,
                                                const std::map<std::string, std::string>& endpoints);

// Builds the four queues and starts the eight threads (2 cache readers, 4 Steam image fetchers,
// 1 SteamGridDB worker, 1 icon checker, in that order); a thread that cannot start ends the
// process. Answers the service holding the sending ends of the read and icon-check queues.
std::shared_ptr<MediaService> start_media_service(std::shared_ptr<MediaShared> shared);

// =============================================================================================
// The scheme handler
// =============================================================================================

// Answers exactly once: 400 without headers for a malformed or foreign request (checked on the
// raw address, never percent-decoded), otherwise through admission.
void media_protocol_handler(const app::States& states, MediaRequest request, MediaResponder responder);

// =============================================================================================
// Icon relevance and purges
// =============================================================================================

// True for every key but an achievement icon; for icons, whether the scope, the active account
// and its achievement list still want it. Every failure is false.
bool is_icon_wanted(MediaShared& shared, const MediaJob& job);

// The media side of set_achievement_icon_scope, after the caller's own checks: the token
// comparisons, the scope recorded (`scope` present) or cleared, every achievement-icon entry
// taken out of the table and its waiters answered without a picture after unlocking. False when
// the token is 0, older than the last one, or repeats the last activation.
bool change_icon_scope(MediaShared& shared, std::uint64_t token, std::optional<IconScope> scope);

// After every successful activation of a Steam account: cached icons deleted, icon cooldowns
// dropped, the icon-set lists trimmed. Reports nothing.
void forget_account_media(MediaShared& shared);
// After a SteamGridDB key was stored or kept in memory: "external-missing" markers deleted and
// the SteamGridDB back-off cleared. Reports nothing.
void forget_missing_artwork(MediaShared& shared);

// Through the registered `MediaService`, if any.
void forget_account_media(const app::States& states);
void forget_missing_artwork(const app::States& states);

// ---------------------------------------------------------------------------------------------
// Shared by the store lists and the picture downloads
// ---------------------------------------------------------------------------------------------

// The back-off of a refused store or image answer (403, 429, 503) from its headers (names in
// lower case): an optional "+" then digits, kept within 60..300 s; anything else, an HTTP date
// included, is 60 s.
std::uint64_t retry_after_seconds(const std::map<std::string, std::string>& headers);

// A screenshot path relative to the app's store asset folder: 1 to 128 bytes, at most two
// non-empty segments of ASCII letters, digits, "." and "_" that do not begin with ".", ending
// in ".jpg".
bool valid_screenshot_path(std::string_view path);

enum class ListOutcome : std::uint8_t { Ok, None, Unusable };

struct StoredShot {
    std::string thumb;  // relative paths under the app's store asset folder
    std::string full;
    friend bool operator==(const StoredShot&, const StoredShot&) = default;
};

struct StoredScreenshots {
    std::vector<StoredShot> items;  // stored order, at most 12, no two with the same full-path hash
    ListOutcome outcome = ListOutcome::None;
    std::int64_t fetched = 0;  // the list file's last-write time, 100-ns ticks since 1601 UTC
};

// The one reader of a game's stored screenshots list, for the page's view and the screenshot
// downloads alike: nothing when the file is absent, too large, not a regular file or breaks any
// rule of the list. Reports nothing.
std::optional<StoredScreenshots> read_stored_screenshots(MediaShared& shared, std::uint32_t app_id);

}  // namespace trelm::media
