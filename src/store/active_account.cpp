// The active Steam account, the account guard and the personal-data revision. Everything here
// runs on a connection whose store the caller holds; nothing takes the store itself.
// Steam IDs are compared byte for byte: the page names the account it shows, and any other
// text, even the same number with a space, is another account.
#include "account/account.h"
#include "store/store.h"

namespace trelm::store {
namespace {

CommandError steam_not_configured() {
    return CommandError{app::ErrorKind::SteamNotConfigured, std::string(app::messages::steam_not_configured)};
}

CommandError account_changed() {
    return CommandError{app::ErrorKind::AccountChanged, std::string(app::messages::account_changed)};
}

CommandError sync_superseded() {
    return CommandError{app::ErrorKind::SyncSuperseded, std::string(messages::sync_superseded)};
}

struct ActiveRow {
    std::int64_t id = 0;
    std::string steam_id;
    std::int64_t generation = 0;
};

CommandResult<std::optional<ActiveRow>> read_active(Connection& connection) {
    Statement query = TRY(or_storage(connection.cached(
        "SELECT a.id, a.steam_id, coalesce(b.generation, 0) FROM account a "
        "LEFT JOIN backup_generation b ON b.account_id = a.id "
        "WHERE a.source = 'steam' AND a.active = 1")));
    bool row = TRY(or_storage(query.step()));
    if (!row) return std::optional<ActiveRow>();
    ActiveRow active;
    active.id = TRY(or_storage(query.integer(0)));
    active.steam_id = TRY(or_storage(query.text(1)));
    active.generation = TRY(or_storage(query.integer(2)));
    return std::optional<ActiveRow>(std::move(active));
}

CommandResult<ActiveRow> guard(Connection& connection, const std::optional<std::string>& expected) {
    auto active = TRY(read_active(connection));
    if (!active) return fail(steam_not_configured());
    if (!expected || *expected != active->steam_id) return fail(account_changed());
    return std::move(*active);
}

}  // namespace

CommandResult<std::optional<std::string>> active_steam_id(Connection& connection) {
    auto active = TRY(read_active(connection));
    if (!active) return std::optional<std::string>();
    // Only the 17 digits themselves: a stored text that the parser would first have to trim or
    // cut out of an address would be named differently here and in the account guard.
    auto parsed = account::validate_steam_id(active->steam_id);
    if (!parsed.ok() || parsed.value() != active->steam_id)
        return fail(storage_failure("compte actif illisible"));
    return std::optional<std::string>(std::move(active->steam_id));
}

CommandResult<std::optional<std::int64_t>> active_account_id(Connection& connection) {
    auto active = TRY(read_active(connection));
    if (!active) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(active->id);
}

CommandResult<std::int64_t> active_steam_account(Connection& connection,
                                                 const std::optional<std::string>& expected_steam_id) {
    return TRY(guard(connection, expected_steam_id)).id;
}

CommandResult<AccountGeneration> active_account_generation(
    Connection& connection, const std::optional<std::string>& expected_steam_id) {
    ActiveRow active = TRY(guard(connection, expected_steam_id));
    return AccountGeneration{active.id, active.generation};
}

CommandResult<Unit> same_account_generation(Connection& connection, AccountGeneration expected) {
    // Account ids first: another account made active in between is a superseded write, not a
    // changed account, since the page asked about the account it had.
    auto active = TRY(read_active(connection));
    if (!active || active->id != expected.account_id) return fail(sync_superseded());
    Statement query = TRY(or_storage(
        connection.cached("SELECT generation FROM backup_generation WHERE account_id = ?1")));
    TRY(or_storage(query.bind(1, expected.account_id)));
    bool row = TRY(or_storage(query.step()));
    std::int64_t generation = row ? TRY(or_storage(query.integer(0))) : 0;
    if (generation != expected.generation) return fail(sync_superseded());
    return Unit{};
}

CommandResult<Unit> bump_backup_generation(Connection& connection, std::int64_t account_id) {
    Statement bump = TRY(or_storage(connection.cached(
        "INSERT INTO backup_generation (account_id, generation) VALUES (?1, 1) "
        "ON CONFLICT (account_id) DO UPDATE SET generation = generation + 1")));
    TRY(or_storage(bump.bind(1, account_id)));
    TRY(or_storage(bump.run()));
    return Unit{};
}

CommandResult<Unit> guarded_write(Connection& connection,
                                  const std::optional<std::string>& expected_steam_id,
                                  const GuardedWrites& writes) {
    return guarded_write_returning(connection, expected_steam_id, writes);
}

}  // namespace trelm::store
