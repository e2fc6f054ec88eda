// The export: the account's personal rows read in one transaction, the store released, the
// record checked by the restore's own rules (but the future-date one) and written as text, and
// only then the save dialog, which may stay open for as long as the person likes.
#include <time.h>

#include <algorithm>
#include <unordered_map>

#include "backup/backup.h"
#include "platform/dialog/dialog.h"
#include "store/store.h"

namespace trelm::backup {
namespace {

using store::Connection;
using store::or_storage;
using store::Statement;

CommandError cannot_back_up() {
    return CommandError{app::ErrorKind::BackupWrite, std::string(messages::cannot_back_up)};
}

// Reads the column as a 64-bit integer and refuses anything outside 0 to 4294967295 with a storage
// error, so the narrowing cast below never wraps: -1 or 4294967296 fail the export instead of
// becoming 4294967295 or 0.
CommandResult<std::uint32_t> u32_column(const Statement& statement, int column) {
    std::int64_t value = TRY(or_storage(statement.integer(column)));
    if (value < 0 || value > 4'294'967'295)
        return fail(store::storage_error(store::SqliteError{0, "valeur hors limites dans une colonne"}));
    return static_cast<std::uint32_t>(value);
}

// A null column becomes an empty optional; any other value goes through the same range check as
// u32_column.
CommandResult<std::optional<std::uint32_t>> optional_u32_column(const Statement& statement, int column) {
    if (statement.is_null(column)) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(TRY(u32_column(statement, column)));
}

// Every query of the export takes its one parameter as ?1, bound here on the cached statement.
CommandResult<Statement> for_id(Connection& connection, store::Sql sql, std::int64_t id) {
    auto statement = TRY(or_storage(connection.cached(sql)));
    TRY(or_storage(statement.bind(1, id)));
    return statement;
}

// Steps through every row of the statement, handing each to `row`.
template <typename Row>
CommandResult<Unit> each_row(Statement& statement, Row row) {
    while (TRY(or_storage(statement.step()))) TRY(row());
    // The reset after the last row lets the same cached statement be bound and stepped again,
    // which the collection members loop does once per collection.
    statement.reset();
    return Unit{};
}

using Positions = std::unordered_map<std::int64_t, std::uint64_t>;

// The file refers to readings by their position in b.readings, not by database id; an id with no
// read reading fails the export with the given message instead of writing a reference to nothing.
CommandResult<std::uint64_t> position_of(const Positions& positions, std::int64_t reading_id,
                                         std::string_view missing) {
    auto found = positions.find(reading_id);
    if (found == positions.end()) return fail(store::storage_failure(missing));
    return found->second;
}

// The file lists a game's intervals by start time, then end reading id. The query reads them in
// the table's key order (game, end reading id), which costs SQLite no sort; a stable sort of each
// game's run by start time then gives the file's order, and most runs are in it already.
void order_by_start(std::vector<BackupInterval>& intervals) {
    // Compares the started_at texts, so the order is that of the strings. Example: a run of game
    // 10 with started_at "b" then "a" becomes "a", "b", while two equal started_at keep their
    // end-reading order, the file's tie-break.
    auto earlier = [](const BackupInterval& a, const BackupInterval& b) { return a.started_at < b.started_at; };
    for (auto run = intervals.begin(); run != intervals.end();) {
        // The query groups rows by app_id, so the first row of another game ends the current run.
        auto next = std::find_if(run, intervals.end(), [&](const BackupInterval& i) { return i.app_id != run->app_id; });
        if (!std::is_sorted(run, next, earlier)) std::stable_sort(run, next, earlier);
        run = next;
    }
}

// Readings must be read before baselines and intervals: they fill the positions those two resolve.
CommandResult<Unit> read_rows(Connection& c, std::int64_t account, Backup& b) {
    {
        auto tracking = TRY(for_id(c, "SELECT enabled_at FROM playtime_tracking WHERE account_id=?1", account));
        // With no tracking row, tracking_enabled_since stays empty and the file gets null.
        if (TRY(or_storage(tracking.step()))) b.tracking_enabled_since = TRY(or_storage(tracking.text(0)));
        tracking.reset();
    }
    {
        auto favorites = TRY(for_id(c, "SELECT app_id FROM favorite WHERE account_id=?1 ORDER BY app_id", account));
        TRY(each_row(favorites, [&]() -> CommandResult<Unit> {
            b.favorites.push_back(TRY(u32_column(favorites, 0)));
            return Unit{};
        }));
    }
    {
        // ids[i] is the database id of b.collections[i]; members are read in a second pass,
        // rebinding one statement for each id.
        std::vector<std::int64_t> ids;
        auto collections = TRY(for_id(
            c, "SELECT id,name FROM collection WHERE account_id=?1 AND origin='trelm' ORDER BY id", account));
        TRY(each_row(collections, [&]() -> CommandResult<Unit> {
            ids.push_back(TRY(or_storage(collections.integer(0))));
            b.collections.push_back({TRY(or_storage(collections.text(1))), {}});
            return Unit{};
        }));
        auto members = TRY(or_storage(
            c.cached("SELECT app_id FROM collection_member WHERE collection_id=?1 ORDER BY app_id")));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            TRY(or_storage(members.bind(1, ids[i])));
            auto& app_ids = b.collections[i].app_ids;
            TRY(each_row(members, [&]() -> CommandResult<Unit> {
                app_ids.push_back(TRY(u32_column(members, 0)));
                return Unit{};
            }));
        }
    }
    Positions positions;
    {
        // The CASE never lets an exported started_at be later than its read_at: a later one is
        // replaced by read_at. A null started_at makes the comparison null, so the ELSE keeps it
        // null.
        auto readings = TRY(for_id(c,
                                   "SELECT id,CASE WHEN started_at > read_at THEN read_at ELSE started_at END,"
                                   "read_at,outcome,source FROM playtime_reading WHERE account_id=?1 ORDER BY read_at,id",
                                   account));
        TRY(each_row(readings, [&]() -> CommandResult<Unit> {
            // The position is taken before the push, so the first reading, in read_at then id
            // order, gets 0, the next 1, and so on.
            positions.emplace(TRY(or_storage(readings.integer(0))), b.readings.size());
            b.readings.push_back({TRY(or_storage(readings.optional_text(1))), TRY(or_storage(readings.text(2))),
                                  TRY(or_storage(readings.text(3))), TRY(or_storage(readings.text(4)))});
            return Unit{};
        }));
    }
    {
        auto baselines = TRY(for_id(c,
                                    "SELECT app_id,playtime_minutes,reading_id,missed FROM playtime_baseline "
                                    "WHERE account_id=?1 ORDER BY app_id",
                                    account));
        TRY(each_row(baselines, [&]() -> CommandResult<Unit> {
            BackupBaseline baseline;
            baseline.app_id = TRY(u32_column(baselines, 0));
            baseline.playtime_minutes = TRY(u32_column(baselines, 1));
            baseline.reading = TRY(position_of(positions, TRY(or_storage(baselines.integer(2))),
                                               "référence de suivi absente"));
            // Any non-zero stored value counts as missed.
            baseline.missed = TRY(or_storage(baselines.integer(3))) != 0;
            b.baselines.push_back(baseline);
            return Unit{};
        }));
    }
    {
        auto floors = TRY(for_id(
            c, "SELECT app_id,playtime_minutes FROM playtime_resume_floor WHERE account_id=?1 ORDER BY app_id", account));
        TRY(each_row(floors, [&]() -> CommandResult<Unit> {
            b.resume_floors.push_back({TRY(u32_column(floors, 0)), TRY(u32_column(floors, 1))});
            return Unit{};
        }));
    }
    {
        // Read in the table's key order; order_by_start below gives the file's order.
        auto intervals = TRY(for_id(c,
                                    "SELECT app_id,start_reading_id,end_reading_id,started_at,ended_at,minutes,"
                                    "source,quality,reason FROM playtime_interval WHERE account_id=?1 "
                                    "ORDER BY app_id,end_reading_id",
                                    account));
        TRY(each_row(intervals, [&]() -> CommandResult<Unit> {
            BackupInterval interval;
            interval.app_id = TRY(u32_column(intervals, 0));
            interval.start = TRY(position_of(positions, TRY(or_storage(intervals.integer(1))), "début de suivi absent"));
            interval.end = TRY(position_of(positions, TRY(or_storage(intervals.integer(2))), "fin de suivi absente"));
            interval.started_at = TRY(or_storage(intervals.text(3)));
            interval.ended_at = TRY(or_storage(intervals.text(4)));
            interval.minutes = TRY(optional_u32_column(intervals, 5));
            interval.source = TRY(or_storage(intervals.text(6)));
            interval.quality = TRY(or_storage(intervals.text(7)));
            interval.reason = TRY(or_storage(intervals.optional_text(8)));
            b.intervals.push_back(std::move(interval));
            return Unit{};
        }));
    }
    // Runs only once every interval is in, since it sorts whole runs of each game.
    order_by_start(b.intervals);
    return Unit{};
}

// Judges only the last path component. A leading dot is no extension, so "/home/a/.notes" gets
// ".json" added, while "/home/a/b.txt" is left as it is.
bool has_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return true;  // no file name at all: left for the write to refuse
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0;
}

}  // namespace

CommandResult<Backup> read_account_backup(Connection& connection, std::string_view expected_steam_id) {
    // The deferred transaction gives every query of the read one view of the store. Any failure
    // returns from the lambda before COMMIT, and rollback_if_open is called after both outcomes.
    TRY(or_storage(connection.execute_batch("BEGIN DEFERRED")));
    auto read = [&]() -> CommandResult<Backup> {
        std::int64_t account = TRY(store::active_steam_account(connection, std::string(expected_steam_id)));
        Backup b;
        b.format = std::string(backup_format);
        b.version = backup_version;
        b.steam_id = std::string(expected_steam_id);
        TRY(read_rows(connection, account, b));
        TRY(or_storage(connection.execute_batch("COMMIT")));
        return b;
    }();
    store::rollback_if_open(connection);
    return read;
}

std::string proposed_backup_name(app::Instant now) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
    ::tzset();
    std::tm local{};
    // If the local time cannot be had, a zeroed tm names the file
    // "trelm-sauvegarde-1900-01-00.json".
    if (::localtime_r(&seconds, &local) == nullptr) local = std::tm{};
    // Digits by hand: no locale formatting on data.
    auto padded = [](int value, std::size_t width) {
        std::string digits = std::to_string(value);
        // Pads with zeros up to the width and never cuts: 7 at width 2 gives "07", 12345 at width
        // 4 stays "12345".
        return std::string(digits.size() < width ? width - digits.size() : 0, '0') + digits;
    };
    return "trelm-sauvegarde-" + padded(local.tm_year + 1900, 4) + "-" + padded(local.tm_mon + 1, 2) + "-" +
           padded(local.tm_mday, 2) + ".json";
}

// An empty path or one ending in '/' is passed on unchanged; write_backup_file refuses both, as it
// refuses a name whose extension is not json, such as "/x/notes.txt".
std::string with_json_extension(std::string path) {
    if (!path.empty() && path.back() != '/' && !has_extension(path)) path += ".json";
    return path;
}

CommandResult<bool> export_personal_backup(const store::SharedStore& store, platform::SaveDialog& dialog,
                                           std::string_view window, std::string_view expected_steam_id,
                                           app::Instant now) {
    Backup backup;
    {
        // The lock lives only in this block: the store is released before validation, writing and
        // the dialog.
        store::StoreLock lock = TRY(store::lock_store(store));
        backup = TRY(read_account_backup(lock.connection(), expected_steam_id));
    }
    // A record that fails the restore's checks is reported only as the generic cannot_back_up
    // error, without the check's own detail.
    if (!validate_backup(backup, expected_steam_id).ok()) return fail(cannot_back_up());
    std::string text = write_backup_text(backup);
    // The size limit is checked before the dialog, so the person never chooses a file that would
    // then not be written.
    if (text.size() > max_backup_bytes) return fail(cannot_back_up());
    // The record is no longer needed while the dialog is open, which may be for a long time.
    backup = Backup{};

    platform::SaveDialogRequest request{"Enregistrer la sauvegarde", "Sauvegarde Trelm", {"json"},
                                        proposed_backup_name(now), std::string(window)};
    platform::SaveDialogAnswer answer = dialog.ask(request);
    // A cancel is an answer of false, not an error; a non-local choice fails with not_saved; only
    // a chosen path goes on to the write.
    switch (answer.kind) {
    case platform::SaveDialogAnswer::Kind::Cancelled: return false;
    case platform::SaveDialogAnswer::Kind::NotLocal:
        return fail(CommandError{app::ErrorKind::BackupWrite, std::string(messages::not_saved)});
    case platform::SaveDialogAnswer::Kind::Chosen: break;
    }
    // The text was built before the dialog, so the file receives exactly what passed validation
    // and the size check.
    TRY(write_backup_file(with_json_extension(std::move(answer.path)), text));
    return true;
}

}  // namespace trelm::backup
