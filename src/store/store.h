// The local store as every other subsystem sees it: the one SQLite connection behind one mutex
// (`SharedStore`, taken with `lock_store`), the small RAII layer over the SQLite C API, the
// report of every store failure (`storage_error`), and the account guard with the guarded write.
// Lock order: SteamSync's lock, then the key holders, then the store, then the icon lists.
// A holder of the store never takes it a second time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/command_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace trelm::store {

using app::CommandError;
using app::CommandResult;

// ---------------------------------------------------------------------------------------------
// SQLite layer
// ---------------------------------------------------------------------------------------------

// SQL text known when the program is built. The constructor only runs at compile time, so no
// text assembled at run time (let alone from outside input) can ever reach SQLite: values go
// in through bound parameters.
class Sql {
public:
    template <std::size_t N>
    consteval Sql(const char (&text)[N]) : text_(text, N - 1) {}
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

struct SqliteError {
    int code = 0;      // extended result code; 0 for a failure of our own reading
    std::string text;  // what the diagnostic line shows
};

template <typename T>
using SqlResult = Result<T, SqliteError>;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

class Connection;

// One prepared statement. Parameters are numbered from 1, columns from 0. Column reads check
// the stored type and refuse any other: no silent conversion between integer, real and text.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Returns a cached statement to its connection's cache, reset and cleared.
    ~Statement();

    SqlResult<Unit> bind(int index, std::int64_t value);
    SqlResult<Unit> bind(int index, double value);
    SqlResult<Unit> bind(int index, std::string_view value);
    SqlResult<Unit> bind(int index, const std::optional<std::string>& value);
    SqlResult<Unit> bind_null(int index);

    // True when a row is ready, false when the statement is done.
    SqlResult<bool> step();
    // Steps to the end; rows, if any, are dropped.
    SqlResult<Unit> run();
    // Makes the statement ready to run again; bindings are kept.
    void reset();

    bool is_null(int column) const;
    SqlResult<std::int64_t> integer(int column) const;
    SqlResult<std::optional<std::int64_t>> optional_integer(int column) const;
    SqlResult<double> real(int column) const;
    // Text must be valid UTF-8.
    SqlResult<std::string> text(int column) const;
    SqlResult<std::optional<std::string>> optional_text(int column) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* handle, Connection* cache_owner, std::string_view sql);
    SqliteError error() const;
    SqliteError column_error(int column, std::string_view expected) const;

    sqlite3_stmt* handle_ = nullptr;
    Connection* cache_owner_ = nullptr;  // set for statements borrowed from the cache
    std::string_view sql_;
};

// An open SQLite connection; closed when dropped.
class Connection {
public:
    // Read-write, created when missing, URI names accepted, no mutex inside SQLite (the store's
    // mutex serialises every use), extended result codes.
    static SqlResult<Connection> open(const std::string& path);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Prepared at each call.
    SqlResult<Statement> prepare(Sql sql);
    // Borrowed from the connection's cache of prepared statements; prepared on first use.
    SqlResult<Statement> cached(Sql sql);
    // Runs every statement of the text; for fixed batches (migrations, transaction control).
    SqlResult<Unit> execute_batch(Sql sql);

    SqlResult<Unit> set_busy_timeout(int milliseconds);
    bool in_transaction() const;
    // Leaves the file as it is on disk when closed: no checkpoint of the write-ahead log.
    void keep_file_on_close();
    SqliteError error() const;
    sqlite3* handle() const { return db_; }

private:
    friend class Statement;
    void give_back(std::string_view sql, sqlite3_stmt* handle);
    void close();

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string_view, sqlite3_stmt*> cache_;
};

// Rolls back when dropped unless committed.
class Transaction {
public:
    static SqlResult<Transaction> begin_immediate(Connection& connection);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // A commit that leaves the transaction open is rolled back before its error is returned.
    SqlResult<Unit> commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// Runs ROLLBACK when the connection is still inside a transaction; its failure is ignored.
void rollback_if_open(Connection& connection);

// ---------------------------------------------------------------------------------------------
// Store failures
// ---------------------------------------------------------------------------------------------

// Writes "trelm : base locale : " + detail on standard error.
void store_diagnostic(std::string_view detail);

// The `storage` error with its fixed message, after the diagnostic line with SQLite's text.
CommandError storage_error(const SqliteError& error);
// The same for a failure that is not SQLite's own.
CommandError storage_failure(std::string_view detail);

template <typename T>
CommandResult<T> or_storage(SqlResult<T> result) {
    if (!result.ok()) return fail(storage_error(result.error()));
    return std::move(result).value();
}

// ---------------------------------------------------------------------------------------------
// The shared store
// ---------------------------------------------------------------------------------------------

inline constexpr int SCHEMA_VERSION = 13;

// The migration texts; the text at position n takes the schema from version n to n + 1.
const std::vector<Sql>& migrations();

// An achievement icon-name set and what it was read from. The stamp's parts belong to the
// achievements and media subsystems; the store only keeps the lists.
struct IconSetKey {
    std::int64_t account_id = 0;
    std::uint32_t app_id = 0;
    std::vector<std::int64_t> stamp;
};

struct IconSetEntry {
    IconSetKey key;
    std::set<std::string> names;
};

// At most four entries, the oldest first.
class IconSetList {
public:
    static constexpr std::size_t capacity = 4;
    // Drops the entries of the same account and game, then the oldest when four remain.
    void remember(IconSetEntry entry);
    std::vector<IconSetEntry> entries;
};

struct LockedIconSets {
    std::mutex mutex;
    IconSetList list;
};

struct ConnectionSlot {
    std::mutex mutex;
    std::optional<Connection> connection;
};

// `trelm::store::SharedStore`, registered once by the setup hook.
struct SharedStore {
    std::optional<std::filesystem::path> db_path;
    std::shared_ptr<ConnectionSlot> connection = std::make_shared<ConnectionSlot>();
    std::shared_ptr<LockedIconSets> recent_icon_sets = std::make_shared<LockedIconSets>();
    std::shared_ptr<LockedIconSets> cached_icon_sets = std::make_shared<LockedIconSets>();
};

// The store taken: the mutex stays locked until this is dropped.
class StoreLock {
public:
    StoreLock(std::unique_lock<std::mutex> lock, Connection& connection)
        : lock_(std::move(lock)), connection_(&connection) {}
    Connection& connection() const { return *connection_; }
    void release() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    Connection* connection_;
};

// Locks the store's mutex and, when the connection is not open yet, opens and migrates the
// database. A failed opening leaves the slot empty: the next taker tries again.
CommandResult<StoreLock> lock_store(const SharedStore& store);

// Opens the database at path and brings it to SCHEMA_VERSION.
CommandResult<Connection> open_store(const std::filesystem::path& path);
// The user_version, 0 to 13; above 13 (or negative) is the refusal of a newer database.
CommandResult<std::int64_t> check_schema_version(Connection& connection);
// The journal mode SQLite answers, retried while the file is busy or locked (5 s at most).
SqlResult<std::string> enable_wal(Connection& connection);
// One immediate transaction per missing migration, each committed with its version number.
CommandResult<Unit> run_migrations(Connection& connection);

// ---------------------------------------------------------------------------------------------
// Active account and personal-data revision (all on a connection the caller holds)
// ---------------------------------------------------------------------------------------------

namespace messages {
inline constexpr std::string_view sync_superseded =
    "Les données ont changé pendant cette opération. Actualisez la bibliothèque, puis réessayez.";
}

struct AccountGeneration {
    std::int64_t account_id = 0;
    std::int64_t generation = 0;
};

CommandResult<std::optional<std::string>> active_steam_id(Connection& connection);
CommandResult<std::optional<std::int64_t>> active_account_id(Connection& connection);
// The account guard: the active account's id, or steamNotConfigured / accountChanged.
CommandResult<std::int64_t> active_steam_account(Connection& connection,
                                                 const std::optional<std::string>& expected_steam_id);
CommandResult<AccountGeneration> active_account_generation(
    Connection& connection, const std::optional<std::string>& expected_steam_id);
// syncSuperseded when the active account or its revision moved.
CommandResult<Unit> same_account_generation(Connection& connection, AccountGeneration expected);
CommandResult<Unit> bump_backup_generation(Connection& connection, std::int64_t account_id);

// The writes of a guarded write, given the account id they are made for.
using GuardedWrites = std::function<CommandResult<Unit>(Connection&, std::int64_t account_id)>;

// Revision read, BEGIN IMMEDIATE, re-check of the revision and the account, the writes, COMMIT;
// rolled back on every failure. The first error met is the answer.
CommandResult<Unit> guarded_write(Connection& connection,
                                  const std::optional<std::string>& expected_steam_id,
                                  const GuardedWrites& writes);

// The same guarded write, answering what `work` (writes, then whatever it reads back inside the
// transaction) returns once the transaction has committed.
template <typename Work>
auto guarded_write_returning(Connection& connection, const std::optional<std::string>& expected_steam_id,
                             Work&& work) -> decltype(work(connection, std::int64_t{})) {
    AccountGeneration read = TRY(active_account_generation(connection, expected_steam_id));
    Transaction transaction = TRY(or_storage(Transaction::begin_immediate(connection)));
    TRY(same_account_generation(connection, read));
    std::int64_t account_id = TRY(active_steam_account(connection, expected_steam_id));
    auto result = TRY(work(connection, account_id));
    TRY(or_storage(transaction.commit()));
    return result;
}

}  // namespace trelm::store
