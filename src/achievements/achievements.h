// The game achievements subsystem as others see it: the stored summary of earlier versions, the
// per-account achievement cache and its stored lists, the view sent to the page, the two Steam
// Web API requests, the cache writes under their size budget, the refresh and the icon scope.
// Lock order: the `in_flight` mutex alone; the credentials lock, then the store, then an icon
// set list; the media scope mutex never with the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "account/account.h"
#include "app/command_error.h"
#include "app/result.h"
#include "app/strict_json.h"
#include "app/time.h"
#include "media/media.h"
#include "platform/http/http.h"
#include "store/store.h"

namespace trelm::app {
class CommandTable;
}

namespace trelm::achievements {

using app::CommandResult;

// ---------------------------------------------------------------------------------------------
// Stored summary of earlier versions
// ---------------------------------------------------------------------------------------------

struct Achievement {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> unlocked_at;  // meant as RFC 3339; checked by its users
};

struct AchievementProgress {
    std::uint32_t unlocked = 0;
    std::uint32_t total = 0;
    std::vector<Achievement> highlights;  // in stored order
};

// Steam knows no achievement for the game.
struct NoAchievements {};

using Achievements = std::variant<AchievementProgress, NoAchievements>;

// Reads one stored summary: an object tagged by "kind", "available" or "none" (the spellings
// "Achievements" and "NoAchievements" of some databases are the same values). The failure text
// says what was wrong, for a diagnostic line. No side effect, no lock.
Result<Achievements, std::string> read_achievements_summary(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Cache rows and stored lists
// ---------------------------------------------------------------------------------------------

struct SchemaItem {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<bool> hidden;
    std::uint8_t icon_version = 0;
    std::optional<std::string> icon;
    std::optional<std::string> icon_gray;
    friend bool operator==(const SchemaItem&, const SchemaItem&) = default;
};

struct ProgressItem {
    std::string id;
    std::optional<bool> achieved;
    std::optional<std::string> unlocked_at;
    friend bool operator==(const ProgressItem&, const ProgressItem&) = default;
};

// A stored list that does not read as a whole: any item wrong, a repeated key anywhere.
struct UnreadableList {};

Result<std::vector<SchemaItem>, UnreadableList> read_schema_items(std::string_view text);
Result<std::vector<ProgressItem>, UnreadableList> read_progress_items(std::string_view text);
// The compact stored form: fixed key order, null for absent, raw non-ASCII.
std::string write_schema_items(const std::vector<SchemaItem>& items);
std::string write_progress_items(const std::vector<ProgressItem>& items);
void append_schema_item(std::string& out, const SchemaItem& item);
void append_progress_item(std::string& out, const ProgressItem& item);

// The name shown as schemaStatus / progressStatus.
std::string_view normalize_outcome(std::string_view stored);

using IconStamp = media::IconStamp;  // request_claim is the row's request_seq

struct AchievementClaim {
    std::int64_t account_id = 0;
    std::int64_t account_generation = 0;
    std::int64_t request_seq = 0;
    std::uint32_t app_id = 0;
    friend bool operator==(const AchievementClaim&, const AchievementClaim&) = default;
};

struct AchievementCacheRow {
    std::optional<std::string> schema_json;
    std::optional<std::string> schema_at;
    std::optional<std::string> progress_json;
    std::optional<std::string> progress_at;
    std::optional<std::string> partial_schema_json;
    std::optional<std::string> partial_progress_json;
    std::optional<std::string> legacy_json;
    std::optional<std::string> attempted_at;
    std::optional<std::string> outcome;
    std::optional<std::string> schema_outcome;
    std::optional<std::string> progress_outcome;
    std::optional<std::string> schema_attempted_at;
    std::optional<std::string> progress_attempted_at;
    bool has_positive = false;
    std::optional<IconStamp> stamp;
};

// All on the connection the caller holds locked.
CommandResult<std::int64_t> game_in_active_account(store::Connection& connection, std::string_view steam_id,
                                                   std::uint32_t app_id);
CommandResult<std::optional<IconStamp>> read_icon_stamp(store::Connection& connection, std::string_view steam_id,
                                                        std::uint32_t app_id);
CommandResult<bool> read_achievement_stamp(store::Connection& connection, const AchievementClaim& claim);
// `now` (RFC 3339, whole seconds) becomes the row's accessed_at.
CommandResult<AchievementCacheRow> load_achievement_cache(store::Connection& connection, std::string_view steam_id,
                                                          std::uint32_t app_id, const std::string& now);
// Columns 0 to 12 as optional texts, 13 as a bool; a non-text value is a storage failure.
CommandResult<AchievementCacheRow> map_cache_row(const store::Statement& row);

// ---------------------------------------------------------------------------------------------
// View
// ---------------------------------------------------------------------------------------------

enum class AchievementsKind : std::uint8_t { Unloaded, Available, None, Private, Unavailable, Partial, Error };
enum class AchievementStatus : std::uint8_t { Unlocked, Locked, Unknown };

struct AchievementEntry {
    std::uint32_t id = 0;
    std::string name;
    std::optional<std::string> description;
    AchievementStatus status = AchievementStatus::Unknown;
    std::optional<std::string> unlocked_at;
    bool hidden = false;
    std::optional<std::string> icon;
};

struct AchievementsState {
    AchievementsKind kind = AchievementsKind::Unloaded;
    std::vector<AchievementEntry> items;
    std::optional<std::uint32_t> total;
    std::optional<std::uint32_t> unlocked;
    bool list_complete = false;
    std::optional<std::string> schema_at;
    std::optional<std::string> progress_at;
    std::optional<std::string> schema_status;
    std::optional<std::string> progress_status;
    std::optional<std::string> schema_attempted_at;
    std::optional<std::string> progress_attempted_at;
    std::optional<std::string> attempted_at;
    bool stale = false;
    bool needs_refresh = true;
    std::optional<std::string> retry_after;
    std::optional<std::string> message;
    bool saved = true;
};

// Whole seconds from stamp to now (fraction dropped toward zero) in [0, limit). A stamp in the
// future, even by a fraction of a second, is never fresh.
bool is_fresh(const std::optional<std::string>& stamp, std::int64_t limit_seconds, app::Instant now);
bool needs_retry(const std::optional<std::string>& outcome);

// Pure; never fails, never touches the store.
AchievementsState build_achievements_view(const AchievementCacheRow& row, app::Instant now, std::uint32_t app_id);
void write_achievements_state(std::string& out, const AchievementsState& state);
// The cached view with the Steam hold-back in retryAfter.
CommandResult<AchievementsState> load_achievements_state(const store::SharedStore& store, const app::Clock& clock,
                                                         std::string_view steam_id, std::uint32_t app_id);

// The icon page addresses of the entries that have one.
std::set<std::string> collect_icon_keys(std::vector<AchievementEntry> entries);
void remember_icon_set(store::LockedIconSets& cached, const IconStamp& stamp, std::set<std::string> icons);

// ---------------------------------------------------------------------------------------------
// Steam Web API requests
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view schema_path = "/ISteamUserStats/GetSchemaForGame/v2/";
inline constexpr std::string_view progress_path = "/ISteamUserStats/GetPlayerAchievements/v1/";
using media::shipped_community_images;
inline constexpr std::size_t stats_body_limit = 16u * 1024 * 1024;
inline constexpr std::size_t achievement_list_limit = 10000;

struct SchemaFetch {
    enum class Kind { Listed, Empty, Failed, NotRequested };
    Kind kind = Kind::NotRequested;
    std::vector<SchemaItem> items;
    bool complete = true;
    std::string failure;  // outcome name of Failed
};

struct ProgressFetch {
    enum class Kind { Listed, NoStats, Private, Unavailable, Failed, NotRequested };
    Kind kind = Kind::NotRequested;
    std::vector<ProgressItem> items;
    bool complete = true;
    std::string failure;
};

// `AchievementService`, registered by the setup hook with its own HTTP client.
struct AchievementService {
    std::string schema_url = "https://api.steampowered.com" + std::string(schema_path);
    std::string progress_url = "https://api.steampowered.com" + std::string(progress_path);
    std::string community_base = std::string(shipped_community_images);
    std::shared_ptr<platform::HttpClient> agent = std::make_shared<platform::HttpClient>();
    std::shared_ptr<const app::Clock> clock = app::system_clock();
    // The whole of one answer, on top of the layer's connect and stall limits: a refresh holds
    // its game's claim, and later refreshes wait on it. Tests shorten it.
    std::chrono::milliseconds answer_limit{60000};

    // in_flight: keys of the running refreshes and the one count of waiting calls.
    std::mutex in_flight_mutex;
    std::condition_variable in_flight_changed;
    std::set<std::pair<std::string, std::uint32_t>> in_flight;
    std::uint64_t waiters = 0;
    // Measured on the steady clock; tests shorten it.
    std::chrono::milliseconds wait_limit{35000};
    std::int64_t cache_budget = 134217728;  // bytes of stored lists, all accounts together
};

// As the setup hook builds it: bases from `endpoints` (steamWebApi, steamCommunityImages), the
// shipped hosts otherwise, and an HTTP client of its own.
std::shared_ptr<AchievementService> make_achievement_service(const std::map<std::string, std::string>& endpoints);

bool is_valid_api_name(std::string_view text);
// Forbidden characters dropped, cut at `limit` code points, trimmed; empty is absent.
std::optional<std::string> clean_achievement_text(std::string_view text, std::size_t limit);
// The icon file name of a Steam image address under `base` (scheme, host and port compared as
// written), or none.
std::optional<std::string> achievement_icon_from_url(std::string_view url, std::uint32_t app_id,
                                                     std::string_view base);

// The decoding of one answer (status 200, 400 or 403 and its body), without the network.
SchemaFetch decode_schema_answer(long status, std::string_view body, std::string_view key, std::string_view steam_id,
                                 std::uint32_t app_id, std::string_view icon_base);
ProgressFetch decode_progress_answer(long status, std::string_view body, std::string_view key,
                                     std::string_view steam_id, std::uint32_t app_id, app::Instant now);

SchemaFetch fetch_achievement_schema(AchievementService& service, const store::SharedStore& store,
                                     const account::Secret& key, std::string_view steam_id, std::uint32_t app_id);
ProgressFetch fetch_player_achievements(AchievementService& service, const store::SharedStore& store,
                                        const account::Secret& key, std::string_view steam_id, std::uint32_t app_id,
                                        app::Instant now);

// ---------------------------------------------------------------------------------------------
// Cache writes
// ---------------------------------------------------------------------------------------------

inline constexpr std::int64_t cache_byte_budget = 134217728;

struct ListText {
    std::string text;
    bool complete = false;
};

struct AchievementUpdate {
    std::string attempted_at;
    std::optional<ListText> schema;
    std::optional<ListText> progress;
    std::string outcome;
    std::optional<std::string> schema_outcome;
    std::optional<std::string> progress_outcome;
    bool has_positive = false;
    bool may_evict = false;
};

CommandResult<std::int64_t> read_account_generation(store::Connection& connection);
void merge_achievement_update(AchievementCacheRow& row, const AchievementUpdate& update);
// True when stored, false when only the attempt was recorded (over budget).
CommandResult<bool> store_achievement_update(store::Connection& connection, const AchievementClaim& claim,
                                             const AchievementUpdate& update, std::int64_t budget = cache_byte_budget);
CommandResult<bool> write_achievement_update(const account::Credentials& credentials, std::uint64_t key_generation,
                                             const store::SharedStore& store, const AchievementClaim& claim,
                                             const AchievementUpdate& update, std::int64_t budget = cache_byte_budget);
CommandResult<Unit> remember_refresh_icons(const store::SharedStore& store, const AchievementClaim& claim,
                                           std::set<std::string> icons);

// ---------------------------------------------------------------------------------------------
// Refresh and icon scope
// ---------------------------------------------------------------------------------------------

CommandResult<AchievementsState> achievements_task(AchievementService& service, const store::SharedStore& store,
                                                   const account::Credentials& credentials,
                                                   const std::string& steam_id, std::uint32_t app_id, bool force);

CommandResult<bool> apply_icon_scope(const store::SharedStore& store, media::MediaShared& media,
                                     std::string_view expected_steam_id, std::uint32_t app_id, std::uint64_t token,
                                     bool active);

// The achievement-cache reads of the media service's icon test.
std::shared_ptr<media::AchievementIconReads> achievement_icon_reads();

// get_achievements, refresh_achievements and set_achievement_icon_scope.
void register_achievement_commands(app::CommandTable& table);

}  // namespace trelm::achievements
