// The change of Steam folder: the person's choice (a folder or automatic discovery) goes into the
// single row of steam_local_config as the folder's final path. Lock order: `sync_lock` (tried,
// never waited for), then the store; the folder is tested before the store is taken, so a slow
// disk never holds the store. A real change raises `choice_generation`, which readers that run
// without `sync_lock` compare; choosing the stored folder again, in any spelling, changes nothing.
#include "local/local.h"
#include "platform/files/checked_files.h"
#include "steam/steam.h"

namespace trelm::local {
namespace {

using app::CommandError;
using app::ErrorKind;
using store::Connection;

CommandError invalid_steam_directory() {
    return CommandError{ErrorKind::InvalidSteamDirectory, std::string(messages::invalid_steam_directory)};
}

// The value to store: nothing for automatic discovery, else the final path of a usable Steam
// folder. The length and NUL checks come first, so such a text never reaches the disk.
app::CommandResult<std::optional<std::string>> chosen_value(const std::optional<std::string>& directory) {
    if (!directory) return std::optional<std::string>();
    const std::string& text = *directory;
    if (text.empty() || text.size() > candidate_path_limit || text.find('\0') != std::string::npos)
        return fail(invalid_steam_directory());
    std::optional<std::string> final_path = probe_steam_root(text);
    // The column holds text: a folder whose name is not UTF-8 could not be read back.
    if (!final_path || !store::valid_utf8(*final_path)) return fail(invalid_steam_directory());
    return final_path;
}

// A plain deferred transaction: the change only writes when the value really moves.
class DeferredTransaction {
public:
    static app::CommandResult<DeferredTransaction> begin(Connection& connection) {
        TRY(store::or_storage(connection.execute_batch("BEGIN")));
        return DeferredTransaction(connection);
    }
    DeferredTransaction(DeferredTransaction&& other) noexcept : connection_(other.connection_) {
        other.connection_ = nullptr;
    }
    DeferredTransaction(const DeferredTransaction&) = delete;
    DeferredTransaction& operator=(const DeferredTransaction&) = delete;
    DeferredTransaction& operator=(DeferredTransaction&&) = delete;
    ~DeferredTransaction() {
        if (connection_) store::rollback_if_open(*connection_);
    }

    // A commit that leaves the transaction open is rolled back before its error is returned.
    app::CommandResult<Unit> commit() {
        Connection* connection = connection_;
        connection_ = nullptr;
        auto committed = connection->execute_batch("COMMIT");
        store::rollback_if_open(*connection);
        return store::or_storage(std::move(committed));
    }

private:
    explicit DeferredTransaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// Everything derived from the former folder goes: the chosen root, the libraries of the origins,
// every identity (so the next scan recognises its folders afresh) and every account's confirmed
// status. The root and library rows themselves stay.
app::CommandResult<Unit> record_choice(Connection& connection, const std::optional<std::string>& value) {
    auto choice = TRY(store::or_storage(connection.cached(
        "UPDATE steam_local_config SET path = ?1, root_id = NULL, choice_generation = choice_generation + 1 "
        "WHERE id = 1")));
    TRY(store::or_storage(choice.bind(1, value)));
    TRY(store::or_storage(choice.run()));
    for (store::Sql forget : {store::Sql("UPDATE steam_local_origin SET library_id = NULL"),
                              store::Sql("UPDATE steam_local_status SET status = 'partial'"),
                              store::Sql("UPDATE steam_local_library SET identity = NULL"),
                              store::Sql("UPDATE steam_local_root SET identity = NULL")}) {
        auto statement = TRY(store::or_storage(connection.cached(forget)));
        TRY(store::or_storage(statement.run()));
    }
    return Unit{};
}

}  // namespace

app::CommandResult<Unit> set_steam_directory_task(const store::SharedStore& store, steam::SteamSync& sync,
                                                  const std::optional<std::string>& directory) {
    std::unique_lock sync_held(sync.sync_lock, std::try_to_lock);
    if (!sync_held.owns_lock())
        return fail(CommandError{ErrorKind::SyncInProgress, std::string(app::messages::sync_in_progress)});

    std::optional<std::string> value = TRY(chosen_value(directory));

    store::StoreLock taken = TRY(store::lock_store(store));
    Connection& connection = taken.connection();
    auto transaction = TRY(DeferredTransaction::begin(connection));
    // Both values are final paths (or nothing), so byte equality is sameness of folder.
    if (TRY(configured_steam_path(connection)) != value) TRY(record_choice(connection, value));
    TRY(transaction.commit());
    return Unit{};
}

}  // namespace trelm::local
