// The Steam Web API key holder. Every access to its state goes through `lock_credentials`, which
// first wipes a pending key whose 300 s are over; a detached thread per pending key does the
// same when its time comes, so an unattended key does not outlive its wait.
// `api_key_for` never holds the lock while it reads the secure store or pauses.
#include <system_error>
#include <thread>

#include "account/account.h"

namespace trelm::account {
namespace {

class SystemKeyClock final : public KeyClock {
public:
    KeyInstant now() const override { return std::chrono::steady_clock::now(); }
    void sleep_until(KeyInstant instant) const override { std::this_thread::sleep_until(instant); }
    void retry_pause(KeyDuration duration) const override { std::this_thread::sleep_for(duration); }
};

constexpr auto api_key_retry_pause = std::chrono::milliseconds(100);

void clear_expired(CredentialState& state, KeyInstant now, KeyDuration timeout) {
    if (state.pending_key && pending_expired(state.pending_key->created, now, timeout))
        state.pending_key.reset();  // the Secret wipes itself
}

}  // namespace

std::shared_ptr<const KeyClock> system_key_clock() {
    static const auto clock = std::make_shared<const SystemKeyClock>();
    return clock;
}

bool pending_expired(KeyInstant created, KeyInstant now, KeyDuration timeout) {
    KeyDuration age = now < created ? KeyDuration::zero() : now - created;
    return age >= timeout;
}

CredentialGuard lock_credentials(const Credentials& credentials) {
    auto& shared = *credentials.credential_state;
    std::unique_lock lock(shared.mutex);
    clear_expired(shared.state, credentials.clock->now(), credentials.pending_timeout);
    return CredentialGuard(std::move(lock), shared.state);
}

void store_pending_key(const Credentials& credentials, CredentialGuard& guard, std::string steam_id,
                       Secret key, bool from_replace) {
    KeyInstant created = credentials.clock->now();
    guard->pending_key = PendingKey{std::move(steam_id), std::move(key), created, from_replace};
    try {
        std::thread(expire_pending_key, credentials.credential_state, credentials.pending_timeout,
                    credentials.clock, created)
            .detach();
    } catch (const std::system_error&) {
        trelm_panic("impossible de démarrer le fil d’expiration d’une clé");
    }
}

void expire_pending_key(std::shared_ptr<LockedCredentialState> state, KeyDuration timeout,
                        std::shared_ptr<const KeyClock> clock, KeyInstant created) {
    clock->sleep_until(created + timeout);
    {
        std::lock_guard lock(state->mutex);
        // Not necessarily the key this thread was started for: a younger one survives.
        clear_expired(state->state, clock->now(), timeout);
    }
    clock->expiry_checked();
}

SecretRead api_key_for(const Credentials& credentials, std::string_view steam_id) {
    int attempts = 1;
    {
        CredentialGuard guard = lock_credentials(credentials);
        if (guard->session_key && guard->session_key->steam_id == steam_id)
            return SecretRead::found(guard->session_key->key.copy());
        // A key this run has just written and verified may take a moment to be seen again.
        if (guard->stored_steam_id && *guard->stored_steam_id == steam_id) attempts = 3;
    }
    for (int attempt = 1;; ++attempt) {
        SecretRead read = credentials.vault->read_steam_key(steam_id);
        if (read.outcome != SecretRead::Outcome::KeyAbsent || attempt >= attempts) return read;
        credentials.clock->retry_pause(api_key_retry_pause);
    }
}

}  // namespace trelm::account
