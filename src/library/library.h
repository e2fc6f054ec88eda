// The library of the active Steam account: the one-transaction snapshot that the shelf and the
// link opener read, the favourites, and the commands get_library, set_favorite, set_favorites.
// Every function that takes a Connection runs on a store its caller holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "achievements/achievements.h"
#include "app/args.h"
#include "app/command_error.h"
#include "app/dispatcher.h"
#include "store/store.h"

namespace trelm::library {

// absent (std::nullopt in LibraryGame), available or none.
using AchievementSummary = achievements::Achievements;

struct LibraryImages {
    std::optional<std::string> cover;
    std::optional<std::string> hero;
    std::optional<std::string> logo;
    std::vector<std::string> screenshots;
};

struct LibraryGame {
    std::uint32_t app_id = 0;
    std::string title;
    std::optional<std::string> genre;
    std::optional<std::string> description;
    LibraryImages images;
    std::optional<bool> in_account;
    std::optional<bool> installed;
    std::optional<std::uint64_t> install_size_bytes;
    std::optional<std::uint32_t> playtime_minutes;
    std::optional<std::uint32_t> recent_playtime_minutes;
    std::optional<std::string> player_data_updated_at;
    std::optional<std::string> last_played;
    bool favorite = false;
    std::optional<AchievementSummary> achievements;
};

struct Library {
    app::AccountSource source = app::AccountSource::Steam;
    std::optional<std::string> updated_at;
    bool offline = false;
    std::optional<std::string> last_attempt_at;
    std::optional<std::string> last_error_kind;
    std::vector<LibraryGame> games;  // ascending app id
};

// ---------------------------------------------------------------------------------------------
// Snapshot
// ---------------------------------------------------------------------------------------------

// The account guard, the sync status and every visible game, in one immediate transaction that
// writes nothing. Nothing when the account never synchronised and no game is visible.
app::CommandResult<std::optional<Library>> library_snapshot(
    store::Connection& connection, const std::optional<std::string>& expected_steam_id);

// Also given the number of game rows the account has: no fewer than the visible games.
using HeaderSink = std::function<void(const Library& header, std::size_t stored_games)>;
using GameSink = std::function<void(LibraryGame& game)>;

// The same read without keeping the list: the account's status goes to on_header (a Library
// with no games) before the first game, then each game to each_game as it is read (it may be
// changed or moved from). The store is held meanwhile, so the sinks must be quick.
app::CommandResult<std::optional<Library>> read_library(store::Connection& connection,
                                                        const std::optional<std::string>& expected_steam_id,
                                                        const HeaderSink& on_header, const GameSink& each_game);

// The one definition of a visible game, for a query over `game g LEFT JOIN installation i` on
// account and app id: one the synchronisation reported, or one found only in the Steam folder
// that is still installed there and lies under the folder chosen now. A macro, so that every
// query holding it stays a text known when the program is built.
#define TRELM_VISIBLE_GAME_CONDITION                                                            \
    "(g.meta_source <> 'steam-local' OR (i.installed = 1 AND EXISTS (SELECT 1 FROM "           \
    "steam_local_origin o WHERE o.account_id = g.account_id AND o.app_id = g.app_id AND "       \
    "o.root_id = (SELECT c.root_id FROM steam_local_config c WHERE c.id = 1))))"

// The game query of the snapshot: ?1 the account id, ?2 the ownership tolerance in minutes.
extern const store::Sql library_game_query;

// ---------------------------------------------------------------------------------------------
// Favourites (each one guarded write; the app ids are checked before anything is written)
// ---------------------------------------------------------------------------------------------

namespace messages {
inline constexpr std::string_view invalid_app_id =
    "Ce jeu n’a pas de numéro Steam valide. Actualisez la bibliothèque et réessayez.";
inline constexpr std::string_view invalid_selection =
    "La sélection de jeux est invalide. Actualisez la bibliothèque et réessayez.";
inline constexpr std::string_view not_synced =
    "Le compte est connecté, mais sa bibliothèque n’a pas encore été chargée. Utilisez « Charger "
    "mes jeux ».";
inline constexpr std::string_view unavailable_highlight = "Détails indisponibles";
}  // namespace messages

app::CommandResult<Unit> set_favorite(store::Connection& connection,
                                      const std::optional<std::string>& expected_steam_id,
                                      std::uint32_t app_id, bool favorite);
app::CommandResult<Unit> set_favorites(store::Connection& connection,
                                       const std::optional<std::string>& expected_steam_id,
                                       const std::vector<std::uint32_t>& app_ids, bool favorite);

// ---------------------------------------------------------------------------------------------
// The library answer
// ---------------------------------------------------------------------------------------------

using Clock = std::function<std::chrono::system_clock::time_point()>;

// An unlock time the page may show: RFC 3339 with a date that exists, after the first second of
// 1970 and not later than now (to the nanosecond).
bool unlock_time_trusted(std::string_view text, std::chrono::system_clock::time_point now);

// What the page receives in place of the stored game: highlights with an untrusted time become
// "Détails indisponibles" (the clock is read anew for each highlight), and the cover, hero and
// logo become media addresses (none for app id 0).
void rewrite_game(LibraryGame& game, const Clock& now);

// The compact JSON text of the answer, keys in the contract's order.
std::string library_json_text(const Library& library);

void register_library_commands(app::CommandTable& table);

}  // namespace trelm::library
