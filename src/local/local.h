// The local Steam installation as other subsystems see it: the text KeyValues reader, the
// library list, the application manifests, the discovery of the Steam folder, and the commands
// on the chosen folder and the local status. The readers only read, keep no state between calls
// and take no lock; the callers that must not overlap a synchronisation hold `sync_lock`
// themselves. Folder and file access goes through platform/files/checked_files.h.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/command_error.h"
#include "app/dispatcher.h"
#include "store/store.h"

namespace trelm::steam {
struct SteamSync;
}

namespace trelm::local {

// ---------------------------------------------------------------------------------------------
// Text KeyValues (VDF)

struct VdfPair;
using VdfList = std::vector<VdfPair>;

struct VdfValue {
    enum class Kind : std::uint8_t { Text, Block };
    Kind kind = Kind::Text;
    std::string text;  // Text only
    VdfList block;     // Block only

    bool is_text() const { return kind == Kind::Text; }
    bool is_block() const { return kind == Kind::Block; }
};

// Pairs keep file order; a repeated key is kept as often as it occurs.
struct VdfPair {
    std::string key;
    VdfValue value;
};

inline constexpr std::size_t vdf_token_limit = 200'000;
inline constexpr int vdf_depth_limit = 32;  // nested blocks below the top level

// What `[$WIN32]` means here. These files are written by the Linux Steam client, for which the
// platform is not WIN32: `[$WIN32]` drops its pair and `[!$WIN32]` keeps it.
inline constexpr bool vdf_platform_is_win32 = false;

// The tree of a text KeyValues file of at most `limit` bytes, or nothing (no reason given) for
// anything the reader does not fully understand.
std::optional<VdfList> parse_vdf_text(std::string_view bytes, std::uint64_t limit);

// Key comparison of every reader of these files: A-Z against a-z only, same length.
bool ascii_iequal(std::string_view a, std::string_view b);

// The unique-key lookup: no match, the one match, or a conflict between several.
struct KeyLookup {
    enum class State : std::uint8_t { None, Found, Conflict };
    State state = State::None;
    const VdfValue* value = nullptr;
};
KeyLookup find_key(const VdfList& pairs, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Library list file (steamapps/libraryfolders.vdf)

inline constexpr std::uint64_t library_list_limit = 16 * 1024 * 1024;
inline constexpr std::size_t library_count_limit = 64;

struct LibraryFolder {
    std::string path;                // as written in the file, not checked
    std::set<std::uint32_t> apps;    // keys of the `apps` block
    bool apps_present = false;       // the library has an `apps` block, even an empty one
};

// The 1 to 64 libraries in file order, or nothing when the file breaks any layout rule.
std::optional<std::vector<LibraryFolder>> parse_library_folders(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Application manifests (steamapps/appmanifest_<id>.acf)

inline constexpr std::uint64_t manifest_limit = 2 * 1024 * 1024;
inline constexpr std::size_t app_name_limit = 256;  // Unicode scalar values

struct AppManifest {
    bool installed = false;
    std::optional<std::int64_t> size_on_disk;
    bool size_invalid = false;
    std::optional<std::string> install_dir;
    std::optional<std::string> name;
};

// The one failure of `read_app_manifest`; which rule failed is deliberately not told.
struct ManifestIncomplete {
    static constexpr std::string_view text = "manifeste incomplet";
};

std::optional<std::uint32_t> manifest_file_id(std::string_view name);
bool looks_like_manifest(std::string_view name);
Result<AppManifest, ManifestIncomplete> read_app_manifest(std::string_view bytes,
                                                          std::uint32_t file_id);
bool parse_state_flags(std::string_view text);
std::optional<std::int64_t> parse_size_on_disk(std::string_view text);
bool validate_install_dir(std::string_view text);
std::optional<std::string> clean_app_name(std::string_view text);

// Digits only, at least one, at most 4294967295 (leading zeros allowed).
std::optional<std::uint32_t> parse_u32_digits(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Steam folder discovery

namespace messages {
inline constexpr std::string_view steam_not_found =
    "Trelm ne trouve pas le dossier Steam ou ne peut pas y accéder. Choisissez-le dans les "
    "réglages.";
inline constexpr std::string_view steam_local_unavailable =
    "Trelm ne peut pas analyser les fichiers Steam. Vérifiez le dossier et réessayez.";
}  // namespace messages

// The longest candidate path tried, in bytes.
inline constexpr std::size_t candidate_path_limit = 32768;
inline constexpr std::uint64_t registry_file_limit = 1024 * 1024;

// Where the discovery looks. Read afresh from the process environment at every call by
// default; tests and the headless shell pass their own.
struct SteamEnvironment {
    std::optional<std::string> home;           // HOME, when absolute
    std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME, when absolute

    static SteamEnvironment from_process();
};

// The automatic candidates in order: ~/.steam/steam, ~/.steam/root, $XDG_DATA_HOME/Steam
// (default ~/.local/share/Steam), ~/.steam/debian-installation, the Flatpak and Snap folders,
// then the SteamPath and InstallPath values of ~/.steam/registry.vdf where present.
std::vector<std::string> steam_root_candidates(const SteamEnvironment& environment);

// A value of ~/.steam/registry.vdf under Registry/<hive>/Software/Valve/Steam: an absolute
// path, or nothing when the file, a key or the value is missing, repeated or unusable.
std::optional<std::string> read_registry_path(const SteamEnvironment& environment,
                                              std::string_view hive, std::string_view value_name);

// The candidate's final path when it is a usable Steam folder (a guarded `steamapps` holding a
// `libraryfolders.vdf` that parses); otherwise nothing. Also the test of a folder a person picks.
std::optional<std::string> probe_steam_root(std::string_view candidate);

// The Steam folder's final path: the configured one alone when given, else the first usable
// automatic candidate. Fails with `steamNotFound` when nothing tried exists, otherwise with
// `steamLocalUnavailable`.
app::CommandResult<std::string> find_steam_root(
    const std::optional<std::string>& configured,
    const SteamEnvironment& environment = SteamEnvironment::from_process());

// Every usable Steam folder among the automatic candidates, by final path, each once.
std::vector<std::string> list_steam_roots(
    const SteamEnvironment& environment = SteamEnvironment::from_process());

// ---------------------------------------------------------------------------------------------
// The chosen Steam folder and the local status (commands set_local_steam_directory and
// get_local_steam_status)

namespace messages {
inline constexpr std::string_view invalid_steam_directory =
    "Ce dossier ne convient pas. Choisissez le dossier principal de Steam, celui qui contient "
    "steamapps et son fichier de bibliothèques.";
}  // namespace messages

// The store reads that the local status and the local scan share; the caller holds the store.
// The active account's id when its Steam ID is exactly `expected_steam_id`.
app::CommandResult<std::int64_t> expected_account_id(store::Connection& connection,
                                                     std::string_view expected_steam_id);
// The folder the person chose, or nothing for automatic discovery.
app::CommandResult<std::optional<std::string>> configured_steam_path(store::Connection& connection);

// Records the chosen folder (its final path) or automatic discovery (nothing). Try-takes
// `sync_lock`, tests the folder, then takes the store; a real change raises `choice_generation`
// and forgets what was derived from the former folder.
app::CommandResult<Unit> set_steam_directory_task(const store::SharedStore& store, steam::SteamSync& sync,
                                                  const std::optional<std::string>& directory);

struct LocalSteamStatus {
    bool manual = false;
    std::optional<std::string> state;       // the status the last scan recorded
    std::optional<std::string> checked_at;
};

// From the store alone, never the disk. Takes the store (waiting for it) and never `sync_lock`,
// so during a scan it answers what the previous scan recorded.
app::CommandResult<LocalSteamStatus> local_steam_status(const store::SharedStore& store,
                                                        const std::optional<std::string>& expected_steam_id);

// ---------------------------------------------------------------------------------------------
// Library folders and application manifests (the reading half of the local scan)

inline constexpr std::uint64_t scan_byte_budget = 256ull * 1024 * 1024;
inline constexpr std::size_t scan_entry_limit = 50'000;
inline constexpr std::size_t manifest_name_limit = 10'000;
inline constexpr std::uint32_t steam_runtime_app_id = 228980;  // Steamworks redistributables

// A library the store already holds for this Steam folder.
struct KnownLibrary {
    std::string path;
    std::optional<std::string> identity;
};

struct LocalApp {
    std::optional<std::int64_t> size_on_disk;
    std::optional<std::string> install_path;
    std::optional<std::string> library;  // exactly as in `libraries`
    std::optional<std::string> name;
    std::uint32_t app_id = 0;
    bool installed = false;
};

// Component-wise form of a path: the key under which paths are compared and hashed.
std::string path_key(std::string_view path);

struct LibraryScan {
    std::string root;
    std::vector<std::string> libraries;
    std::vector<std::string> kept_libraries;
    std::vector<LocalApp> apps;  // ascending app id
    std::optional<std::string> root_identity;
    // Keyed by `path_key`; read through `library_identity`.
    std::unordered_map<std::string, std::string> library_identities;
    std::unordered_set<std::uint32_t> app_ids;
    bool complete = false;

    const std::string* library_identity(std::string_view path) const;
};

// Failure of the whole scan; deliberately without detail.
struct ScanFailed {};

// Reads only, through the guarded reader, and takes no lock; the caller holds `sync_lock`.
Result<LibraryScan, ScanFailed> scan_libraries(std::string_view steam_root,
                                               const std::vector<KnownLibrary>& known);

// The manifests of a large library are read on a few threads of the scan's own, joined before
// it returns; the answer is the one a single thread gives. Both knobs exist for the tests that
// hold the two side by side: 0 threads means the machine's choice.
struct ScanTuning {
    unsigned reader_threads = 0;
    std::uint64_t byte_budget = scan_byte_budget;
};
Result<LibraryScan, ScanFailed> scan_libraries(std::string_view steam_root,
                                               const std::vector<KnownLibrary>& known, const ScanTuning& tuning);

// ---------------------------------------------------------------------------------------------
// The local scan and its store writes

enum class LocalScanStatus : std::uint8_t { Complete, Partial, NotFound, Unavailable };
std::string_view local_scan_status_text(LocalScanStatus status);

// Both run their own transaction on the connection the caller holds.
app::CommandResult<LocalScanStatus> record_local_scan(store::Connection& connection, std::int64_t account_id,
                                                      const LibraryScan& scan, const std::string& scan_started_at,
                                                      const std::string& scan_checked_at);
app::CommandResult<Unit> record_scan_failure(store::Connection& connection, std::int64_t account_id,
                                             LocalScanStatus status, const std::optional<std::string>& root,
                                             const std::string& scan_checked_at);

// Try-takes `sync_lock`, then the store three times; reads the files without the store.
app::CommandResult<LocalScanStatus> local_scan_task(const store::SharedStore& store, steam::SteamSync& sync,
                                                    std::string_view expected_steam_id);

void register_local_commands(app::CommandTable& table);

}  // namespace trelm::local
