// Taking the store: the one connection, opened by whoever takes the store first, then kept open
// behind the store's mutex for the life of the process. Opening checks the schema version before
// anything can write, so a database from a newer Trelm is refused and left as it is on disk.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/folders/folders.h"
#include "store/store.h"

namespace trelm::store {
namespace {

// The version each migration leaves behind, written in the same transaction as the migration.
constexpr std::array<Sql, SCHEMA_VERSION> set_version = {
    "PRAGMA user_version = 1",  "PRAGMA user_version = 2",  "PRAGMA user_version = 3",
    "PRAGMA user_version = 4",  "PRAGMA user_version = 5",  "PRAGMA user_version = 6",
    "PRAGMA user_version = 7",  "PRAGMA user_version = 8",  "PRAGMA user_version = 9",
    "PRAGMA user_version = 10", "PRAGMA user_version = 11", "PRAGMA user_version = 12",
    "PRAGMA user_version = 13",
};

CommandError newer_database() {
    return CommandError{app::ErrorKind::Storage, std::string(app::messages::storage_newer)};
}

bool busy_or_locked(int code) {
    int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

void IconSetList::remember(IconSetEntry entry) {
    std::erase_if(entries, [&](const IconSetEntry& old) {
        return old.key.account_id == entry.key.account_id && old.key.app_id == entry.key.app_id;
    });
    if (entries.size() >= capacity) entries.erase(entries.begin());
    entries.push_back(std::move(entry));
}

CommandResult<StoreLock> lock_store(const SharedStore& store) {
    std::unique_lock lock(store.connection->mutex);
    auto& slot = store.connection->connection;
    if (!slot) {
        if (!store.db_path) return fail(storage_failure("dossier de données introuvable"));
        slot = TRY(open_store(*store.db_path));
    }
    return StoreLock(std::move(lock), *slot);
}

CommandResult<Connection> open_store(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        auto created = platform::create_private_folders(path.parent_path());
        if (!created.ok()) return fail(storage_failure(created.error()));
    }

    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos || !valid_utf8(text))
        return fail(storage_failure("chemin de la base inutilisable"));

    Connection connection = TRY(or_storage(Connection::open(text)));
    TRY(or_storage(connection.set_busy_timeout(5000)));
    TRY(or_storage(connection.execute_batch("PRAGMA foreign_keys = 1")));
    // The library read walks every game of the account at each call; with SQLite's default
    // 2 MiB page cache a large library is read from the file again each time.
    TRY(or_storage(connection.execute_batch("PRAGMA cache_size = -32768")));

    auto version = check_schema_version(connection);
    if (!version.ok()) {
        connection.keep_file_on_close();
        return fail(std::move(version).error());
    }

    TRY(or_storage(connection.set_busy_timeout(0)));
    auto journal = enable_wal(connection);
    TRY(or_storage(connection.set_busy_timeout(5000)));
    if (!journal.ok()) return fail(storage_error(journal.error()));

    TRY(run_migrations(connection));
    return connection;
}

CommandResult<std::int64_t> check_schema_version(Connection& connection) {
    Statement query = TRY(or_storage(connection.prepare("PRAGMA user_version")));
    bool row = TRY(or_storage(query.step()));
    if (!row) return fail(storage_failure("version du schéma illisible"));
    std::int64_t version = TRY(or_storage(query.integer(0)));
    if (version < 0 || version > SCHEMA_VERSION) return fail(newer_database());
    return version;
}

SqlResult<std::string> enable_wal(Connection& connection) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto answered = [&]() -> SqlResult<std::string> {
            Statement pragma = TRY(connection.prepare("PRAGMA journal_mode = WAL"));
            bool row = TRY(pragma.step());
            if (!row) return fail(SqliteError{SQLITE_ERROR, "mode de journal sans réponse"});
            return TRY(pragma.text(0));
        }();
        if (answered.ok() || !busy_or_locked(answered.error().code)) return answered;
        auto now = clock::now();
        if (now >= deadline) return answered;
        std::this_thread::sleep_for(std::min<clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
}

CommandResult<Unit> run_migrations(Connection& connection) {
    const auto& texts = migrations();
    auto run = [&]() -> CommandResult<Unit> {
        for (;;) {
            TRY(or_storage(connection.execute_batch("BEGIN IMMEDIATE")));
            // Read inside the transaction: the version seen is the one this step changes.
            std::int64_t version = TRY(check_schema_version(connection));
            if (version >= SCHEMA_VERSION) return Unit{};
            auto index = static_cast<std::size_t>(version);
            TRY(or_storage(connection.execute_batch(texts[index])));
            TRY(or_storage(connection.execute_batch(set_version[index])));
            auto committed = connection.execute_batch("COMMIT");
            rollback_if_open(connection);
            TRY(or_storage(std::move(committed)));
        }
    };
    auto result = run();
    rollback_if_open(connection);
    return result;
}

}  // namespace trelm::store
