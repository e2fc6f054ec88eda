// The local status the page shows beside the library: what the last scan of the Steam folder
// recorded for the account, and whether the folder was chosen by hand. Read from the store
// alone, never from the disk; takes the store (waiting for it) and no `sync_lock`.
#include "account/account.h"
#include "local/local.h"

namespace trelm::local {
namespace {

using app::CommandError;
using app::ErrorKind;

CommandError steam_not_configured() {
    return CommandError{ErrorKind::SteamNotConfigured, std::string(app::messages::steam_not_configured)};
}

CommandError account_changed() {
    return CommandError{ErrorKind::AccountChanged, std::string(app::messages::account_changed)};
}

}  // namespace

app::CommandResult<std::int64_t> expected_account_id(store::Connection& connection,
                                                     std::string_view expected_steam_id) {
    std::optional<std::string> active = TRY(store::active_steam_id(connection));
    if (!active) return fail(steam_not_configured());
    std::optional<std::int64_t> account_id = TRY(store::active_account_id(connection));
    if (!account_id) return fail(steam_not_configured());
    if (*active != expected_steam_id) return fail(account_changed());
    return *account_id;
}

app::CommandResult<std::optional<std::string>> configured_steam_path(store::Connection& connection) {
    auto query = TRY(store::or_storage(connection.cached("SELECT path FROM steam_local_config WHERE id = 1")));
    if (!TRY(store::or_storage(query.step())))
        return fail(store::storage_failure("réglage du dossier Steam manquant"));
    return TRY(store::or_storage(query.optional_text(0)));
}

app::CommandResult<LocalSteamStatus> local_steam_status(const store::SharedStore& store,
                                                        const std::optional<std::string>& expected_steam_id) {
    store::StoreLock taken = TRY(store::lock_store(store));
    store::Connection& connection = taken.connection();
    LocalSteamStatus status;
    status.manual = TRY(configured_steam_path(connection)).has_value();
    if (!expected_steam_id) return status;

    // The page asks for the account it shows; a text that is no Steam ID names no account.
    auto steam_id = account::validate_steam_id(*expected_steam_id);
    if (!steam_id.ok()) return fail(account_changed());
    std::int64_t account_id = TRY(expected_account_id(connection, steam_id.value()));

    auto query = TRY(store::or_storage(
        connection.cached("SELECT status, checked_at FROM steam_local_status WHERE account_id = ?1")));
    TRY(store::or_storage(query.bind(1, account_id)));
    if (TRY(store::or_storage(query.step()))) {
        status.state = TRY(store::or_storage(query.text(0)));
        status.checked_at = TRY(store::or_storage(query.text(1)));
    }
    return status;
}

}  // namespace trelm::local
