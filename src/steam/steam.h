// The Steam synchronisation subsystem as others see it: the failures of a Steam Web API request
// and their French errors, the shared hold-back that every Steam Web API request respects, the
// owned-games request, `synchronize_steam`, the playtime recording and the playtime commands.
// `sync_lock` is the one lock that the synchronisation, the Steam folder scan and the Steam
// folder change take; it is only ever try-taken (busy: `syncInProgress`), and it comes first in
// the lock order: `sync_lock`, then the `Credentials` lock, then the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "app/command_error.h"
#include "app/call.h"
#include "app/time.h"
#include "platform/http/http.h"
#include "store/store.h"

namespace trelm::app {
class CommandTable;
}

namespace trelm::steam {

// ---------------------------------------------------------------------------------------------
// Failures of a Steam Web API request
// ---------------------------------------------------------------------------------------------

enum class SteamFailure {
    KeyRejected,
    IdRejected,
    AccessDenied,
    RateLimited,
    Timeout,
    Network,
    Unavailable,
    ResponseInvalid,
    GamesNotVisible,
    ApiKeyMissing,
    SecureStorageUnavailable,
};

template <typename T>
using SteamResult = Result<T, SteamFailure>;

app::ErrorKind steam_failure_kind(SteamFailure failure);
app::CommandError steam_failure_to_error(SteamFailure failure);

// ---------------------------------------------------------------------------------------------
// Hold-back (takes the store itself: never call with the store held)
// ---------------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds hold_back_window{3600};
inline constexpr std::chrono::seconds default_hold_back{60};

// RateLimited while now < stored end <= now + 1 h; Unavailable when the store fails.
SteamResult<Unit> retry_after_active(const store::SharedStore& store, const app::Clock& clock);
// Moves the stored end later, never earlier; Unavailable when the store fails.
SteamResult<Unit> record_retry_after(const store::SharedStore& store, const std::optional<std::string>& header,
                                     const app::Clock& clock);
// On a connection the caller holds: the raw stored text.
app::CommandResult<std::optional<std::string>> read_retry_after(store::Connection& connection);

// The pure halves of the two, for their callers' tests.
bool hold_back_active_at(std::string_view stored, app::Instant now);
app::Instant hold_back_end(const std::optional<std::string>& header, app::Instant now);

// ---------------------------------------------------------------------------------------------
// Owned games
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view shipped_steam_web_api = "https://api.steampowered.com";
inline constexpr std::string_view owned_games_path = "/IPlayerService/GetOwnedGames/v1/";
inline constexpr std::size_t owned_games_body_limit = 16u * 1024 * 1024;

struct SyncedGame {
    std::uint32_t app_id = 0;
    std::string name;  // as received, untrimmed
    std::optional<std::uint32_t> playtime_forever;
    std::optional<std::uint32_t> playtime_2weeks;
    std::optional<std::string> last_played;  // RFC 3339, whole seconds, Z
};

// The strict reading of one answer body: the checked list, GamesNotVisible or ResponseInvalid.
SteamResult<std::vector<SyncedGame>> decode_owned_games(std::string_view body);

// The hold-back check, one request (and at most one retry after a short rate-limit wait), the
// status table, the strict decoding. Blocks; the caller must not hold the store.
SteamResult<std::vector<SyncedGame>> fetch_owned_games(const std::string& url, platform::HttpClient& agent,
                                                       std::string_view steam_id, const account::Secret& key,
                                                       const store::SharedStore& store, const app::Clock& clock);

// ---------------------------------------------------------------------------------------------
// Synchronisation
// ---------------------------------------------------------------------------------------------

// `trelm::steam::SteamSync`, registered by the setup hook with its own HTTP client.
struct SteamSync {
    std::string owned_games_url = std::string(shipped_steam_web_api) + std::string(owned_games_path);
    std::shared_ptr<platform::HttpClient> agent = std::make_shared<platform::HttpClient>();
    std::mutex sync_lock;
    std::shared_ptr<const app::Clock> clock = app::system_clock();
};

namespace messages {
inline constexpr std::string_view sync_superseded =
    "Cette mise à jour a été interrompue par une restauration ou un changement de compte. Relancez-la "
    "si nécessaire.";
}

struct BackupGenerations {
    std::int64_t generation = 0;
    std::int64_t restore_generation = 0;
};

app::CommandResult<BackupGenerations> read_backup_generations(store::Connection& connection,
                                                              std::int64_t account_id);
// True when `generation` did not move; syncSuperseded when the account or the restore moved.
app::CommandResult<bool> check_sync_guard(store::Connection& connection, std::int64_t account_id,
                                          BackupGenerations before);
app::CommandResult<Unit> commit_sync_failure(store::Connection& connection, std::int64_t account_id,
                                             const std::string& started_at, const std::string& finished_at,
                                             std::string_view kind_name, BackupGenerations before);
app::CommandResult<Unit> commit_owned_games(store::Connection& connection, std::int64_t account_id,
                                            const std::string& started_at, const std::string& finished_at,
                                            const std::vector<SyncedGame>& games, BackupGenerations before);

// The whole blocking work of `synchronize_steam`; holds `sync_lock` from start to end.
app::CommandResult<Unit> sync_task(SteamSync& sync, const store::SharedStore& store,
                                   const account::Credentials& credentials, std::string_view expected_steam_id);

// ---------------------------------------------------------------------------------------------
// Playtime recording (inside the caller's transaction)
// ---------------------------------------------------------------------------------------------

inline constexpr std::int64_t playtime_gap_seconds = 3601;

app::CommandResult<Unit> record_failed_reading(store::Connection& connection, std::int64_t account_id,
                                               const std::string& started_at, const std::string& finished_at);
app::CommandResult<Unit> record_playtime_reading(store::Connection& connection, std::int64_t account_id,
                                                 const std::string& started_at, const std::string& finished_at,
                                                 const std::vector<SyncedGame>& games);

// ---------------------------------------------------------------------------------------------
// Playtime summary and commands
// ---------------------------------------------------------------------------------------------

struct TrackingPeriod {
    std::string from;
    std::string to;
    bool ongoing = false;
};

struct TrackingInterval {
    std::uint32_t app_id = 0;
    std::string started_at;
    std::string ended_at;
    std::optional<std::uint32_t> minutes;
};

struct TrackingState {
    std::optional<std::string> enabled_since;
    std::optional<std::string> last_reading_at;
    std::optional<std::string> history_since;
    std::uint32_t measured_minutes = 0;
    std::uint32_t unknown_intervals = 0;
    std::uint32_t months = 0;
    std::uint32_t games = 0;
    bool has_history = false;
    std::vector<TrackingPeriod> periods;
    std::vector<TrackingInterval> intervals;
};

// Months are counted in the computer's local time zone.
app::CommandResult<TrackingState> playtime_summary(store::Connection& connection, std::int64_t account_id);
app::Json tracking_state_json(const TrackingState& state);

app::CommandResult<TrackingState> get_playtime_tracking(store::Connection& connection,
                                                        const std::string& expected_steam_id);
// `now` is the command's time, taken before the store.
app::CommandResult<TrackingState> set_playtime_tracking(store::Connection& connection,
                                                        const std::string& expected_steam_id, bool enabled,
                                                        const std::string& now);
app::CommandResult<TrackingState> delete_playtime_history(store::Connection& connection,
                                                          const std::string& expected_steam_id,
                                                          const std::string& now);

// synchronize_steam and the three playtime commands, all as tasks.
void register_steam_commands(app::CommandTable& table);

}  // namespace trelm::steam
