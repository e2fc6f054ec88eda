// The small readers of texts the collections keep in the store: app id lists, the tag catalog,
// the two fingerprints that date an evaluation, and the undecided set. Each stored text is read
// with the strict JSON reader; one that does not read is never half-taken.
#include <charconv>

#include "app/json_text.h"
#include "collections/collections.h"

namespace trelm::collections {

std::string games_fingerprint(std::span<const std::uint32_t> ascending_ids) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint32_t id : ascending_ids) {
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (id >> shift) & 0xFFu;
            hash *= 0x100000001b3ull;
        }
    }
    std::string out;
    app::append_json_number(out, ascending_ids.size());
    out += ':';
    char digits[16];
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        digits[i] = hex[hash & 0xF];
        hash >>= 4;
    }
    out.append(digits, sizeof digits);
    return out;
}

std::string rule_fingerprint(std::string_view filter_spec, std::string_view added_json,
                             std::string_view removed_json) {
    std::string out = "[";
    app::append_json_string(out, filter_spec);
    out += ',';
    app::append_json_string(out, added_json);
    out += ',';
    app::append_json_string(out, removed_json);
    out += ']';
    return out;
}

std::optional<std::vector<std::uint32_t>> parse_app_id_list(std::string_view text) {
    auto value = app::parse_strict_json(text);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::uint32_t> ids;
    ids.reserve(value->items.size());
    for (const app::JsonValue& item : value->items) {
        auto id = item.unsigned_integer();
        if (!id || *id > UINT32_MAX) return std::nullopt;
        ids.push_back(static_cast<std::uint32_t>(*id));
    }
    return ids;
}

std::string write_app_id_list(std::span<const std::uint32_t> ids) {
    std::string text = "[";
    for (std::size_t n = 0; n < ids.size(); ++n) {
        if (n > 0) text += ',';
        app::append_json_number(text, ids[n]);
    }
    return text + "]";
}

std::uint32_t count_app_ids(const std::optional<std::string>& text) {
    if (!text) return 0;
    auto ids = parse_app_id_list(*text);
    if (!ids) return 0;
    // A list longer than 2^32 entries cannot be stored; the cap only keeps the type honest.
    return static_cast<std::uint32_t>(std::min<std::size_t>(ids->size(), UINT32_MAX));
}

std::optional<TagCatalog> parse_tag_catalog_json(std::string_view text) {
    auto value = app::parse_strict_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    TagCatalog catalog;
    for (auto& [key, name] : value->members) {
        // Only the digits the writer writes: a "07" beside a "7" would make "the last value"
        // depend on which spelling came last, which the reader's tree no longer knows.
        if (key.size() > 1 && key[0] == '0') return std::nullopt;
        auto id = app::parse_unsigned_digits(key);
        if (!id || *id > UINT32_MAX || !name.is_string()) return std::nullopt;
        catalog[static_cast<std::uint32_t>(*id)] = std::move(name.text);
    }
    return catalog;
}

std::string write_tag_catalog_json(const TagCatalog& catalog) {
    std::string out = "{";
    bool first = true;
    for (const auto& [id, name] : catalog) {
        if (!first) out += ',';
        first = false;
        out += '"';
        app::append_json_number(out, id);
        out += "\":";
        app::append_json_string(out, name);
    }
    out += '}';
    return out;
}

CommandResult<TagCatalog> read_tag_names(store::Connection& connection, std::int64_t account_id) {
    auto query = TRY(store::or_storage(
        connection.cached("SELECT tags_json FROM steam_tag_catalog WHERE account_id=?1")));
    TRY(store::or_storage(query.bind(1, account_id)));
    bool row = TRY(store::or_storage(query.step()));
    if (!row) return TagCatalog{};
    // A stored text that does not read, even as text, only costs the names.
    auto text = query.optional_text(0);
    if (!text.ok() || !text.value()) return TagCatalog{};
    auto catalog = parse_tag_catalog_json(*text.value());
    return catalog ? std::move(*catalog) : TagCatalog{};
}

CommandResult<std::set<std::uint32_t>> read_undecided_set(store::Statement& statement, std::int64_t collection_id) {
    statement.reset();
    TRY(store::or_storage(statement.bind(1, collection_id)));
    std::set<std::uint32_t> undecided;
    while (TRY(store::or_storage(statement.step()))) {
        std::int64_t id = TRY(store::or_storage(statement.integer(0)));
        if (id < 0 || id > UINT32_MAX) return fail(store::storage_failure("numéro de jeu hors limites"));
        undecided.insert(static_cast<std::uint32_t>(id));
    }
    return undecided;
}

bool has_new_undecided(std::span<const std::uint32_t> ids, const std::set<std::uint32_t>& undecided) {
    for (std::uint32_t id : ids)
        if (!undecided.contains(id)) return true;
    return false;
}

}  // namespace trelm::collections
