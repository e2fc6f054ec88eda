// The secure store of keys as a platform layer: items named by an entry, holding one secret
// text each. The Secret Service (through libsecret) on the desktop; an in-memory store with
// failure injection for tests; an always-failing store for a machine without one.
// Calls may block on D-Bus or an unlock prompt: make them from worker threads only, never from
// the GTK main thread. A store keeps no lock of its own across calls; callers serialise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/secret.h"
#include "app/result.h"

namespace trelm::platform {

// The categories in their fixed order; the order indexes the texts of the diagnostic line.
enum class VaultErrorKind : std::uint8_t {
    SystemFailure,       // carries the platform's description
    AccessRefused,       // carries the platform's description
    EntryMissing,
    UnreadableEncoding,
    UnreadableFormat,
    MalformedStore,
    ValueTooLong,
    InvalidParameter,
    AmbiguousEntry,
    NoStore,
    Unsupported,
};

struct VaultError {
    VaultErrorKind kind = VaultErrorKind::SystemFailure;
    std::string description;  // never holds a secret
    bool opening = false;     // the store itself could not be reached (no item was touched)
};

template <typename T>
using VaultResult = Result<T, VaultError>;

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Creates or replaces the item of the entry in the persistent collection.
    virtual VaultResult<Unit> store_secret(std::string_view entry, std::string_view label,
                                           std::string_view secret) = 0;
    // The bytes as stored; EntryMissing when there is no item.
    virtual VaultResult<account::Secret> lookup_secret(std::string_view entry) = 0;
    // EntryMissing when there was no item.
    virtual VaultResult<Unit> delete_secret(std::string_view entry) = 0;
};

// The Secret Service of the session bus. Nothing is contacted before the first call.
std::shared_ptr<SecretStore> make_secret_service_store();

// Every call fails as when no Secret Service answers on the bus.
std::shared_ptr<SecretStore> make_unavailable_store();

// "memory", "secret-service" or "unavailable" (the headless shell's --vault); anything else is
// a programming error.
std::shared_ptr<SecretStore> make_secret_store(std::string_view kind);

// Items held in this process only, for tests and the headless shell. Each operation can be made
// to fail, once or always; a lookup can be made to see other bytes or nothing (a store that
// changed the value, or lost it, between the write and its read-back).
class MemorySecretStore final : public SecretStore {
public:
    enum class Operation { Store, Lookup, Delete };

    VaultResult<Unit> store_secret(std::string_view entry, std::string_view label,
                                   std::string_view secret) override;
    VaultResult<account::Secret> lookup_secret(std::string_view entry) override;
    VaultResult<Unit> delete_secret(std::string_view entry) override;

    // The next `times` calls of the operation fail with error; a negative count is for ever.
    void inject_failure(Operation operation, VaultError error, int times = 1);
    void heal();
    // The next lookup answers these bytes instead of the item's (nullopt: no item).
    void replace_next_lookup(std::optional<std::string> bytes);
    // Called before every lookup, outside the store's mutex (to run work "during" a read).
    void on_lookup(std::function<void(std::string_view entry)> hook);

    // Test views. The bytes are handed out as a Secret so they are wiped after the check.
    void put_raw(std::string_view entry, std::string_view bytes);
    std::optional<account::Secret> raw(std::string_view entry) const;
    std::optional<std::string> label(std::string_view entry) const;
    std::size_t item_count() const;
    int calls(Operation operation) const;

private:
    struct Item {
        std::string label;
        account::Secret secret;
    };
    struct Injected {
        VaultError error;
        int remaining = 0;
    };
    std::optional<VaultError> take_failure(Operation operation);

    mutable std::mutex mutex_;
    std::map<std::string, Item, std::less<>> items_;
    std::map<Operation, Injected> failures_;
    std::map<Operation, int> calls_;
    bool replace_lookup_ = false;
    std::optional<std::string> replacement_;
    std::function<void(std::string_view)> lookup_hook_;
};

}  // namespace trelm::platform
