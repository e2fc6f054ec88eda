// `parse_filter_spec`: the one family of Steam dynamic rules Trelm evaluates, store tags only.
// Anything outside it, down to a stray key or a number written 2.0, is unsupported: a rule is
// never approximated.
#include "collections/collections.h"

namespace trelm::collections {
namespace {

using app::JsonValue;

// At most nine groups. Only the group at index 4 may hold options, and at most 1000 of them.
constexpr std::size_t max_groups = 9;
constexpr std::size_t tag_group = 4;
constexpr std::size_t max_tag_options = 1000;

// The only top-level keys allowed; all four are also required below.
bool is_rule_key(std::string_view key) {
    return key == "filterGroups" || key == "strSearchText" || key == "nFormatVersion" || key == "setSuggestions";
}

}  // namespace

// Any member besides the two known keys makes the group foreign; an empty group returns false.
bool group_has_foreign_key(const JsonValue& group) {
    for (const auto& [key, value] : group.members)
        if (key != "bAcceptUnion" && key != "rgOptions") return true;
    return false;
}

std::optional<TagFilter> parse_filter_spec(const JsonValue& value) {
    if (!value.is_object()) return std::nullopt;
    for (const auto& [key, member] : value.members)
        if (!is_rule_key(key)) return std::nullopt;

    const JsonValue* version = value.find("nFormatVersion");
    if (!version || version->unsigned_integer() != 2u) return std::nullopt;
    const JsonValue* search = value.find("strSearchText");
    // The rule must have no search text and an empty suggestion object.
    if (!search || !search->is_string() || !search->text.empty()) return std::nullopt;
    const JsonValue* suggestions = value.find("setSuggestions");
    if (!suggestions || !suggestions->is_object() || !suggestions->members.empty()) return std::nullopt;
    const JsonValue* groups = value.find("filterGroups");
    if (!groups || !groups->is_array() || groups->items.empty() || groups->items.size() > max_groups)
        return std::nullopt;

    TagFilter filter;
    for (std::size_t i = 0; i < groups->items.size(); ++i) {
        const JsonValue& group = groups->items[i];
        if (!group.is_object() || group_has_foreign_key(group)) return std::nullopt;
        const JsonValue* accept_union = group.find("bAcceptUnion");
        if (!accept_union || accept_union->kind != JsonValue::Kind::Boolean) return std::nullopt;
        const JsonValue* options = group.find("rgOptions");
        if (!options || !options->is_array()) return std::nullopt;
        // Empty groups pass at any index; their bAcceptUnion is checked but not kept.
        if (options->items.empty()) continue;
        // Non-empty options only at index 4, within the option limit.
        if (i != tag_group || options->items.size() > max_tag_options) return std::nullopt;
        std::set<std::uint32_t> tags;
        for (const JsonValue& option : options->items) {
            auto id = option.unsigned_integer();
            // Each tag must be an integer from 1 to UINT32_MAX. A repeated tag refuses the rule
            // rather than being merged; [12,7] gives tag_ids [7,12].
            if (!id || *id < 1 || *id > UINT32_MAX) return std::nullopt;
            if (!tags.insert(static_cast<std::uint32_t>(*id)).second) return std::nullopt;
        }
        filter.tag_ids.assign(tags.begin(), tags.end());
        // If group 4 is empty, tag_ids stays empty and union_flag stays false, as TagFilter
        // requires.
        filter.union_flag = accept_union->boolean;
    }
    return filter;
}

}  // namespace trelm::collections
