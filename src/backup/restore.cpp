// Preview, restore and the restore revision. A file is read and checked whole before the store
// is taken; the restore then holds the store only for its one immediate transaction, which
// either replaces the account's personal rows and raises both revisions, or leaves everything
// as it was.
#include <sqlite3.h>

#include <unordered_set>

#include "backup/backup.h"
#include "store/store.h"

namespace trelm::backup {
namespace {

using store::Connection;
using store::or_storage;
using store::Sql;

constexpr Sql raise_revisions =
    "INSERT INTO backup_generation(account_id,generation,restore_generation) VALUES (?1,1,1)\n"
    "ON CONFLICT(account_id) DO UPDATE SET generation=generation+1,restore_generation=restore_generation+1";

constexpr Sql delete_personal_rows[] = {
    "DELETE FROM favorite WHERE account_id=?1",
    "DELETE FROM collection WHERE account_id=?1 AND origin='trelm'",
    "DELETE FROM playtime_tracking WHERE account_id=?1",
    "DELETE FROM playtime_baseline WHERE account_id=?1",
    "DELETE FROM playtime_interval WHERE account_id=?1",
    "DELETE FROM playtime_reading WHERE account_id=?1",
    "DELETE FROM playtime_resume_floor WHERE account_id=?1",
    "DELETE FROM playtime_unresolved_floor WHERE account_id=?1",
};

constexpr Sql insert_favorite = "INSERT INTO favorite(account_id,app_id) VALUES (?1,?2)";
constexpr Sql insert_collection =
    "INSERT INTO collection(account_id,name,origin,kind) VALUES (?1,?2,'trelm','classic')";
constexpr Sql insert_member = "INSERT INTO collection_member(collection_id,app_id) VALUES (?1,?2)";
constexpr Sql insert_reading =
    "INSERT INTO playtime_reading(account_id,started_at,read_at,outcome,source) VALUES (?1,?2,?3,?4,?5)";
constexpr Sql insert_interval =
    "INSERT INTO playtime_interval(account_id,app_id,start_reading_id,end_reading_id,started_at,ended_at,"
    "minutes,source,quality,reason) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";
constexpr Sql insert_floor =
    "INSERT INTO playtime_resume_floor(account_id,app_id,playtime_minutes) VALUES (?1,?2,?3)";
constexpr Sql read_revision = "SELECT restore_generation FROM backup_generation WHERE account_id=?1";
constexpr Sql read_active_revision =
    "SELECT a.steam_id,COALESCE(g.restore_generation,0) FROM account a\n"
    "LEFT JOIN backup_generation g ON g.account_id=a.id WHERE a.source='steam' AND a.active=1";

// Runs a single-row insert and checks that it changed exactly one row.
CommandResult<Unit> insert_one(Connection& connection, store::Statement& statement) {
    TRY(or_storage(statement.run()));
    statement.reset();
    if (sqlite3_changes(connection.handle()) != 1)
        return fail(store::storage_failure("insertion sans effet pendant la restauration"));
    return Unit{};
}

// Binds ?2, ?3, … in order (?1, the account, stays bound) and inserts one row.
template <typename... Values>
CommandResult<Unit> insert_row(Connection& connection, store::Statement& statement, const Values&... values) {
    int index = 2;
    store::SqlResult<Unit> bound = Unit{};
    ((bound.ok() ? (void)(bound = statement.bind(index++, values)) : (void)0), ...);
    TRY(or_storage(std::move(bound)));
    return insert_one(connection, statement);
}

CommandResult<store::Statement> for_account(Connection& connection, Sql sql, std::int64_t account_id) {
    auto statement = TRY(or_storage(connection.cached(sql)));
    TRY(or_storage(statement.bind(1, account_id)));
    return statement;
}

std::int64_t wide(std::uint32_t value) { return static_cast<std::int64_t>(value); }

CommandResult<Unit> write_rows(Connection& c, const Backup& b, std::int64_t account) {
    {
        auto raise = TRY(for_account(c, raise_revisions, account));
        TRY(insert_one(c, raise));
    }
    for (Sql sql : delete_personal_rows) {
        auto statement = TRY(for_account(c, sql, account));
        TRY(or_storage(statement.run()));
    }

    auto favorite = TRY(for_account(c, insert_favorite, account));
    for (std::uint32_t app_id : b.favorites) TRY(insert_row(c, favorite, wide(app_id)));

    auto collection = TRY(for_account(c, insert_collection, account));
    auto member = TRY(or_storage(c.cached(insert_member)));
    for (const auto& entry : b.collections) {
        TRY(insert_row(c, collection, std::string_view(entry.name)));
        std::int64_t collection_id = sqlite3_last_insert_rowid(c.handle());
        TRY(or_storage(member.bind(1, collection_id)));
        for (std::uint32_t app_id : entry.app_ids) TRY(insert_row(c, member, wide(app_id)));
    }

    std::vector<std::int64_t> reading_ids;
    reading_ids.reserve(b.readings.size());
    auto reading = TRY(for_account(c, insert_reading, account));
    for (const auto& r : b.readings) {
        TRY(insert_row(c, reading, r.started_at, std::string_view(r.read_at), std::string_view(r.outcome),
                       std::string_view(r.source)));
        reading_ids.push_back(sqlite3_last_insert_rowid(c.handle()));
    }

    auto interval = TRY(for_account(c, insert_interval, account));
    std::unordered_set<std::uint32_t> measured_games;
    measured_games.reserve(b.baselines.size() + b.resume_floors.size() + 16);
    for (const auto& i : b.intervals) {
        TRY(or_storage(i.minutes ? interval.bind(7, wide(*i.minutes)) : interval.bind_null(7)));
        TRY(or_storage(interval.bind(10, i.reason)));
        TRY(or_storage(interval.bind(8, std::string_view(i.source))));
        TRY(or_storage(interval.bind(9, std::string_view(i.quality))));
        TRY(insert_row(c, interval, wide(i.app_id), reading_ids[i.start], reading_ids[i.end],
                       std::string_view(i.started_at), std::string_view(i.ended_at)));
        measured_games.insert(i.app_id);
    }

    // A baseline of a game with intervals becomes its floor; tracking restarts from floors.
    auto floor = TRY(for_account(c, insert_floor, account));
    for (const auto& baseline : b.baselines)
        if (measured_games.count(baseline.app_id))
            TRY(insert_row(c, floor, wide(baseline.app_id), wide(baseline.playtime_minutes)));
    for (const auto& f : b.resume_floors)
        if (measured_games.count(f.app_id)) TRY(insert_row(c, floor, wide(f.app_id), wide(f.playtime_minutes)));
    return Unit{};
}

}  // namespace

BackupPreview preview_of(const Backup& b) {
    return BackupPreview{b.steam_id,
                         static_cast<std::uint32_t>(b.favorites.size()),
                         static_cast<std::uint32_t>(b.collections.size()),
                         static_cast<std::uint32_t>(b.readings.size()),
                         static_cast<std::uint32_t>(b.intervals.size()),
                         b.tracking_enabled_since.has_value()};
}

CommandResult<std::int64_t> restore_backup(Connection& c, const Backup& b, std::string_view expected_steam_id) {
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(c)));
    std::int64_t account = TRY(store::active_steam_account(c, std::string(expected_steam_id)));
    TRY(write_rows(c, b, account));
    auto revision = TRY(for_account(c, read_revision, account));
    if (!TRY(or_storage(revision.step()))) return fail(store::storage_failure("révision de restauration absente"));
    std::int64_t value = TRY(or_storage(revision.integer(0)));
    revision.reset();
    TRY(or_storage(transaction.commit()));
    return value;
}

CommandResult<BackupPreview> preview_personal_backup(const store::SharedStore& store, std::string_view contents,
                                                     std::string_view expected_steam_id, app::Instant now) {
    Backup backup = TRY(parse_backup(contents, expected_steam_id, now));
    {
        store::StoreLock lock = TRY(store::lock_store(store));
        TRY(store::active_steam_account(lock.connection(), std::string(expected_steam_id)));
    }
    return preview_of(backup);
}

CommandResult<std::int64_t> restore_personal_backup(const store::SharedStore& store, std::string_view contents,
                                                    std::string_view expected_steam_id, app::Instant now) {
    Backup backup = TRY(parse_backup(contents, expected_steam_id, now));
    store::StoreLock lock = TRY(store::lock_store(store));
    return restore_backup(lock.connection(), backup, expected_steam_id);
}

CommandResult<std::int64_t> personal_restore_revision(const store::SharedStore& store,
                                                      std::string_view expected_steam_id) {
    store::StoreLock lock = TRY(store::lock_store(store));
    auto statement = TRY(or_storage(lock.connection().cached(read_active_revision)));
    if (!TRY(or_storage(statement.step())))
        return fail(CommandError{app::ErrorKind::SteamNotConfigured, std::string(app::messages::steam_not_configured)});
    std::string steam_id = TRY(or_storage(statement.text(0)));
    std::int64_t revision = TRY(or_storage(statement.integer(1)));
    if (steam_id != expected_steam_id)
        return fail(CommandError{app::ErrorKind::AccountChanged, std::string(app::messages::account_changed)});
    return revision;
}

}  // namespace trelm::backup
