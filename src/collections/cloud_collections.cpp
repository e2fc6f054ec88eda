// Reader of the Steam client's collections file. The whole file is parsed in memory by the
// strict reader (it is bounded: 16 MiB, 50,000 elements), then walked once; any failed rule
// refuses the whole file, so a partial picture never reaches the store.
#include <algorithm>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/result.h"
#include "app/strict_json.h"
#include "app/text.h"
#include "collections/steam_collections.h"

namespace trelm::collections {
namespace {

using app::JsonValue;

// The strict reader refuses an array or object opened at its limit.
constexpr app::StrictJsonOptions cloud_json_options{.depth_limit = cloud_depth_limit + 1};

// Accepts a non-empty text of at most cloud_version_limit ASCII digits and nothing else; leading
// zeros pass, so "007" is valid while "" and "1a" refuse the element.
bool is_version(std::string_view text) {
    return !text.empty() && text.size() <= cloud_version_limit &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Ignored ids still count as a collection but yield no entry; an Invalid id refuses the whole
// file.
enum class IdClass : std::uint8_t { Ignored, Kept, Invalid };

IdClass classify_id(std::string_view id) {
    // The "uc-" and "from-tag-" prefixes need at least one character after them: "uc-" alone (3
    // characters) and "from-tag-" alone (9 characters) fall through to Invalid.
    if (id == "favorite" || id.starts_with("partner-") || id.starts_with("srm-")) return IdClass::Ignored;
    if (id == "hidden") return IdClass::Kept;
    if (id.starts_with("uc-") && id.size() >= 4) return IdClass::Kept;
    if (id.starts_with("from-tag-") && id.size() >= 10) return IdClass::Kept;
    return IdClass::Invalid;
}

// Refuses the list when it is missing, not an array or longer than cloud_list_limit. Any item that
// is not a Number reading as an integer from 1 to 4294967295 refuses the whole list.
std::optional<std::vector<std::uint32_t>> app_id_list(const JsonValue* list) {
    if (!list || !list->is_array() || list->items.size() > cloud_list_limit) return std::nullopt;
    std::set<std::uint32_t> ids;
    for (const JsonValue& item : list->items) {
        auto value = item.kind == JsonValue::Kind::Number ? item.unsigned_integer() : std::nullopt;
        if (!value || *value == 0 || *value > 4294967295u) return std::nullopt;
        // Ids the store cannot hold as positive 32-bit numbers are accepted and left out.
        if (*value <= 2147483647u) ids.insert(static_cast<std::uint32_t>(*value));
    }
    // The set both sorts and removes repeats, so [5,3,5] gives [3,5].
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

// The JSON writer's own form of the value; its default object type keeps keys in byte order,
// which is what makes the text the same for the same rule however the file ordered it.
nlohmann::json to_sorted_json(const JsonValue& value) {
    // A number is re-read from its own text by the JSON writer's parser, which may throw;
    // compact_filter_spec catches that.
    switch (value.kind) {
    case JsonValue::Kind::Null:
        return nullptr;
    case JsonValue::Kind::Boolean:
        return value.boolean;
    case JsonValue::Kind::Number:
        return nlohmann::json::parse(value.text);
    case JsonValue::Kind::String:
        return value.text;
    case JsonValue::Kind::Array: {
        nlohmann::json array = nlohmann::json::array();
        for (const JsonValue& item : value.items) array.push_back(to_sorted_json(item));
        return array;
    }
    case JsonValue::Kind::Object: {
        nlohmann::json object = nlohmann::json::object();
        // Arrays keep their item order; object members go through operator[], so a later member
        // with the same key would overwrite an earlier one.
        for (const auto& [key, member] : value.members) object[key] = to_sorted_json(member);
        return object;
    }
    }
    // Only reached if a Kind value outside the switch's cases ever appears.
    trelm_panic("genre de valeur JSON inconnu");
}

// dump() without an indent gives the compact form. Any exception from the writer, from parsing a
// number's text or from dumping, becomes nothing and so refuses the entry.
std::optional<std::string> compact_filter_spec(const JsonValue& filter) {
    try {
        return to_sorted_json(filter).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The live entry written in an element's `value` text, or nothing when it breaks a rule.
std::optional<SteamCollectionEntry> read_live_entry(const JsonValue& element, std::string_view id) {
    // `value` holds JSON as text; it is parsed again with the same limits as the file.
    const JsonValue* value_text = element.find("value");
    if (!value_text || !value_text->is_string()) return std::nullopt;
    auto value = app::parse_strict_json(value_text->text, cloud_json_options);
    if (!value || !value->is_object()) return std::nullopt;

    const JsonValue* value_id = value->find("id");
    // The inner id must match the id taken from the outer key, so a value filed under another key
    // is refused.
    if (!value_id || !value_id->is_string() || value_id->text != id) return std::nullopt;
    const JsonValue* name = value->find("name");
    if (!name || !name->is_string()) return std::nullopt;
    // The trimmed name is what is checked and stored: "  Jeux  " is kept as "Jeux"; a name that
    // trims to nothing is refused.
    std::string_view trimmed = app::trim_white_space(name->text);
    if (trimmed.empty() || app::count_scalar_values(trimmed) > cloud_name_limit ||
        app::has_control_character(trimmed))
        return std::nullopt;

    SteamCollectionEntry entry;
    entry.id = std::string(id);
    entry.name = std::string(trimmed);
    // Both lists are required, because a missing member reaches app_id_list as null and is
    // refused; an empty array is accepted as an empty list.
    auto added = app_id_list(value->find("added"));
    if (!added) return std::nullopt;
    auto removed = app_id_list(value->find("removed"));
    if (!removed) return std::nullopt;
    entry.added = std::move(*added);
    entry.removed = std::move(*removed);
    // filterSpec is optional, but "hidden" may not carry one. The rule is kept as sorted compact
    // text without being checked against the supported family here.
    if (const JsonValue* filter = value->find("filterSpec")) {
        if (id == "hidden" || !filter->is_object()) return std::nullopt;
        entry.filter_spec = compact_filter_spec(*filter);
        if (!entry.filter_spec) return std::nullopt;
    }
    return entry;
}

}  // namespace

// The size is checked before parsing. The file must be an array of at most cloud_element_limit
// pairs.
std::optional<std::vector<SteamCollectionEntry>> read_cloud_collections(std::string_view bytes) {
    if (bytes.size() > cloud_file_limit) return std::nullopt;
    auto file = app::parse_strict_json(bytes, cloud_json_options);
    if (!file || !file->is_array() || file->items.size() > cloud_element_limit) return std::nullopt;

    std::vector<SteamCollectionEntry> entries;
    std::unordered_set<std::string_view> seen;
    bool any_collection = false;
    for (const JsonValue& pair : file->items) {
        if (!pair.is_array() || pair.items.size() != 2 || !pair.items[0].is_string()) return std::nullopt;
        std::string_view key = pair.items[0].text;
        // Every pair must be a two-item array with a string key, even when the key lacks the
        // prefix and the pair is skipped.
        if (!key.starts_with(cloud_key_prefix)) continue;
        std::string_view id = key.substr(cloud_key_prefix.size());
        // `seen` holds views into the parsed file, which outlives the loop. A repeated id refuses
        // the file.
        if (id.empty() || id.size() > cloud_id_limit || app::has_control_character(id)) return std::nullopt;
        if (!seen.insert(id).second) return std::nullopt;

        const JsonValue& element = pair.items[1];
        if (!element.is_object()) return std::nullopt;
        const JsonValue* whole_key = element.find("key");
        // `key` may be absent; when present it must repeat the pair's key exactly.
        if (whole_key && (!whole_key->is_string() || whole_key->text != key)) return std::nullopt;
        const JsonValue* version = element.find("version");
        // Every collection element, ignored ones included, must carry a valid version, and
        // is_deleted must be a boolean when present.
        if (!version || !version->is_string() || !is_version(version->text)) return std::nullopt;
        const JsonValue* is_deleted = element.find("is_deleted");
        if (is_deleted && is_deleted->kind != JsonValue::Kind::Boolean) return std::nullopt;

        IdClass id_class = classify_id(id);
        if (id_class == IdClass::Invalid) return std::nullopt;
        any_collection = true;
        if (id_class == IdClass::Ignored) continue;
        // A deleted collection keeps only its id, version and flag; its `value` is not read.
        if (is_deleted && is_deleted->boolean) {
            SteamCollectionEntry deleted;
            deleted.id = std::string(id);
            deleted.version = version->text;
            deleted.deleted = true;
            entries.push_back(std::move(deleted));
            continue;
        }
        // The version is set here because read_live_entry does not read it.
        auto live = read_live_entry(element, id);
        if (!live) return std::nullopt;
        live->version = version->text;
        entries.push_back(std::move(*live));
    }
    // No prefixed key at all gives nothing. A file whose only collections are ignored gives an
    // empty list instead, because any_collection was still set.
    if (!any_collection) return std::nullopt;
    return entries;
}

// Leading zeros are stripped, and an all-zero text becomes empty, since npos is capped at the
// size. A longer digit string is then greater, and equal lengths compare byte by byte: "0099"
// against "100" gives "99" against "100", so less.
std::strong_ordering compare_steam_versions(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    int order = a.compare(b);
    return order < 0 ? std::strong_ordering::less
           : order > 0 ? std::strong_ordering::greater
                       : std::strong_ordering::equal;
}

}  // namespace trelm::collections
