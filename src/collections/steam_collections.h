// The mirror of the Steam client's own collections: the reader of its collections file
// (userdata/<account>/config/cloudstorage/cloud-storage-namespace-1.json) and the refresh that
// stores what it holds as collections of origin `steam`. The file belongs to the Steam client
// and is outside input; nothing of a refused file is kept, and the stored collections stay as
// they were whenever the file is missing, broken or older than the last reading.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/time.h"
#include "local/local.h"
#include "store/store.h"

namespace trelm::collections {

// ---------------------------------------------------------------------------------------------
// The collections file

inline constexpr std::size_t cloud_file_limit = 16 * 1024 * 1024;
inline constexpr std::size_t cloud_depth_limit = 127;  // the outer array, or a value's object, is 1
inline constexpr std::size_t cloud_element_limit = 50'000;
inline constexpr std::size_t cloud_list_limit = 200'000;
inline constexpr std::size_t cloud_id_limit = 256;          // bytes
inline constexpr std::size_t cloud_name_limit = 1024;       // scalar values
inline constexpr std::size_t cloud_version_limit = 40;      // digits
inline constexpr std::string_view cloud_key_prefix = "user-collections.";

// One collection entry of the file, in file order: live (every field) or deleted (id and
// version only).
struct SteamCollectionEntry {
    std::string id;
    std::string version;  // 1 to 40 ASCII digits, leading zeros kept
    bool deleted = false;
    std::string name;                    // trimmed
    std::vector<std::uint32_t> added;    // ascending, distinct, 1 to 2147483647
    std::vector<std::uint32_t> removed;  // the same
    std::optional<std::string> filter_spec;  // compact, keys in byte order at every depth

    bool dynamic() const { return filter_spec.has_value(); }
    bool operator==(const SteamCollectionEntry&) const = default;
};

// The entries of the file, or nothing when any rule fails; no reason is given.
std::optional<std::vector<SteamCollectionEntry>> read_cloud_collections(std::string_view bytes);

// The order of the numbers two digit texts write, of any length, without converting them.
std::strong_ordering compare_steam_versions(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// The refresh (commands refresh_steam_collections and get_steam_collection_status)

namespace messages {
inline constexpr std::string_view steam_collections_unreadable =
    "Impossible de lire les collections locales de Steam. Vérifiez le dossier Steam dans les réglages, "
    "ouvrez Steam, puis réessayez ; les collections enregistrées sont conservées.";
inline constexpr std::string_view steam_collections_file_invalid =
    "Le fichier des collections Steam est incomplet ou son format est inconnu. Ouvrez Steam, puis "
    "réessayez ; les collections enregistrées sont conservées.";
inline constexpr std::string_view steam_collections_outdated =
    "Le fichier des collections Steam semble plus ancien que la dernière lecture, ou incohérent avec "
    "elle. Ouvrez Steam, puis réessayez ; les collections enregistrées sont conservées.";
inline constexpr std::string_view steam_collections_interrupted =
    "La lecture des collections Steam a été interrompue : le dossier Steam choisi a changé, ou une "
    "autre lecture a commencé. Actualisez de nouveau les collections Steam.";
}  // namespace messages

inline constexpr std::string_view cloud_file_name = "cloud-storage-namespace-1.json";

// What a refresh claimed in its first transaction; it writes only while all four still hold.
struct SteamRefreshClaim {
    std::int64_t account_id = 0;
    std::int64_t account_generation = 0;
    std::int64_t choice_generation = 0;
    std::int64_t request_seq = 0;
    std::optional<std::string> steam_path;  // the chosen Steam folder, or discovery
};

struct SteamCollectionStatus {
    std::optional<std::string> last_success_at;
    std::optional<std::string> last_attempt_at;
    std::optional<std::string> last_error_kind;
};

struct SteamRefreshResult {
    std::string collections;  // the listing, as JSON text
    SteamCollectionStatus status;
    bool changed = false;
};

// The answers as JSON text, keys in the order the page reads them.
std::string write_steam_collection_status(const SteamCollectionStatus& status);
std::string write_steam_refresh_result(const SteamRefreshResult& result);

// The account folder name under userdata: the low 32 bits of the normalised SteamID64.
std::string steam_account_folder(std::string_view steam_id);

// Where the Steam folder is looked for, the clock, and two moments the tests act in: after the
// first read of the file, and after the reading, before the store is taken again.
struct SteamRefreshHooks {
    local::SteamEnvironment environment = local::SteamEnvironment::from_process();
    std::shared_ptr<const app::Clock> clock = app::system_clock();
    std::function<void()> between_reads;
    std::function<void()> before_apply;
};

// The whole refresh. Takes the store for its short transactions only, never while the Steam
// folder is searched or the file read; takes no other lock.
app::CommandResult<SteamRefreshResult> refresh_steam_collections_task(const store::SharedStore& store,
                                                                      std::string_view expected_steam_id,
                                                                      const SteamRefreshHooks& hooks = {});

// Inside the caller's transaction: the account id while the claim is still the latest.
app::CommandResult<std::int64_t> check_steam_collection_claim(store::Connection& connection,
                                                              std::string_view expected_steam_id,
                                                              const SteamRefreshClaim& claim);
app::CommandResult<std::int64_t> read_steam_collection_seq(store::Connection& connection, std::int64_t account_id);
app::CommandResult<SteamCollectionStatus> read_steam_collection_status(store::Connection& connection,
                                                                       std::int64_t account_id);

// Takes the store for one account check and one query.
app::CommandResult<SteamCollectionStatus> get_steam_collection_status_task(const store::SharedStore& store,
                                                                           std::string_view expected_steam_id);

void register_steam_collection_commands(app::CommandTable& table);

}  // namespace trelm::collections
