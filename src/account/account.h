// The Steam account subsystem as other subsystems see it: the rule by which a Steam ID is
// accepted, the key vault over the secure store, the two key holders (`Credentials` for the
// Steam Web API key, `ArtworkCredentials` for the SteamGridDB key) and the account and
// SteamGridDB key commands.
// Lock order: SteamSync's lock, then the `Credentials` lock, then the store. `ArtworkCredentials`
// stands apart: its `vault_lock` outside its state mutex, and neither is held with the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/secret.h"
#include "app/command_error.h"
#include "platform/vault/vault.h"

namespace trelm::app {
class CommandTable;
}

namespace trelm::account {

// The host of Steam profile pages, lower case, as it appears in addresses and messages.
inline constexpr std::string_view profile_host = "steamcommunity.com";

// Turns a typed or pasted SteamID64 or profile address into the 17-digit Steam ID, exactly as
// found in the input; otherwise `invalidSteamId` with the message for what was wrong.
// Touches nothing, keeps no state, safe on any thread.
app::CommandResult<std::string> validate_steam_id(std::string_view input);

// Removes every Unicode White_Space character from both ends; the rest is left as it is.
std::string_view trim_white_space(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Key vault
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view vault_service = "trelm";
inline constexpr std::string_view steam_key_entry_prefix = "steam-web-api-key:";
inline constexpr std::string_view artwork_key_entry = "steamgriddb-api-key";

std::string steam_key_entry(std::string_view steam_id);

struct SecretRead {
    enum class Outcome { KeyFound, KeyAbsent, StoreFailed };
    Outcome outcome = Outcome::KeyAbsent;
    Secret key;  // set for KeyFound only

    static SecretRead found(Secret key) { return {Outcome::KeyFound, std::move(key)}; }
    static SecretRead absent() { return {Outcome::KeyAbsent, {}}; }
    static SecretRead store_failed() { return {Outcome::StoreFailed, {}}; }
};

// The 32 hexadecimal characters after trimming, in their own case; otherwise `invalidApiKey`.
// The key never appears in the error.
app::CommandResult<Secret> parse_web_api_key(std::string_view text);
// The same rule, for callers that word the refusal themselves.
std::optional<Secret> parse_key_text(std::string_view text);

// "trelm : coffre : " + operation + " : " + the category's text (+ " (description)"). Never a secret.
void log_vault_error(std::string_view operation, const platform::VaultError& error);

// The one door to the secure store. Every write is read back and compared; an entry that fails
// the check is removed again. Every read is checked for the key's form. Holds no lock of its own
// and no key; shared by both key holders. Blocks: worker threads only.
class KeyVault {
public:
    explicit KeyVault(std::shared_ptr<platform::SecretStore> store) : store_(std::move(store)) {}

    [[nodiscard]] bool write_secret(std::string_view entry, const Secret& secret);
    SecretRead read_secret(std::string_view entry);
    [[nodiscard]] bool delete_secret(std::string_view entry);

    [[nodiscard]] bool write_steam_key(std::string_view steam_id, const Secret& key);
    SecretRead read_steam_key(std::string_view steam_id);
    [[nodiscard]] bool delete_steam_key(std::string_view steam_id);

private:
    std::shared_ptr<platform::SecretStore> store_;
};

// ---------------------------------------------------------------------------------------------
// Time of the key holders
// ---------------------------------------------------------------------------------------------

using KeyInstant = std::chrono::steady_clock::time_point;
using KeyDuration = std::chrono::steady_clock::duration;

inline constexpr KeyDuration default_pending_timeout = std::chrono::seconds(300);

// The monotonic clock and the sleeps of the key holders; tests give their own.
class KeyClock {
public:
    virtual ~KeyClock() = default;
    virtual KeyInstant now() const = 0;
    // The wait of an expiry thread, until its key's creation plus the timeout.
    virtual void sleep_until(KeyInstant instant) const = 0;
    // The pause between two reads of a key just stored.
    virtual void retry_pause(KeyDuration duration) const = 0;
    // Called by an expiry thread when it has made its one check.
    virtual void expiry_checked() const {}
};

std::shared_ptr<const KeyClock> system_key_clock();

// Age at least the timeout; a clock reading before `created` counts as age zero.
bool pending_expired(KeyInstant created, KeyInstant now, KeyDuration timeout);

// ---------------------------------------------------------------------------------------------
// Web API key holder
// ---------------------------------------------------------------------------------------------

struct SessionKey {
    std::string steam_id;
    Secret key;
};

struct PendingKey {
    std::string steam_id;
    Secret key;
    KeyInstant created;
    bool from_replace = false;
};

struct CredentialState {
    std::optional<SessionKey> session_key;       // kept in memory for this run
    std::optional<std::string> stored_steam_id;  // written to the secure store and verified in this run
    std::optional<PendingKey> pending_key;       // never handed out
    std::uint64_t key_generation = 0;
};

// The state and its mutex, shared with the expiry threads. Dropping it wipes every key.
struct LockedCredentialState {
    std::mutex mutex;
    CredentialState state;
};

// `trelm::account::Credentials`, registered by the setup hook.
struct Credentials {
    explicit Credentials(std::shared_ptr<KeyVault> vault,
                         std::shared_ptr<const KeyClock> clock = system_key_clock(),
                         KeyDuration timeout = default_pending_timeout)
        : vault(std::move(vault)), pending_timeout(timeout), clock(std::move(clock)) {}

    std::shared_ptr<KeyVault> vault;
    std::shared_ptr<LockedCredentialState> credential_state = std::make_shared<LockedCredentialState>();
    KeyDuration pending_timeout;
    std::shared_ptr<const KeyClock> clock;
};

class CredentialGuard {
public:
    explicit CredentialGuard(std::unique_lock<std::mutex> lock, CredentialState& state)
        : lock_(std::move(lock)), state_(&state) {}
    CredentialState& operator*() const { return *state_; }
    CredentialState* operator->() const { return state_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    CredentialState* state_;
};

// Takes the `Credentials` lock; an expired pending key is wiped before the guard is returned.
CredentialGuard lock_credentials(const Credentials& credentials);

// With the lock held: replaces the pending key and starts its detached expiry thread.
void store_pending_key(const Credentials& credentials, CredentialGuard& guard, std::string steam_id,
                       Secret key, bool from_replace);

// Expiry thread body: sleeps the timeout from the key's creation, then takes the lock and wipes
// the pending key if it has expired by then (a younger key, put on hold meanwhile, stays for its
// own thread).
void expire_pending_key(std::shared_ptr<LockedCredentialState> state, KeyDuration timeout,
                        std::shared_ptr<const KeyClock> clock, KeyInstant created);

// The key to send for a Steam ID: the in-memory key when it is that account's, else the secure
// store, read without the lock (three reads 100 ms apart for the account this run stored, one
// otherwise). A pending key is never given.
SecretRead api_key_for(const Credentials& credentials, std::string_view steam_id);

// ---------------------------------------------------------------------------------------------
// SteamGridDB key holder
// ---------------------------------------------------------------------------------------------

struct StoredArtworkKey {
    enum class Kind { NotRead, Missing, Key, Removing };
    Kind kind = Kind::NotRead;
    Secret key;  // for Key only
};

struct PendingArtworkKey {
    Secret key;
    KeyInstant created;
};

struct ArtworkKeyState {
    std::optional<Secret> session_key;
    std::optional<PendingArtworkKey> pending_key;  // never handed out
    StoredArtworkKey stored_key;
    bool rejected = false;       // SteamGridDB answered 401 to the key in use
    bool access_denied = false;  // it answered 403
    bool removal_failed = false;
    bool disabled = false;  // a removal was asked and has not succeeded: no reader gets a key
};

struct LockedArtworkKeyState {
    std::mutex mutex;
    ArtworkKeyState state;
};

// Shared by its registration, the media service and the SteamGridDB source.
// Lock order: `vault_lock`, then the state mutex. Secure-store reads hold `vault_lock` only;
// writes and deletions hold the state mutex only.
struct ArtworkCredentials {
    explicit ArtworkCredentials(std::shared_ptr<KeyVault> vault,
                                std::shared_ptr<const KeyClock> clock = system_key_clock(),
                                KeyDuration timeout = default_pending_timeout)
        : pending_timeout(timeout), vault(std::move(vault)), clock(std::move(clock)) {}

    KeyDuration pending_timeout;
    std::shared_ptr<KeyVault> vault;
    std::shared_ptr<LockedArtworkKeyState> artwork_state = std::make_shared<LockedArtworkKeyState>();
    std::atomic<std::uint64_t> key_generation{0};  // raised with the state mutex held
    std::mutex vault_lock;
    std::shared_ptr<const KeyClock> clock;
};

class ArtworkKeyGuard {
public:
    explicit ArtworkKeyGuard(std::unique_lock<std::mutex> lock, ArtworkKeyState& state)
        : lock_(std::move(lock)), state_(&state) {}
    ArtworkKeyState& operator*() const { return *state_; }
    ArtworkKeyState* operator->() const { return state_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    ArtworkKeyState* state_;
};

ArtworkKeyGuard lock_artwork_key(const ArtworkCredentials& credentials);

// With the state mutex held: replaces the pending key and starts its detached expiry thread.
void store_pending_artwork_key(const ArtworkCredentials& credentials, ArtworkKeyGuard& guard, Secret key);

void expire_pending_artwork_key(std::shared_ptr<LockedArtworkKeyState> state, KeyDuration timeout,
                                std::shared_ptr<const KeyClock> clock, KeyInstant created);

struct ArtworkKey {
    enum class Kind { Key, NoKey, KeyUnavailable };
    Kind kind = Kind::NoKey;
    Secret key;  // a fresh copy for Key; the caller drops it when done
};

// The key for the SteamGridDB worker; reads the secure store at most once per run (again after
// a failed read), under `vault_lock`, never with the state mutex held.
ArtworkKey current_artwork_key(ArtworkCredentials& credentials);

// What the artwork commands answer: where the key lives and the three flags the page shows.
struct ArtworkStatus {
    std::string_view key_state;  // "secureStorage", "memory", "missing" or "storageUnavailable"
    bool rejected = false;
    bool access_denied = false;
    bool removal_failed = false;
};

// Reads the secure store when this run has not yet, as `current_artwork_key` does.
ArtworkStatus get_artwork_status(ArtworkCredentials& credentials);

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

namespace messages {
inline constexpr std::string_view invalid_api_key =
    "La clé n’a pas le bon format : elle compte 32 caractères (chiffres et lettres de A à F). "
    "Copiez-la de nouveau depuis le site de Steam.";
inline constexpr std::string_view store_refused =
    "Le coffre sécurisé du système n’est pas disponible. Trelm ne peut pas y enregistrer votre clé.";
inline constexpr std::string_view no_key = "Trelm n’a pas la clé de ce compte. Saisissez-la de nouveau.";
inline constexpr std::string_view invalid_artwork_key =
    "La clé SteamGridDB n’a pas le bon format : elle compte 32 caractères (chiffres et lettres de A "
    "à F). Copiez-la de nouveau depuis votre compte SteamGridDB.";
inline constexpr std::string_view artwork_store_refused =
    "Le coffre sécurisé du système n’est pas disponible. Trelm ne peut pas y enregistrer la clé "
    "SteamGridDB.";
inline constexpr std::string_view artwork_no_key =
    "Trelm n’a plus la clé SteamGridDB que vous avez saisie : elle a expiré, ou la saisie a été "
    "annulée. Saisissez-la de nouveau.";
inline constexpr std::string_view artwork_removal_failed =
    "Trelm n’utilise plus la clé SteamGridDB pendant cette session, mais n’a pas pu la supprimer du "
    "coffre sécurisé du système. Elle pourra servir de nouveau au prochain lancement.";
}  // namespace messages

// The seven account commands and the five SteamGridDB key commands, all as tasks.
void register_account_commands(app::CommandTable& table);

}  // namespace trelm::account
