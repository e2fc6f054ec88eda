// The key vault: entry names, the key's form, the read-back of every write and the diagnostic
// lines of the secure store. A failure is told to the caller without detail; only the vault
// writes the line, and no line ever holds a secret.
#include <cstdio>
#include <string>

#include "account/account.h"
#include "store/store.h"

namespace trelm::account {
namespace {

using platform::VaultError;
using platform::VaultErrorKind;

// Operation names for the vault's diagnostic lines; an error met while opening the entry is
// reported under the entry operation, whatever call met it.
constexpr std::string_view operation_entry = "création de l'entrée";
constexpr std::string_view operation_write = "écriture";
constexpr std::string_view operation_read = "lecture";
constexpr std::string_view operation_delete = "suppression";

// Maps each error kind to the fixed category text of a log line; in log_vault_error only this text
// and, for two kinds, the store's own description follow the operation name.
std::string_view category_text(VaultErrorKind kind) {
    switch (kind) {
    case VaultErrorKind::SystemFailure: return "échec du système";
    case VaultErrorKind::AccessRefused: return "accès au coffre refusé";
    case VaultErrorKind::EntryMissing: return "entrée absente";
    case VaultErrorKind::UnreadableEncoding: return "contenu illisible (encodage)";
    case VaultErrorKind::UnreadableFormat: return "contenu illisible (format)";
    case VaultErrorKind::MalformedStore: return "coffre mal formé";
    case VaultErrorKind::ValueTooLong: return "valeur trop longue";
    case VaultErrorKind::InvalidParameter: return "paramètre invalide";
    case VaultErrorKind::AmbiguousEntry: return "entrée ambiguë";
    case VaultErrorKind::NoStore: return "aucun coffre";
    case VaultErrorKind::Unsupported: return "opération non prise en charge";
    }
    // Reached only for a value outside the enumerators, since each named kind returns above.
    trelm_panic("catégorie de coffre inconnue");
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The label stored beside the entry: the entry name, a dot, then vault_service.
std::string label_for(std::string_view entry) {
    std::string label(entry);
    label += '.';
    label += vault_service;
    return label;
}

// Reads an entry as read_secret does, with its logging; used for the read-back too.
SecretRead read_entry(platform::SecretStore& store, std::string_view entry) {
    // A failure while opening the entry is a store failure; a missing entry is a plain absence and
    // writes no line.
    auto stored = store.lookup_secret(entry);
    if (!stored.ok()) {
        const VaultError& error = stored.error();
        if (error.opening) {
            log_vault_error(operation_entry, error);
            return SecretRead::store_failed();
        }
        if (error.kind == VaultErrorKind::EntryMissing) return SecretRead::absent();
        log_vault_error(operation_read, error);
        // Unreadable contents are logged but read as no key, so the caller sees the same outcome
        // as for an empty entry; every other kind is a store failure.
        if (error.kind == VaultErrorKind::UnreadableEncoding || error.kind == VaultErrorKind::UnreadableFormat)
            return SecretRead::absent();
        return SecretRead::store_failed();
    }
    Secret bytes = std::move(stored).value();
    // Bytes that are not UTF-8 are reported as an encoding fault and, like one, treated as absent.
    if (!store::valid_utf8(bytes.view())) {
        log_vault_error(operation_read, VaultError{VaultErrorKind::UnreadableEncoding, {}});
        return SecretRead::absent();
    }
    // Something that is not a key of the right form is no key; `bytes` is wiped either way.
    auto key = parse_key_text(bytes.view());
    if (!key) return SecretRead::absent();
    return SecretRead::found(std::move(*key));
}

}  // namespace

// The vault entry of one Steam account: the prefix followed by the ID as given, with no check of
// its form.
std::string steam_key_entry(std::string_view steam_id) {
    std::string entry(steam_key_entry_prefix);
    entry += steam_id;
    return entry;
}

std::optional<Secret> parse_key_text(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    // White space around the key is tolerated; what remains must be exactly 32 hexadecimal digits
    // of either case, so '  ABCDEF0123456789abcdef0123456789\n' yields the 32 digits alone, while
    // a 31- or 33-digit text yields nothing.
    if (trimmed.size() != 32) return std::nullopt;
    for (char c : trimmed)
        if (!is_hex_digit(c)) return std::nullopt;
    return Secret(trimmed);
}

app::CommandResult<Secret> parse_web_api_key(std::string_view text) {
    // The same check as parse_key_text, turned into the command's invalid-key refusal.
    auto key = parse_key_text(text);
    if (!key) return fail(app::CommandError{app::ErrorKind::InvalidApiKey, std::string(messages::invalid_api_key)});
    return std::move(*key);
}

void log_vault_error(std::string_view operation, const VaultError& error) {
    std::string line = "trelm : coffre : ";
    line += operation;
    line += " : ";
    line += category_text(error.kind);
    // The store's own description is added only for system failures and refused access; other
    // kinds keep their fixed category text.
    if ((error.kind == VaultErrorKind::SystemFailure || error.kind == VaultErrorKind::AccessRefused) &&
        !error.description.empty()) {
        line += " (";
        line += error.description;
        line += ')';
    }
    line += '\n';
    // The line is built whole and written to stderr with one call.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool KeyVault::write_secret(std::string_view entry, const Secret& secret) {
    // The store's refusal fails the write; an error while opening the entry is named as the entry
    // operation, any other as the write.
    auto written = store_->store_secret(entry, label_for(entry), secret.view());
    if (!written.ok()) {
        log_vault_error(written.error().opening ? operation_entry : operation_write, written.error());
        return false;
    }
    // The write is read back through the same path as read_secret and compared in constant time;
    // only a found key equal to the one written counts as success.
    SecretRead back = read_entry(*store_, entry);
    if (back.outcome == SecretRead::Outcome::KeyFound && same_secret(back.key, secret)) return true;
    // A store failure during the read-back was already logged by read_entry, so only an absent or
    // different key adds this line.
    if (back.outcome != SecretRead::Outcome::StoreFailed)
        std::fputs("trelm : coffre : relecture : la clé relue diffère ou manque\n", stderr);
    // Whatever this removal meets, the write has failed already.
    (void)store_->delete_secret(entry);
    return false;
}

SecretRead KeyVault::read_secret(std::string_view entry) { return read_entry(*store_, entry); }

bool KeyVault::delete_secret(std::string_view entry) {
    // Deleting is idempotent: an entry that is already missing counts as removed and writes no
    // line, while an opening error is reported under the entry operation.
    auto removed = store_->delete_secret(entry);
    if (removed.ok()) return true;
    const VaultError& error = removed.error();
    if (error.opening) {
        log_vault_error(operation_entry, error);
        return false;
    }
    if (error.kind == VaultErrorKind::EntryMissing) return true;
    log_vault_error(operation_delete, error);
    return false;
}

// The Steam-key helpers only map the Steam ID to its entry name and reuse the generic entry calls.
bool KeyVault::write_steam_key(std::string_view steam_id, const Secret& key) {
    return write_secret(steam_key_entry(steam_id), key);
}

SecretRead KeyVault::read_steam_key(std::string_view steam_id) { return read_secret(steam_key_entry(steam_id)); }

bool KeyVault::delete_steam_key(std::string_view steam_id) { return delete_secret(steam_key_entry(steam_id)); }

}  // namespace trelm::account
