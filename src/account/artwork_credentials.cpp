// The SteamGridDB key holder and its two readers. Readers take `vault_lock` first and the state
// mutex inside it, and never read the secure store with the state mutex held; a reader that finds
// `key_generation` moved while it read discards what it read and tries again, three passes at
// most. Writers (set, keep, remove) hold the state mutex only.
#include <system_error>
#include <thread>

#include "account/account.h"

namespace trelm::account {
namespace {

using Stored = StoredArtworkKey::Kind;

void clear_expired(ArtworkKeyState& state, KeyInstant now, KeyDuration timeout) {
    if (state.pending_key && pending_expired(state.pending_key->created, now, timeout))
        state.pending_key.reset();
}

// One reader's passes. `from_state` answers from what the state knows, or nothing while the
// entry has not been read in this run; `from_read` records a read and answers from it.
template <typename Answer, typename FromState, typename FromRead>
std::optional<Answer> read_through_vault(ArtworkCredentials& credentials, FromState from_state,
                                         FromRead from_read) {
    for (int pass = 0; pass < 3; ++pass) {
        std::uint64_t generation = credentials.key_generation.load();
        {
            ArtworkKeyGuard guard = lock_artwork_key(credentials);
            if (auto answer = from_state(*guard)) return answer;
        }
        std::unique_lock vault_lock(credentials.vault_lock);
        {
            ArtworkKeyGuard guard = lock_artwork_key(credentials);
            if (credentials.key_generation.load() != generation) continue;
            // Another reader may have read the store while this one waited for `vault_lock`.
            if (auto answer = from_state(*guard)) return answer;
        }
        SecretRead read = credentials.vault->read_secret(artwork_key_entry);
        vault_lock.unlock();
        ArtworkKeyGuard guard = lock_artwork_key(credentials);
        if (credentials.key_generation.load() != generation || guard->disabled) continue;  // `read` is wiped
        return from_read(*guard, std::move(read));
    }
    return std::nullopt;
}

void remember_read(ArtworkKeyState& state, SecretRead& read) {
    if (read.outcome == SecretRead::Outcome::KeyAbsent) state.stored_key = StoredArtworkKey{Stored::Missing, {}};
    if (read.outcome == SecretRead::Outcome::KeyFound)
        state.stored_key = StoredArtworkKey{Stored::Key, std::move(read.key)};
    // A failed read is not remembered: the next caller reads again.
}

}  // namespace

ArtworkKeyGuard lock_artwork_key(const ArtworkCredentials& credentials) {
    auto& shared = *credentials.artwork_state;
    std::unique_lock lock(shared.mutex);
    clear_expired(shared.state, credentials.clock->now(), credentials.pending_timeout);
    return ArtworkKeyGuard(std::move(lock), shared.state);
}

void store_pending_artwork_key(const ArtworkCredentials& credentials, ArtworkKeyGuard& guard, Secret key) {
    KeyInstant created = credentials.clock->now();
    guard->pending_key = PendingArtworkKey{std::move(key), created};
    try {
        std::thread(expire_pending_artwork_key, credentials.artwork_state, credentials.pending_timeout,
                    credentials.clock, created)
            .detach();
    } catch (const std::system_error&) {
        trelm_panic("impossible de démarrer le fil d’expiration d’une clé");
    }
}

void expire_pending_artwork_key(std::shared_ptr<LockedArtworkKeyState> state, KeyDuration timeout,
                                std::shared_ptr<const KeyClock> clock, KeyInstant created) {
    clock->sleep_until(created + timeout);
    {
        std::lock_guard lock(state->mutex);
        clear_expired(state->state, clock->now(), timeout);
    }
    clock->expiry_checked();
}

ArtworkKey current_artwork_key(ArtworkCredentials& credentials) {
    auto from_state = [](ArtworkKeyState& state) -> std::optional<ArtworkKey> {
        if (state.disabled) return ArtworkKey{ArtworkKey::Kind::NoKey, {}};
        // The pending key is never handed out: it serves only once the person keeps it.
        if (state.session_key) return ArtworkKey{ArtworkKey::Kind::Key, state.session_key->copy()};
        switch (state.stored_key.kind) {
        case Stored::Key: return ArtworkKey{ArtworkKey::Kind::Key, state.stored_key.key.copy()};
        case Stored::Missing:
        case Stored::Removing: return ArtworkKey{ArtworkKey::Kind::NoKey, {}};
        case Stored::NotRead: return std::nullopt;
        }
        return std::nullopt;
    };
    auto from_read = [](ArtworkKeyState& state, SecretRead read) {
        remember_read(state, read);
        switch (state.stored_key.kind) {
        case Stored::Key: return ArtworkKey{ArtworkKey::Kind::Key, state.stored_key.key.copy()};
        case Stored::Missing: return ArtworkKey{ArtworkKey::Kind::NoKey, {}};
        default: return ArtworkKey{ArtworkKey::Kind::KeyUnavailable, {}};
        }
    };
    auto answer = read_through_vault<ArtworkKey>(credentials, from_state, from_read);
    if (!answer) return ArtworkKey{ArtworkKey::Kind::KeyUnavailable, {}};
    return std::move(*answer);
}

ArtworkStatus get_artwork_status(ArtworkCredentials& credentials) {
    auto with_flags = [](const ArtworkKeyState& state, std::string_view key_state) {
        return ArtworkStatus{key_state, state.rejected, state.access_denied, state.removal_failed};
    };
    auto from_state = [&](ArtworkKeyState& state) -> std::optional<ArtworkStatus> {
        if (state.disabled) return with_flags(state, "missing");
        if (state.session_key) return with_flags(state, "memory");
        if (state.stored_key.kind == Stored::Key) return with_flags(state, "secureStorage");
        if (state.stored_key.kind == Stored::Missing) return with_flags(state, "missing");
        // Removing without `disabled` does not happen: a removal sets both and clears both.
        if (state.stored_key.kind == Stored::Removing) return with_flags(state, "missing");
        return std::nullopt;
    };
    auto from_read = [&](ArtworkKeyState& state, SecretRead read) {
        remember_read(state, read);
        if (state.stored_key.kind == Stored::Key) return with_flags(state, "secureStorage");
        if (state.stored_key.kind == Stored::Missing) return with_flags(state, "missing");
        return with_flags(state, "storageUnavailable");
    };
    auto status = read_through_vault<ArtworkStatus>(credentials, from_state, from_read);
    if (status) return *status;
    ArtworkKeyGuard guard = lock_artwork_key(credentials);
    return with_flags(*guard, "storageUnavailable");
}

}  // namespace trelm::account
