// The personal backup of one Steam account: its favourites, own collections and playtime history
// as a JSON file. The file is written by the export and read back, strictly, by the preview and
// the restore; everything that comes from a file is checked before the store is touched, so a
// restore writes a consistent history or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_error.h"
#include "app/time.h"

namespace trelm::app {
class CommandTable;
}
namespace trelm::store {
class Connection;
struct SharedStore;
}  // namespace trelm::store
namespace trelm::platform {
class SaveDialog;
}

namespace trelm::backup {

using app::CommandError;
using app::CommandResult;

// ---------------------------------------------------------------------------------------------
// The record (members in file order)
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view backup_format = "trelm-personal-backup";
inline constexpr std::uint32_t backup_version = 1;

struct BackupCollection {
    std::string name;
    std::vector<std::uint32_t> app_ids;
};

struct BackupReading {
    std::optional<std::string> started_at;  // null for a marker
    std::string read_at;
    std::string outcome;
    std::string source;
};

struct BackupBaseline {
    std::uint32_t app_id = 0;
    std::uint32_t playtime_minutes = 0;
    std::uint64_t reading = 0;  // index in readings
    bool missed = false;
};

struct BackupInterval {
    std::uint32_t app_id = 0;
    std::uint64_t start = 0;  // indexes in readings
    std::uint64_t end = 0;
    std::string started_at;
    std::string ended_at;
    std::optional<std::uint32_t> minutes;
    std::string source;
    std::string quality;
    std::optional<std::string> reason;
};

struct BackupFloor {
    std::uint32_t app_id = 0;
    std::uint32_t playtime_minutes = 0;
};

struct Backup {
    std::string format;
    std::uint32_t version = 0;
    std::string steam_id;
    std::optional<std::string> tracking_enabled_since;
    std::vector<std::uint32_t> favorites;
    std::vector<BackupCollection> collections;
    std::vector<BackupReading> readings;
    std::vector<BackupBaseline> baselines;
    std::vector<BackupInterval> intervals;
    std::vector<BackupFloor> resume_floors;
};

// ---------------------------------------------------------------------------------------------
// Reading and writing the text
// ---------------------------------------------------------------------------------------------

// What one strict pass over a text found. `lexical_ok` is the generic reading (one JSON value,
// nothing before or after it but JSON white space, no byte-order mark, no comment, nesting of
// at most 128); the other members only mean something when it holds.
struct BackupScan {
    bool lexical_ok = false;
    bool top_is_object = false;
    bool format_ok = false;   // the top-level "format" is the text "trelm-personal-backup"
    bool version_ok = false;  // the top-level "version" is the JSON integer 1
    std::optional<Backup> record;  // the whole record, when every key, type and range is right
};

// Reads the text once for both the generic checks and the record.
BackupScan scan_backup(std::string_view text);

// `read_backup`: the record, or nothing when the text breaks any reading rule.
std::optional<Backup> read_backup(std::string_view text);

// The file's text: two-space indentation, members in record order, no final newline.
std::string write_backup_text(const Backup& backup);

// ---------------------------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------------------------

inline constexpr std::size_t max_backup_bytes = 33'554'432;

namespace messages {
inline constexpr std::string_view invalid_file =
    "Ce fichier de sauvegarde est incomplet ou invalide. Choisissez une sauvegarde Trelm valide.";
inline constexpr std::string_view too_large =
    "Cette sauvegarde dépasse la limite de 32 Mo ou contient trop de données. Choisissez un fichier "
    "plus petit.";
inline constexpr std::string_view version =
    "Cette version de sauvegarde n’est pas prise en charge. Mettez Trelm à jour ou choisissez un "
    "autre fichier.";
inline constexpr std::string_view other_account =
    "Cette sauvegarde appartient à un autre compte Steam. Ouvrez ce compte avant de la restaurer.";
inline constexpr std::string_view future_dates =
    "Cette sauvegarde contient des relevés datés de plus de 24 heures dans le futur : l’horloge de "
    "l’ordinateur qui l’a créée était sans doute en avance. Vérifiez la date et l’heure de cet "
    "ordinateur ; si elles sont justes, ce fichier ne peut pas être restauré.";
inline constexpr std::string_view cannot_back_up =
    "Trelm ne peut pas sauvegarder ces données locales, car elles sont trop volumineuses ou "
    "incohérentes. Redémarrez Trelm et réessayez ; si le problème continue, signalez-le.";
inline constexpr std::string_view not_saved =
    "La sauvegarde n’a pas pu être enregistrée. Vérifiez le dossier et choisissez un nouveau nom de "
    "fichier .json. Si nécessaire, enregistrez-la dans un dossier local puis copiez-la sur votre "
    "support.";
inline constexpr std::string_view file_exists =
    "Un fichier porte déjà ce nom à cet emplacement, et Trelm ne remplace jamais un fichier "
    "existant. Exportez à nouveau et choisissez un autre nom.";
}  // namespace messages

// The whole reading and checking of a file's text, `now` being the current UTC time.
CommandResult<Backup> parse_backup(std::string_view text, std::string_view expected_steam_id,
                                   app::Instant now);
// Every rule on a record but the future-date rule.
CommandResult<Unit> validate_backup(const Backup& backup, std::string_view expected_steam_id);
// No reading, interval end or tracking start more than 24 h after now.
CommandResult<Unit> reject_future_readings(const Backup& backup, app::Instant now);

// YYYY-MM-DDTHH:MM:SSZ exactly, in the years 1970 to 2100.
bool is_canonical_timestamp(std::string_view text);
// Position of the last "reference" reading, 0 when there is none.
std::size_t last_reference_index(const std::vector<BackupReading>& readings);
// Pairs sorted by start, then end: true when a start is lower than the end before it.
bool has_overlap(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs);

// ---------------------------------------------------------------------------------------------
// Preview and restore
// ---------------------------------------------------------------------------------------------

struct BackupPreview {
    std::string steam_id;
    std::uint32_t favorites = 0;
    std::uint32_t collections = 0;
    std::uint32_t readings = 0;
    std::uint32_t intervals = 0;
    bool tracking_was_enabled = false;
};

BackupPreview preview_of(const Backup& backup);

// Replaces the active account's personal rows by the record's, in one immediate transaction on
// a connection the caller holds; answers the new restore revision.
CommandResult<std::int64_t> restore_backup(store::Connection& connection, const Backup& backup,
                                           std::string_view expected_steam_id);

// The whole restore command's work: parsing first, then the store for its transaction only.
CommandResult<std::int64_t> restore_personal_backup(const store::SharedStore& store,
                                                    std::string_view contents,
                                                    std::string_view expected_steam_id, app::Instant now);
CommandResult<BackupPreview> preview_personal_backup(const store::SharedStore& store,
                                                     std::string_view contents,
                                                     std::string_view expected_steam_id, app::Instant now);
CommandResult<std::int64_t> personal_restore_revision(const store::SharedStore& store,
                                                      std::string_view expected_steam_id);

// ---------------------------------------------------------------------------------------------
// Export and file writing
// ---------------------------------------------------------------------------------------------

// The account's record as the store holds it, read in one deferred transaction on a connection
// the caller holds.
CommandResult<Backup> read_account_backup(store::Connection& connection, std::string_view expected_steam_id);

// "trelm-sauvegarde-YYYY-MM-DD.json" for the local date of the instant.
std::string proposed_backup_name(app::Instant now);

// The chosen name with ".json" appended when its file name has no extension.
std::string with_json_extension(std::string path);

// `export_backup_task`: true when a file was written, false when the dialog was closed.
CommandResult<bool> export_personal_backup(const store::SharedStore& store, platform::SaveDialog& dialog,
                                           std::string_view window, std::string_view expected_steam_id,
                                           app::Instant now);

// The moves that put the temporary file under its name. Tests replace them to see the
// fallbacks; each answers 0 or -1 with errno set.
struct FileMoves {
    std::function<int(const char* from, const char* to)> rename_no_replace;
    std::function<int(const char* from, const char* to)> link;
};
const FileMoves& system_file_moves();

// Puts the text under the chosen absolute path, never replacing a file and never leaving half of
// one: a new temporary file in the same folder, written and flushed, then given the name.
CommandResult<Unit> write_backup_file(const std::string& path, std::string_view text,
                                      const FileMoves& moves = system_file_moves());

void register_backup_commands(app::CommandTable& table);

}  // namespace trelm::backup
