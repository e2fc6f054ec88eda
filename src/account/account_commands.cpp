// The seven account commands and the account activation. Lock order: the `Credentials` lock,
// then the store; both are released before the media service is asked to forget the previous
// account's media. The commands that change or report the key hold the `Credentials` lock across
// their secure-store calls, so two key changes never interleave.
#include <cstdio>
#include <ctime>

#include "account/account.h"
#include "account/key_argument.h"
#include "app/dispatcher.h"
#include "media/media.h"
#include "store/store.h"

namespace trelm::account {
namespace {

using app::Call;
using app::CommandError;
using app::CommandResult;
using app::ErrorKind;
using app::Json;
using app::States;

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

CommandError store_refused() {
    // Error returned when the secure store refuses to write a Steam key; connect_steam_account and
    // replace_api_key return it only after parking the refused key as a pending key.
    return CommandError{ErrorKind::SecureStorageUnavailable, std::string(messages::store_refused)};
}

CommandError no_key() { return CommandError{ErrorKind::ApiKeyMissing, std::string(messages::no_key)}; }

CommandError steam_not_configured() {
    return CommandError{ErrorKind::SteamNotConfigured, std::string(app::messages::steam_not_configured)};
}

// Builds the reply {steamId, keyState}; the callers here pass "secureStorage" after a successful
// vault write or "memory" after keep_key_in_memory.
Json key_status(const std::string& steam_id, std::string_view key_state) {
    Json status = Json::object();
    status["steamId"] = steam_id;
    status["keyState"] = key_state;
    return status;
}

// Whole seconds, UTC, with the letter Z. gmtime_r reads no locale.
std::string utc_now_text() {
    // gmtime_r turns the current time into UTC parts; tm_year counts from 1900 and tm_mon from 0,
    // so a tm_mon of 0 prints as 01. The 20 characters plus the terminator fit easily in the
    // 64-byte buffer.
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Takes the store for the one read.
CommandResult<std::optional<std::string>> read_active_steam_id(const store::SharedStore& shared) {
    // The store lock is a local here, so it is released on return, and callers never hold the
    // store while they later talk to the vault.
    store::StoreLock lock = TRY(store::lock_store(shared));
    return store::active_steam_id(lock.connection());
}

// An absent active account becomes a SteamNotConfigured error, so callers always get an identifier
// or a failure.
CommandResult<std::string> require_active_steam_id(const store::SharedStore& shared) {
    auto active = TRY(read_active_steam_id(shared));
    if (!active) return fail(steam_not_configured());
    return std::move(*active);
}

CommandResult<Unit> update_launch_source(store::Connection& connection) {
    // The value is bound as ?1 rather than written into the SQL; only the preference row with id 1
    // is touched.
    auto update = TRY(store::or_storage(connection.cached("UPDATE preference SET launch_source = ?1 WHERE id = 1")));
    TRY(store::or_storage(update.bind(1, std::string_view("steam"))));
    TRY(store::or_storage(update.run()));
    return Unit{};
}

CommandResult<Unit> activation_writes(store::Connection& connection, const std::string& steam_id) {
    // Every step below returns at its first error without reaching COMMIT, which leaves the
    // transaction open; activation_transaction then rolls it back, so a partial activation is
    // never kept.
    TRY(store::or_storage(connection.execute_batch("BEGIN DEFERRED")));
    std::optional<std::int64_t> previous_id;
    {
        auto query = TRY(store::or_storage(
            connection.cached("SELECT id FROM account WHERE source = 'steam' AND active = 1")));
        // No row means no Steam account was active before, and previous_id stays empty.
        if (TRY(store::or_storage(query.step()))) previous_id = TRY(store::or_storage(query.integer(0)));
    }
    {
        // This clears the active flag on every row, of any source, so after the upsert only the
        // chosen account is active.
        auto update = TRY(store::or_storage(connection.cached("UPDATE account SET active = 0 WHERE active = 1")));
        TRY(store::or_storage(update.run()));
    }
    std::int64_t new_id = 0;
    {
        // For a known (source, steam_id) pair the conflict clause re-activates the existing row
        // and RETURNING gives its old id; otherwise the new row's id comes back.
        auto upsert = TRY(store::or_storage(connection.cached(
            "INSERT INTO account (source, steam_id, active) VALUES ('steam', ?1, 1)\n"
            "ON CONFLICT (source, steam_id) DO UPDATE SET active = 1\n"
            "RETURNING id")));
        TRY(store::or_storage(upsert.bind(1, std::string_view(steam_id))));
        if (!TRY(store::or_storage(upsert.step()))) return fail(store::storage_failure("compte activé sans identifiant"));
        new_id = TRY(store::or_storage(upsert.integer(0)));
        TRY(store::or_storage(upsert.run()));
    }
    // If both ids are equal, the same account is being activated again and nothing is left. For
    // example, previous 4 and new 7 records a reading for account 4, while previous 4 and new 4
    // records none.
    if (previous_id && *previous_id != new_id) {
        // A row only when the account that is left tracks its playtime.
        auto reading = TRY(store::or_storage(connection.cached(
            "INSERT INTO playtime_reading (account_id, started_at, read_at, outcome, source)\n"
            "SELECT account_id, NULL, ?2, 'account_left', 'trelm'\n"
            "FROM playtime_tracking WHERE account_id = ?1")));
        TRY(store::or_storage(reading.bind(1, *previous_id)));
        // read_at gets the current UTC text, and started_at stays NULL for this kind of reading.
        TRY(store::or_storage(reading.bind(2, std::string_view(utc_now_text()))));
        TRY(store::or_storage(reading.run()));
    }
    {
        // This runs on every successful activation, including a re-activation of the same account,
        // so account_generation grows by one each time.
        auto generation = TRY(store::or_storage(connection.cached(
            "UPDATE steam_request_state SET account_generation = account_generation + 1 WHERE id = 1")));
        TRY(store::or_storage(generation.run()));
    }
    {
        auto source = TRY(store::or_storage(
            connection.cached("UPDATE preference SET launch_source = 'steam' WHERE id = 1")));
        TRY(store::or_storage(source.run()));
    }
    TRY(store::or_storage(connection.execute_batch("COMMIT")));
    return Unit{};
}

CommandResult<Unit> activation_transaction(const store::SharedStore& shared, const std::string& steam_id) {
    // The store lock covers the whole transaction, including the rollback, and is released on
    // return before the caller deletes any vault entry.
    store::StoreLock lock = TRY(store::lock_store(shared));
    auto done = activation_writes(lock.connection(), steam_id);
    if (!done.ok()) store::rollback_if_open(lock.connection());
    return done;
}

// Called with the `Credentials` lock held; takes and releases the store itself.
CommandResult<Unit> activate_steam_account(KeyVault& vault, CredentialState& state,
                                           const store::SharedStore& shared, const std::string& steam_id,
                                           const std::optional<std::string>& previous_steam_id,
                                           bool key_written) {
    auto done = activation_transaction(shared, steam_id);
    // True when no account was active or a different one was, meaning the activation really
    // changes the account.
    bool other_account = !previous_steam_id || *previous_steam_id != steam_id;
    if (!done.ok()) {
        // A refused connection leaves no key behind; the entry of the account already active stays.
        if (key_written && other_account) (void)vault.delete_steam_key(steam_id);
        return done;
    }
    // The vault logs a failed removal; the account has changed all the same.
    if (previous_steam_id && *previous_steam_id != steam_id) (void)vault.delete_steam_key(*previous_steam_id);
    // Both in-memory records are cleared on every successful activation; connect_steam_account
    // then sets stored_steam_id and keep_key_in_memory sets session_key for the new account.
    state.session_key.reset();
    state.stored_steam_id.reset();
    return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

CommandResult<Json> connect_steam_account(const States& states, std::string_view steam_id_input, Secret api_key) {
    auto& credentials = *states.require<Credentials>();
    auto& shared = *states.require<store::SharedStore>();
    // Both inputs are checked before any lock is taken, so a malformed id or key fails without
    // touching state.
    std::string steam_id = TRY(validate_steam_id(steam_id_input));
    Secret key = TRY(parse_web_api_key(api_key.view()));
    api_key.wipe();

    // Lock order starts here: the Credentials lock is held, and read_active_steam_id takes and
    // releases the store inside it.
    CredentialGuard guard = lock_credentials(credentials);
    // A newer key always replaces an older pending one, whatever happens next.
    guard->pending_key.reset();
    std::optional<std::string> previous = TRY(read_active_steam_id(shared));
    // The generation grows before the write, whether or not the vault accepts it.
    guard->key_generation += 1;
    if (!credentials.vault->write_steam_key(steam_id, key)) {
        // Dropping the record stops get_key_state from answering "secureStorage" from memory and
        // stops api_key_for from using three read attempts for this account.
        if (guard->stored_steam_id == steam_id) guard->stored_steam_id.reset();
        // from_replace false marks this key as one that keep_key_in_memory must activate. No
        // account is activated on this path.
        store_pending_key(credentials, guard, steam_id, std::move(key), false);
        return fail(store_refused());
    }
    // On failure, activate_steam_account deletes the key just written for a new account.
    // stored_steam_id is then left unset.
    TRY(activate_steam_account(*credentials.vault, *guard, shared, steam_id, previous, true));
    guard->stored_steam_id = steam_id;
    // The lock is released before the media service is called, following the order described in
    // the header.
    guard.unlock();
    media::forget_account_media(states);
    return key_status(steam_id, "secureStorage");
}

CommandResult<Json> replace_api_key(const States& states, Secret api_key) {
    auto& credentials = *states.require<Credentials>();
    auto& shared = *states.require<store::SharedStore>();
    Secret key = TRY(parse_web_api_key(api_key.view()));
    api_key.wipe();

    CredentialGuard guard = lock_credentials(credentials);
    // A missing active account fails here, before the pending key is reset, so an earlier pending
    // key survives that error.
    std::string steam_id = TRY(require_active_steam_id(shared));
    guard->pending_key.reset();
    guard->key_generation += 1;
    if (!credentials.vault->write_steam_key(steam_id, key)) {
        if (guard->stored_steam_id == steam_id) guard->stored_steam_id.reset();
        // from_replace true makes keep_key_in_memory only check that this account is still active,
        // instead of activating it.
        store_pending_key(credentials, guard, steam_id, std::move(key), true);
        return fail(store_refused());
    }
    // Any memory key is dropped, so readers use the new stored key rather than an older session
    // key.
    guard->session_key.reset();
    guard->stored_steam_id = steam_id;
    return key_status(steam_id, "secureStorage");
}

CommandResult<Json> keep_key_in_memory(const States& states) {
    auto& credentials = *states.require<Credentials>();
    auto& shared = *states.require<store::SharedStore>();

    CredentialGuard guard = lock_credentials(credentials);
    if (!guard->pending_key) return fail(no_key());
    // The pending key is taken out first; every failure path below either puts it back through
    // put_back or lets it go.
    PendingKey pending = std::move(*guard->pending_key);
    guard->pending_key.reset();
    // The same key, with its own creation instant: its 300 s run on unchanged.
    auto put_back = [&](CommandError error) -> CommandResult<Json> {
        guard->pending_key = std::move(pending);
        return fail(std::move(error));
    };

    if (pending.from_replace) {
        auto active = require_active_steam_id(shared);
        if (!active.ok()) return put_back(std::move(active).error());
        // The key was entered for an account that is no longer the active one: it serves no one.
        if (active.value() != pending.steam_id) return fail(no_key());
    } else {
        auto previous = read_active_steam_id(shared);
        if (!previous.ok()) return put_back(std::move(previous).error());
        auto activated =
            activate_steam_account(*credentials.vault, *guard, shared, pending.steam_id, previous.value(), false);
        if (!activated.ok()) return put_back(std::move(activated).error());
    }

    guard->key_generation += 1;
    std::string steam_id = pending.steam_id;
    // The key now lives only in memory. stored_steam_id is reset because the vault does not hold
    // this key.
    guard->session_key = SessionKey{pending.steam_id, std::move(pending.key)};
    guard->stored_steam_id.reset();
    guard.unlock();
    // Only the non-replace path activated an account, so only it asks the media service to forget
    // the previous account's media.
    if (!pending.from_replace) media::forget_account_media(states);
    return key_status(steam_id, "memory");
}

CommandResult<Json> cancel_pending_key(const States& states) {
    CredentialGuard guard = lock_credentials(*states.require<Credentials>());
    // Cancelling with no pending key is not an error; the reply is null either way.
    guard->pending_key.reset();
    return Json(nullptr);
}

CommandResult<Json> get_key_state(const States& states) {
    auto& credentials = *states.require<Credentials>();
    CredentialGuard guard = lock_credentials(credentials);
    std::string steam_id = TRY(require_active_steam_id(*states.require<store::SharedStore>()));
    // The checks go from cheapest to dearest: the memory key, then this run's record of a stored
    // key, then a vault read made with the Credentials lock held. A session key for another
    // account falls through.
    if (guard->session_key && guard->session_key->steam_id == steam_id) return Json("memory");
    if (guard->stored_steam_id == steam_id) return Json("secureStorage");
    SecretRead read = credentials.vault->read_steam_key(steam_id);
    switch (read.outcome) {
    case SecretRead::Outcome::KeyFound: return Json("secureStorage");
    case SecretRead::Outcome::KeyAbsent: return Json("missing");
    case SecretRead::Outcome::StoreFailed: return Json("storageUnavailable");
    }
    // The switch returns for all three outcomes, so this line is reached only with an outcome
    // value outside them.
    trelm_panic("lecture de clé sans issue");
}

CommandResult<Json> get_account_status(const States& states) {
    store::StoreLock lock = TRY(store::lock_store(*states.require<store::SharedStore>()));
    store::Connection& connection = lock.connection();
    std::optional<std::string> steam_id = TRY(store::active_steam_id(connection));
    auto query = TRY(store::or_storage(connection.cached("SELECT launch_source FROM preference WHERE id = 1")));
    // A missing preference row with id 1 is a storage failure, not an empty status.
    if (!TRY(store::or_storage(query.step()))) return fail(store::storage_failure("préférences absentes"));
    std::optional<std::string> source = TRY(store::or_storage(query.optional_text(0)));
    // Only "steam", "demo" or NULL pass this check. Any non-null source with an active account is
    // then reported as "steam"; every other case is reported as null.
    if (source && *source != "steam" && *source != "demo")
        return fail(store::storage_failure("source de lancement inconnue"));
    Json status = Json::object();
    status["launchSource"] = source && steam_id ? Json("steam") : Json(nullptr);
    status["steamId"] = steam_id ? Json(*steam_id) : Json(nullptr);
    return status;
}

CommandResult<Json> set_launch_source(const States& states, app::AccountSource source) {
    // Demo is refused before any lock is taken. The Credentials lock is then held across the check
    // and the update, in the same order as activation.
    TRY(app::refuse_demo(source));
    CredentialGuard guard = lock_credentials(*states.require<Credentials>());
    store::StoreLock lock = TRY(store::lock_store(*states.require<store::SharedStore>()));
    auto steam_id = TRY(store::active_steam_id(lock.connection()));
    if (!steam_id) return fail(steam_not_configured());
    TRY(update_launch_source(lock.connection()));
    return Json(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Entry points: decode, then the command
// ---------------------------------------------------------------------------------------------

void connect_steam_account_command(Call& call, const States& states) {
    // The key is taken from the call before the other arguments are read.
    std::optional<Secret> api_key = take_key_argument(call, "apiKey");
    app::ArgReader args(call.command, call.args);
    DECODE(steam_id, args.text("steamId"));
    if (!api_key) {
        // When no key was taken, apiKey is decoded as plain text only so that DECODE handles a bad
        // argument; a value that still decodes ends in trelm_panic.
        DECODE(refused, args.text("apiKey"));
        (void)refused;
        trelm_panic("clé décodée hors du coffre");
    }
    call.resolver.answer(connect_steam_account(states, steam_id, std::move(*api_key)));
}

void replace_api_key_command(Call& call, const States& states) {
    std::optional<Secret> api_key = take_key_argument(call, "apiKey");
    if (!api_key) {
        app::ArgReader args(call.command, call.args);
        DECODE(refused, args.text("apiKey"));
        (void)refused;
        trelm_panic("clé décodée hors du coffre");
    }
    call.resolver.answer(replace_api_key(states, std::move(*api_key)));
}

void set_launch_source_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    call.resolver.answer(set_launch_source(states, source));
}

// Adapts a command that takes only the states into the entry-point shape, with one instantiation
// per command.
template <CommandResult<Json> (*command)(const States&)>
void without_arguments(Call& call, const States& states) {
    call.resolver.answer(command(states));
}

}  // namespace

// Defined in artwork_commands.cpp; registering the account commands also registers the artwork
// ones.
void register_artwork_commands(app::CommandTable& table);

// Registers the seven account commands, all in Task mode, then the artwork commands.
void register_account_commands(app::CommandTable& table) {
    using app::CommandMode;
    table.add("connect_steam_account", CommandMode::Task, connect_steam_account_command);
    table.add("replace_api_key", CommandMode::Task, replace_api_key_command);
    table.add("keep_key_in_memory", CommandMode::Task, without_arguments<keep_key_in_memory>);
    table.add("cancel_pending_key", CommandMode::Task, without_arguments<cancel_pending_key>);
    table.add("get_key_state", CommandMode::Task, without_arguments<get_key_state>);
    table.add("get_account_status", CommandMode::Task, without_arguments<get_account_status>);
    table.add("set_launch_source", CommandMode::Task, set_launch_source_command);
    register_artwork_commands(table);
}

}  // namespace trelm::account
