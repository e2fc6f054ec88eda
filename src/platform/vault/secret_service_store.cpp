// The secure store on the desktop: items of the Secret Service (GNOME Keyring, KWallet) with the
// attributes service "trelm" and entry = the entry name, in the default (persistent) collection,
// never the session one. The secret travels over an encrypted session and is held by libsecret
// in non-pageable memory; our own copies are Secrets. Every call here blocks on D-Bus and may
// wait for an unlock prompt, so it runs on a worker thread, never on the GTK main thread.
#include <libsecret/secret.h>

#include "platform/vault/vault.h"

namespace trelm::platform {
namespace {

using account::Secret;

constexpr const char* service_name = "trelm";

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = "org.trelm.Key";
        // Items are found by their two attributes alone, whatever schema name a tool gave them.
        value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        value.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return value;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHolder = std::unique_ptr<GError, ErrorFree>;

VaultError classify(const GError* error, bool opening) {
    VaultError result{VaultErrorKind::SystemFailure, error ? error->message : "échec sans détail", opening};
    if (!error) return result;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED: result.kind = VaultErrorKind::AccessRefused; break;
        case SECRET_ERROR_NO_SUCH_OBJECT: result.kind = VaultErrorKind::NoStore; break;  // no default collection
        case SECRET_ERROR_PROTOCOL:
        case SECRET_ERROR_INVALID_FILE_FORMAT: result.kind = VaultErrorKind::MalformedStore; break;
        default: break;
        }
    } else if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_FILE_NOT_FOUND: result.kind = VaultErrorKind::NoStore; break;
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED: result.kind = VaultErrorKind::AccessRefused; break;
        case G_DBUS_ERROR_NOT_SUPPORTED:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        case G_DBUS_ERROR_UNKNOWN_OBJECT: result.kind = VaultErrorKind::Unsupported; break;
        case G_DBUS_ERROR_INVALID_ARGS: result.kind = VaultErrorKind::InvalidParameter; break;
        case G_DBUS_ERROR_LIMITS_EXCEEDED: result.kind = VaultErrorKind::ValueTooLong; break;
        default: break;
        }
    } else if (error->domain == G_IO_ERROR) {
        // A dismissed unlock prompt, or no session bus at all.
        if (error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_PERMISSION_DENIED)
            result.kind = VaultErrorKind::AccessRefused;
        else if (opening)
            result.kind = VaultErrorKind::NoStore;
    }
    return result;
}

// Attributes of one entry; the hash table borrows the texts, which outlive it.
struct Attributes {
    explicit Attributes(const std::string& entry) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service_name));
        g_hash_table_insert(table, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

class SecretServiceStore final : public SecretStore {
public:
    VaultResult<Unit> store_secret(std::string_view entry, std::string_view label,
                                   std::string_view secret) override {
        SecretService* service = TRY(open());
        std::string name(entry), title(label);
        Attributes attributes(name);
        // libsecret copies the bytes into its own non-pageable memory and wipes them when done.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* raw_error = nullptr;
        gboolean stored = secret_service_store_sync(service, key_schema(), attributes.table,
                                                    SECRET_COLLECTION_DEFAULT, title.c_str(), value,
                                                    nullptr, &raw_error);
        secret_value_unref(value);
        g_object_unref(service);
        ErrorHolder error(raw_error);
        if (!stored) return fail(classify(error.get(), false));
        return Unit{};
    }

    VaultResult<Secret> lookup_secret(std::string_view entry) override {
        SecretService* service = TRY(open());
        std::string name(entry);
        Attributes attributes(name);
        GError* raw_error = nullptr;
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_service_search_sync(service, key_schema(), attributes.table, flags, nullptr,
                                                  &raw_error);
        g_object_unref(service);
        ErrorHolder error(raw_error);
        if (error) {
            g_list_free_full(items, g_object_unref);
            return fail(classify(error.get(), false));
        }
        guint count = g_list_length(items);
        if (count != 1) {
            g_list_free_full(items, g_object_unref);
            // Two items for one entry: which one was written last cannot be told, so neither is used.
            if (count > 1) return fail(VaultError{VaultErrorKind::AmbiguousEntry, {}});
            return fail(VaultError{VaultErrorKind::EntryMissing, {}});
        }
        SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data));
        g_list_free_full(items, g_object_unref);
        if (!value)
            return fail(VaultError{VaultErrorKind::AccessRefused, "l’élément est resté verrouillé"});
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        Secret answer(std::string_view(bytes, length));
        secret_value_unref(value);  // libsecret wipes its copy
        return answer;
    }

    VaultResult<Unit> delete_secret(std::string_view entry) override {
        SecretService* service = TRY(open());
        std::string name(entry);
        Attributes attributes(name);
        GError* raw_error = nullptr;
        gboolean removed = secret_service_clear_sync(service, key_schema(), attributes.table, nullptr,
                                                     &raw_error);
        g_object_unref(service);
        ErrorHolder error(raw_error);
        if (error) return fail(classify(error.get(), false));
        if (!removed) return fail(VaultError{VaultErrorKind::EntryMissing, {}});
        return Unit{};
    }

private:
    // libsecret keeps one connection per process and tries again after a failure.
    static VaultResult<SecretService*> open() {
        // The GTK main loop owns the default context: a call from there would freeze the window
        // for as long as D-Bus or an unlock prompt takes.
        if (g_main_context_is_owner(g_main_context_default()))
            trelm_panic("coffre appelé depuis le fil principal");
        GError* raw_error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
        ErrorHolder error(raw_error);
        if (!service) return fail(classify(error.get(), true));
        return service;
    }
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace trelm::platform
