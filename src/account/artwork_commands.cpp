// The five SteamGridDB key commands. They take the `ArtworkCredentials` locks only, never the
// `Credentials` lock or the store; the media service is asked to look again for missing covers
// once every lock is released.
#include "account/account.h"
#include "account/key_argument.h"
#include "app/dispatcher.h"
#include "media/media.h"

namespace trelm::account {
namespace {

using app::Call;
using app::CommandError;
using app::CommandResult;
using app::ErrorKind;
using app::Json;
using app::States;
using Stored = StoredArtworkKey::Kind;

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

Json status_json(const ArtworkStatus& status) {
    Json json = Json::object();
    json["keyState"] = status.key_state;
    json["rejected"] = status.rejected;
    json["accessDenied"] = status.access_denied;
    json["removalFailed"] = status.removal_failed;
    return json;
}

// Resets the three reported flags together with disabled, so a set, keep or remove starts from a
// clean slate.
void clear_flags(ArtworkKeyState& state) {
    state.rejected = false;
    state.access_denied = false;
    state.removal_failed = false;
    state.disabled = false;
}

ArtworkCredentials& artwork_credentials(const States& states) {
    auto state = states.get<ArtworkCredentials>();
    // Panics rather than returning an error when the setup hook did not register the state.
    if (!state) trelm_panic("état partagé absent");
    return *state;  // registered once by the setup hook and kept for the whole run
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

CommandResult<Json> set_steamgriddb_key(const States& states, Secret api_key) {
    std::optional<Secret> key = parse_key_text(api_key.view());
    // The caller's text is wiped before the validity check, so it is wiped whether or not the key
    // parses.
    api_key.wipe();
    if (!key)
        return fail(CommandError{ErrorKind::InvalidArtworkKey, std::string(messages::invalid_artwork_key)});

    auto& credentials = artwork_credentials(states);
    ArtworkKeyGuard guard = lock_artwork_key(credentials);
    guard->pending_key.reset();
    // The generation grows before the vault write. A reader in read_through_vault that sampled the
    // old value discards what it read and tries again.
    credentials.key_generation.fetch_add(1);
    if (!credentials.vault->write_secret(artwork_key_entry, *key)) {
        // The key in use, if any, keeps serving; the new one waits for the person's choice.
        store_pending_artwork_key(credentials, guard, std::move(*key));
        return fail(CommandError{ErrorKind::SecureStorageUnavailable, std::string(messages::artwork_store_refused)});
    }
    // Remembering the key as Key lets readers answer from state without reading the vault again.
    guard->session_key.reset();
    guard->stored_key = StoredArtworkKey{Stored::Key, std::move(*key)};
    clear_flags(*guard);
    // The guard is released before the media service is asked to look again for missing covers.
    guard.unlock();
    media::forget_missing_artwork(states);
    return status_json(ArtworkStatus{"secureStorage"});
}

CommandResult<Json> keep_steamgriddb_key_in_memory(const States& states) {
    auto& credentials = artwork_credentials(states);
    ArtworkKeyGuard guard = lock_artwork_key(credentials);
    if (!guard->pending_key)
        return fail(CommandError{ErrorKind::ApiKeyMissing, std::string(messages::artwork_no_key)});
    Secret key = std::move(guard->pending_key->key);
    guard->pending_key.reset();
    // stored_key also gets a copy, although the vault was not written. Readers check session_key
    // first, so that copy is what they get.
    guard->stored_key = StoredArtworkKey{Stored::Key, key.copy()};
    guard->session_key = std::move(key);
    clear_flags(*guard);
    // The bump comes after the new state is in place, so any read already in progress is thrown
    // away.
    credentials.key_generation.fetch_add(1);
    guard.unlock();
    media::forget_missing_artwork(states);
    return status_json(ArtworkStatus{"memory"});
}

CommandResult<Json> cancel_pending_steamgriddb_key(const States& states) {
    ArtworkKeyGuard guard = lock_artwork_key(artwork_credentials(states));
    guard->pending_key.reset();
    return Json(nullptr);
}

CommandResult<Json> remove_steamgriddb_key(const States& states) {
    auto& credentials = artwork_credentials(states);
    ArtworkKeyGuard guard = lock_artwork_key(credentials);
    guard->pending_key.reset();
    guard->session_key.reset();
    clear_flags(*guard);
    // From here on no reader gets the key, whatever the secure store answers.
    guard->disabled = true;
    guard->stored_key = StoredArtworkKey{Stored::Removing, {}};
    credentials.key_generation.fetch_add(1);
    // On failure, disabled stays true and stored_key stays Removing, so readers keep getting no
    // key and the status reports removalFailed.
    if (!credentials.vault->delete_secret(artwork_key_entry)) {
        guard->removal_failed = true;
        return fail(CommandError{ErrorKind::SecureStorageUnavailable, std::string(messages::artwork_removal_failed)});
    }
    // Only a confirmed deletion clears disabled and records the entry as Missing.
    guard->disabled = false;
    guard->stored_key = StoredArtworkKey{Stored::Missing, {}};
    return status_json(ArtworkStatus{"missing"});
}

CommandResult<Json> get_artwork_status_command_work(const States& states) {
    // This may read the vault through read_through_vault, with up to three passes, before it
    // answers.
    return status_json(get_artwork_status(artwork_credentials(states)));
}

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

void set_steamgriddb_key_command(Call& call, const States& states) {
    // The key is taken exactly as in the Steam key command; plain-text decoding is used only to
    // report a bad argument.
    std::optional<Secret> api_key = take_key_argument(call, "apiKey");
    if (!api_key) {
        app::ArgReader args(call.command, call.args);
        DECODE(refused, args.text("apiKey"));
        (void)refused;
        trelm_panic("clé décodée hors du coffre");
    }
    call.resolver.answer(set_steamgriddb_key(states, std::move(*api_key)));
}

// This is separate from the template in account_commands.cpp: each unnamed namespace belongs to
// its own translation unit, so the two do not clash.
template <CommandResult<Json> (*command)(const States&)>
void without_arguments(Call& call, const States& states) {
    call.resolver.answer(command(states));
}

}  // namespace

// Registers the five artwork key commands in Task mode; register_account_commands calls it.
void register_artwork_commands(app::CommandTable& table) {
    using app::CommandMode;
    table.add("set_steamgriddb_key", CommandMode::Task, set_steamgriddb_key_command);
    table.add("keep_steamgriddb_key_in_memory", CommandMode::Task, without_arguments<keep_steamgriddb_key_in_memory>);
    table.add("cancel_pending_steamgriddb_key", CommandMode::Task, without_arguments<cancel_pending_steamgriddb_key>);
    table.add("remove_steamgriddb_key", CommandMode::Task, without_arguments<remove_steamgriddb_key>);
    table.add("get_artwork_status", CommandMode::Task, without_arguments<get_artwork_status_command_work>);
}

}  // namespace trelm::account
