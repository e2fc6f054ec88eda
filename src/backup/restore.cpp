// Preview, restore and the restore revision. A file is read and checked whole before the store
// is taken; the restore then holds the store only for its one immediate transaction, which
// either replaces the account's personal rows and raises both revisions, or leaves everything
// as it was.
#include <sqlite3.h>

#include <limits>
#include <span>
#include <unordered_set>

#include "backup/backup.h"
#include "store/store.h"

namespace trelm::backup {
namespace {

using store::Connection;
using store::or_storage;
using store::Sql;

// The text of a multi-row insert: the head, then `Rows` copies of one row's parameter list.
// Each copy starts with ?1 (the account or collection, bound once) and numbers the rest with
// bare "?", which SQLite numbers on from the largest number used so far.
template <std::size_t N>
struct RowsText {
    char text[N]{};
};

template <std::size_t Rows, std::size_t H, std::size_t R>
consteval auto rows_text(const char (&head)[H], const char (&row)[R]) {
    RowsText<(H - 1) + Rows * (R - 1) + (Rows - 1) + 1> out;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < H; ++i) out.text[at++] = head[i];
    for (std::size_t r = 0; r < Rows; ++r) {
        if (r > 0) out.text[at++] = ',';
        for (std::size_t i = 0; i + 1 < R; ++i) out.text[at++] = row[i];
    }
    return out;
}

// Rows per multi-row insert: the widest (an interval, 9 values) stays under SQLite's oldest
// limit of 999 parameters, and the per-statement cost (cursors, a statement journal) is spread
// over enough rows to vanish.
constexpr std::size_t batch_rows = 100;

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

constexpr Sql insert_collection =
    "INSERT INTO collection(account_id,name,origin,kind) VALUES (?1,?2,'trelm','classic')";

// The inserts made both one row and `batch_rows` rows at a time (see insert_rows).
template <std::size_t H, std::size_t R>
struct InsertTexts {
    decltype(rows_text<1>(std::declval<const char (&)[H]>(), std::declval<const char (&)[R]>())) one;
    decltype(rows_text<batch_rows>(std::declval<const char (&)[H]>(), std::declval<const char (&)[R]>())) many;
};

template <std::size_t H, std::size_t R>
consteval InsertTexts<H, R> insert_texts(const char (&head)[H], const char (&row)[R]) {
    return {rows_text<1>(head, row), rows_text<batch_rows>(head, row)};
}

constexpr auto favorite_texts = insert_texts("INSERT INTO favorite(account_id,app_id) VALUES ", "(?1,?)");
constexpr auto member_texts = insert_texts("INSERT INTO collection_member(collection_id,app_id) VALUES ", "(?1,?)");
constexpr auto interval_texts = insert_texts(
    "INSERT INTO playtime_interval(account_id,app_id,start_reading_id,end_reading_id,started_at,ended_at,"
    "minutes,source,quality,reason) VALUES ",
    "(?1,?,?,?,?,?,?,?,?,?)");
constexpr auto reading_texts = insert_texts(
    "INSERT INTO playtime_reading(account_id,started_at,read_at,outcome,source) VALUES ", "(?1,?,?,?,?)");
constexpr auto floor_texts =
    insert_texts("INSERT INTO playtime_resume_floor(account_id,app_id,playtime_minutes) VALUES ", "(?1,?,?)");

struct InsertSql {
    Sql one;
    Sql many;
};
constexpr InsertSql insert_favorite{favorite_texts.one.text, favorite_texts.many.text};
constexpr InsertSql insert_member{member_texts.one.text, member_texts.many.text};
constexpr InsertSql insert_interval{interval_texts.one.text, interval_texts.many.text};
constexpr InsertSql insert_reading{reading_texts.one.text, reading_texts.many.text};
constexpr InsertSql insert_floor{floor_texts.one.text, floor_texts.many.text};

constexpr Sql read_revision = "SELECT restore_generation FROM backup_generation WHERE account_id=?1";
constexpr Sql read_active_revision =
    "SELECT a.steam_id,COALESCE(g.restore_generation,0) FROM account a\n"
    "LEFT JOIN backup_generation g ON g.account_id=a.id WHERE a.source='steam' AND a.active=1";

// Runs an insert and checks that it changed exactly `rows` rows.
CommandResult<Unit> insert_checked(Connection& connection, store::Statement& statement, int rows = 1) {
    TRY(or_storage(statement.run()));
    statement.reset();
    if (sqlite3_changes(connection.handle()) != rows)
        return fail(store::storage_failure("insertion sans effet pendant la restauration"));
    return Unit{};
}

// Binds values from `index` on, in order.
template <typename... Values>
store::SqlResult<Unit> bind_from(store::Statement& statement, int index, const Values&... values) {
    store::SqlResult<Unit> bound = Unit{};
    ((bound.ok() ? (void)(bound = statement.bind(index++, values)) : (void)0), ...);
    return bound;
}


struct NoCheck {
    CommandResult<Unit> operator()(std::size_t) const { return Unit{}; }
};

// One table's rows: `batch_rows` at a time through the multi-row statement, the rest one by one
// through the single-row one. Each statement's change count must be its row count, and
// `after(rows inserted so far)` may check more. Both statements have ?1 bound already;
// `bind_row(statement, index, item)` binds one row's values from `index` on and answers how
// many it bound.
template <typename Items, typename BindRow, typename After = NoCheck>
CommandResult<Unit> insert_rows(Connection& connection, store::Statement& single, store::Statement& batch,
                                const Items& items, BindRow bind_row, After after = {}) {
    auto next = std::begin(items);
    std::size_t left = std::size(items);
    std::size_t done = 0;
    for (; left >= batch_rows; left -= batch_rows) {
        int index = 2;
        for (std::size_t r = 0; r < batch_rows; ++r, ++next) index += TRY(or_storage(bind_row(batch, index, *next)));
        TRY(insert_checked(connection, batch, static_cast<int>(batch_rows)));
        TRY(after(done += batch_rows));
    }
    for (; left > 0; --left, ++next) {
        TRY(or_storage(bind_row(single, 2, *next)));
        TRY(insert_checked(connection, single));
        TRY(after(++done));
    }
    return Unit{};
}

CommandResult<store::Statement> for_account(Connection& connection, Sql sql, std::int64_t account_id) {
    auto statement = TRY(or_storage(connection.cached(sql)));
    TRY(or_storage(statement.bind(1, account_id)));
    return statement;
}

std::int64_t wide(std::uint32_t value) { return static_cast<std::int64_t>(value); }

// The single-row statement and its multi-row form, both with ?1 bound.
struct InsertPair {
    store::Statement single;
    store::Statement batch;
};

CommandResult<InsertPair> insert_pair(Connection& c, const InsertSql& sql, std::int64_t first) {
    return InsertPair{TRY(for_account(c, sql.one, first)), TRY(for_account(c, sql.many, first))};
}

// Inserts the readings and answers their new ids, in file order. A new row's id is one more than
// the largest in the table (the rowid rule of SQLite for a table without AUTOINCREMENT, until
// the largest possible id is taken), so the rows after the first get consecutive ids; the last
// id of each statement is checked against that.
CommandResult<std::vector<std::int64_t>> insert_readings(Connection& c, const std::vector<BackupReading>& readings,
                                                         std::int64_t account) {
    std::vector<std::int64_t> ids;
    if (readings.empty()) return ids;
    ids.reserve(readings.size());
    auto reading = TRY(insert_pair(c, insert_reading, account));
    auto bind = [](store::Statement& s, int index, const BackupReading& r) -> store::SqlResult<int> {
        TRY(bind_from(s, index, r.started_at, std::string_view(r.read_at), std::string_view(r.outcome),
                      std::string_view(r.source)));
        return 4;
    };
    TRY(or_storage(bind(reading.single, 2, readings.front())));
    TRY(insert_checked(c, reading.single));
    std::int64_t first = sqlite3_last_insert_rowid(c.handle());
    auto rest = std::span(readings).subspan(1);
    if (first > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(readings.size())) {
        // Near the end of the id range SQLite picks ids at random: one row at a time.
        ids.push_back(first);
        for (const auto& r : rest) {
            TRY(or_storage(bind(reading.single, 2, r)));
            TRY(insert_checked(c, reading.single));
            ids.push_back(sqlite3_last_insert_rowid(c.handle()));
        }
        return ids;
    }
    TRY(insert_rows(c, reading.single, reading.batch, rest, bind, [&](std::size_t done) -> CommandResult<Unit> {
        if (sqlite3_last_insert_rowid(c.handle()) != first + static_cast<std::int64_t>(done))
            return fail(store::storage_failure("numéros de relevés inattendus pendant la restauration"));
        return Unit{};
    }));
    for (std::size_t i = 0; i < readings.size(); ++i) ids.push_back(first + static_cast<std::int64_t>(i));
    return ids;
}

CommandResult<Unit> write_rows(Connection& c, const Backup& b, std::int64_t account) {
    {
        auto raise = TRY(for_account(c, raise_revisions, account));
        TRY(insert_checked(c, raise));
    }
    for (Sql sql : delete_personal_rows) {
        auto statement = TRY(for_account(c, sql, account));
        TRY(or_storage(statement.run()));
    }

    auto one_app = [](store::Statement& s, int index, std::uint32_t app_id) -> store::SqlResult<int> {
        TRY(s.bind(index, wide(app_id)));
        return 1;
    };
    {
        auto favorite = TRY(insert_pair(c, insert_favorite, account));
        TRY(insert_rows(c, favorite.single, favorite.batch, b.favorites, one_app));
    }

    auto collection = TRY(for_account(c, insert_collection, account));
    for (const auto& entry : b.collections) {
        TRY(or_storage(collection.bind(2, std::string_view(entry.name))));
        TRY(insert_checked(c, collection));
        std::int64_t collection_id = sqlite3_last_insert_rowid(c.handle());
        auto member = TRY(insert_pair(c, insert_member, collection_id));
        TRY(insert_rows(c, member.single, member.batch, entry.app_ids, one_app));
    }

    std::vector<std::int64_t> reading_ids = TRY(insert_readings(c, b.readings, account));

    std::unordered_set<std::uint32_t> measured_games;
    measured_games.reserve(b.baselines.size() + b.resume_floors.size() + 16);
    for (const auto& i : b.intervals) measured_games.insert(i.app_id);
    {
        auto interval = TRY(insert_pair(c, insert_interval, account));
        TRY(insert_rows(c, interval.single, interval.batch, b.intervals,
                        [&](store::Statement& s, int index, const BackupInterval& i) -> store::SqlResult<int> {
                            TRY(bind_from(s, index, wide(i.app_id), reading_ids[i.start], reading_ids[i.end],
                                          std::string_view(i.started_at), std::string_view(i.ended_at)));
                            TRY(i.minutes ? s.bind(index + 5, wide(*i.minutes)) : s.bind_null(index + 5));
                            TRY(bind_from(s, index + 6, std::string_view(i.source), std::string_view(i.quality),
                                          i.reason));
                            return 9;
                        }));
    }

    // A baseline of a game with intervals becomes its floor; tracking restarts from floors.
    std::vector<BackupFloor> floors;
    floors.reserve(b.baselines.size() + b.resume_floors.size());
    for (const auto& baseline : b.baselines)
        if (measured_games.count(baseline.app_id)) floors.push_back({baseline.app_id, baseline.playtime_minutes});
    for (const auto& f : b.resume_floors)
        if (measured_games.count(f.app_id)) floors.push_back(f);
    auto floor = TRY(insert_pair(c, insert_floor, account));
    return insert_rows(c, floor.single, floor.batch, floors,
                       [](store::Statement& s, int index, const BackupFloor& f) -> store::SqlResult<int> {
                           TRY(bind_from(s, index, wide(f.app_id), wide(f.playtime_minutes)));
                           return 2;
                       });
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
