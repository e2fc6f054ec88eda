// The in-memory secure store of tests and the headless shell, and the store that is never
// there. Neither writes anything outside the process.
#include "platform/vault/vault.h"

namespace trelm::platform {

using account::Secret;

// The caller holds mutex_. Every call is counted, failed ones included. An injection with times 2
// fails two calls, is erased at zero, and the third call goes through. With times 0 or less, the
// injection stays until heal.
std::optional<VaultError> MemorySecretStore::take_failure(Operation operation) {
    ++calls_[operation];
    auto found = failures_.find(operation);
    if (found == failures_.end()) return std::nullopt;
    VaultError error = found->second.error;
    if (found->second.remaining > 0 && --found->second.remaining == 0) failures_.erase(found);
    return error;
}

// The injected failure is checked before items_ is touched, so a failed store changes nothing.
VaultResult<Unit> MemorySecretStore::store_secret(std::string_view entry, std::string_view label,
                                                  std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (auto error = take_failure(Operation::Store)) return fail(std::move(*error));
    auto found = items_.find(entry);
    if (found == items_.end())
        items_.emplace(std::string(entry), Item{std::string(label), Secret(secret)});
    else
        found->second.secret = Secret(secret);  // the label of an existing item stays
    return Unit{};
}

// The hook is copied under the lock and run without it, so it may call members of this store,
// which take mutex_ themselves.
VaultResult<Secret> MemorySecretStore::lookup_secret(std::string_view entry) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = lookup_hook_;
    }
    if (hook) hook(entry);
    std::lock_guard lock(mutex_);
    // An injected failure comes first and leaves any armed replacement in place for a later
    // lookup.
    if (auto error = take_failure(Operation::Lookup)) return fail(std::move(*error));
    // The replacement answers exactly one lookup, whatever the entry. nullopt answers
    // EntryMissing. reset is needed because a moved-from optional still holds a value.
    if (replace_lookup_) {
        replace_lookup_ = false;
        std::optional<std::string> bytes = std::move(replacement_);
        replacement_.reset();
        if (!bytes) return fail(VaultError{VaultErrorKind::EntryMissing, {}});
        Secret answer(*bytes);
        // The plain copy is wiped once the Secret holds the bytes.
        account::wipe_text(*bytes);
        return answer;
    }
    auto found = items_.find(entry);
    if (found == items_.end()) return fail(VaultError{VaultErrorKind::EntryMissing, {}});
    return found->second.secret.copy();
}

VaultResult<Unit> MemorySecretStore::delete_secret(std::string_view entry) {
    std::lock_guard lock(mutex_);
    if (auto error = take_failure(Operation::Delete)) return fail(std::move(*error));
    auto found = items_.find(entry);
    if (found == items_.end()) return fail(VaultError{VaultErrorKind::EntryMissing, {}});
    items_.erase(found);
    return Unit{};
}

// Replaces any earlier injection for the same operation.
void MemorySecretStore::inject_failure(Operation operation, VaultError error, int times) {
    std::lock_guard lock(mutex_);
    failures_[operation] = Injected{std::move(error), times};
}

// Only the injections go; call counts and an armed replacement stay.
void MemorySecretStore::heal() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void MemorySecretStore::replace_next_lookup(std::optional<std::string> bytes) {
    std::lock_guard lock(mutex_);
    replace_lookup_ = true;
    replacement_ = std::move(bytes);
}

void MemorySecretStore::on_lookup(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mutex_);
    lookup_hook_ = std::move(hook);
}

// Neither counted nor subject to injections. Unlike store_secret, it overwrites the label too,
// setting it to entry + ".trelm".
void MemorySecretStore::put_raw(std::string_view entry, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::string(entry), Item{std::string(entry) + ".trelm", Secret(bytes)});
}

// Reads do not count as calls.
std::optional<Secret> MemorySecretStore::raw(std::string_view entry) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find(entry);
    if (found == items_.end()) return std::nullopt;
    return found->second.secret.copy();
}

std::optional<std::string> MemorySecretStore::label(std::string_view entry) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find(entry);
    if (found == items_.end()) return std::nullopt;
    return found->second.label;
}

std::size_t MemorySecretStore::item_count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// An operation never called gives 0.
int MemorySecretStore::calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

namespace {

// Every operation fails with NoStore, and the last field set to true matches what classify gives a
// failure to open the service.
class UnavailableStore final : public SecretStore {
public:
    VaultResult<Unit> store_secret(std::string_view, std::string_view, std::string_view) override {
        return fail(absent());
    }
    VaultResult<Secret> lookup_secret(std::string_view) override { return fail(absent()); }
    VaultResult<Unit> delete_secret(std::string_view) override { return fail(absent()); }

private:
    static VaultError absent() {
        return VaultError{VaultErrorKind::NoStore, "aucun service de secrets sur le bus de session", true};
    }
};

}  // namespace

std::shared_ptr<SecretStore> make_unavailable_store() { return std::make_shared<UnavailableStore>(); }

// These are the same three kinds that --vault accepts, so a value already checked there never
// reaches the panic. Each "memory" call makes a new, empty store.
std::shared_ptr<SecretStore> make_secret_store(std::string_view kind) {
    if (kind == "memory") return std::make_shared<MemorySecretStore>();
    if (kind == "secret-service") return make_secret_service_store();
    if (kind == "unavailable") return make_unavailable_store();
    trelm_panic("coffre inconnu");
}

}  // namespace trelm::platform
