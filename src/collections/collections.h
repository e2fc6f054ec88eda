// Collections: the listing every collection command answers (own collections and the Steam
// client's ones, with the evaluation state of the dynamic ones), the readers of the stored rule,
// app id lists and tag catalog, and the own-collection commands. Every function that takes a
// Connection runs on a store its caller holds, inside the caller's transaction; none takes the
// store itself except the command entry points.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command_error.h"
#include "app/dispatcher.h"
#include "app/strict_json.h"
#include "store/store.h"

namespace trelm::collections {

using app::CommandResult;

// ---------------------------------------------------------------------------------------------
// The dynamic rule
// ---------------------------------------------------------------------------------------------

// An accepted Steam rule: store tags only, any (union) or all of them.
struct TagFilter {
    std::vector<std::uint32_t> tag_ids;  // ascending, unique; empty for a rule without tags
    bool union_flag = false;             // false whenever tag_ids is empty
};

// The rule if it belongs to the one supported family, else nothing (unsupported). No side effect.
std::optional<TagFilter> parse_filter_spec(const app::JsonValue& value);
// True when the group holds a key other than bAcceptUnion and rgOptions.
bool group_has_foreign_key(const app::JsonValue& group);

// ---------------------------------------------------------------------------------------------
// The listing
// ---------------------------------------------------------------------------------------------

enum class Origin : std::uint8_t { Trelm, Steam };
enum class Kind : std::uint8_t { Classic, Dynamic };
enum class EvaluationStatus : std::uint8_t { Complete = 0, Partial = 1, Pending = 2, Unsupported = 3 };

struct TagRef {
    std::uint32_t id = 0;
    std::optional<std::string> name;  // none when the catalog does not name the tag
};

struct CollectionRule {
    std::vector<TagRef> tags;  // ascending id
    bool union_flag = false;
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
};

struct Collection {
    std::string id;  // decimal text of the row id
    std::string name;
    Origin origin = Origin::Trelm;
    Kind kind = Kind::Classic;
    std::vector<std::uint32_t> app_ids;          // ascending
    std::vector<std::uint32_t> unknown_app_ids;  // ascending; only for an evaluated dynamic one
    EvaluationStatus evaluation = EvaluationStatus::Complete;
    std::optional<std::string> evaluated_at;  // as stored
    bool outdated = false;
    std::optional<CollectionRule> rule;
    bool hidden = false;
};

// The listing's one joined query: ?1 the account id.
extern const store::Sql list_collections_query;

// Every collection of the account, by name (ASCII case folded), then id.
CommandResult<std::vector<Collection>> list_collections(store::Connection& connection, std::int64_t account_id);
// Appends the compact JSON array, keys in the record's order.
void write_collections(std::string& out, const std::vector<Collection>& collections);

// The account's visible games, ascending; the visibility of the library snapshot.
CommandResult<std::vector<std::uint32_t>> visible_game_ids(store::Connection& connection, std::int64_t account_id);

// "count:fnv1a64" over the little-endian ids, 16 lower-case hexadecimal digits.
std::string games_fingerprint(std::span<const std::uint32_t> ascending_ids);
// The compact JSON array of the three stored texts, verbatim.
std::string rule_fingerprint(std::string_view filter_spec, std::string_view added_json,
                             std::string_view removed_json);

// One JSON array of non-negative integers that fit in 32 bits, in any order, repeats and 0
// allowed; nothing when the text does not read.
std::optional<std::vector<std::uint32_t>> parse_app_id_list(std::string_view text);
// "[1,2,3]", the stored form of an app id list, in the given order.
std::string write_app_id_list(std::span<const std::uint32_t> ids);
// Entries of the list, repeats included; 0 for none or a text that does not read.
std::uint32_t count_app_ids(const std::optional<std::string>& text);

// Tag id to name, in ascending numeric id.
using TagCatalog = std::map<std::uint32_t, std::string>;
// The catalog text: one object of "id":"name" entries; a repeated key keeps its last value.
std::optional<TagCatalog> parse_tag_catalog_json(std::string_view text);
// Compact, in ascending numeric id (9 before 19), as parse_tag_catalog_json reads it.
std::string write_tag_catalog_json(const TagCatalog& catalog);
// The stored catalog of the account; empty when absent or unreadable (silently).
CommandResult<TagCatalog> read_tag_names(store::Connection& connection, std::int64_t account_id);

// The app ids of every row that the caller's statement
// "SELECT app_id FROM collection_unknown WHERE collection_id=?1" gives for the collection.
CommandResult<std::set<std::uint32_t>> read_undecided_set(store::Statement& statement, std::int64_t collection_id);
// True when at least one id of the list is not in the set.
bool has_new_undecided(std::span<const std::uint32_t> ids, const std::set<std::uint32_t>& undecided);

// ---------------------------------------------------------------------------------------------
// Own collections
// ---------------------------------------------------------------------------------------------

namespace messages {
inline constexpr std::string_view invalid_name =
    "Saisissez un nom de collection de 1 à 120 caractères, sans retour à la ligne.";
inline constexpr std::string_view invalid_selection = "La sélection de jeux est invalide. Réessayez.";
inline constexpr std::string_view collection_unavailable =
    "Cette collection n’est pas modifiable. Actualisez la bibliothèque et réessayez.";
}  // namespace messages

struct ListOp {};
struct CreateOp {
    std::string name;
};
struct RenameOp {
    std::string collection_id;
    std::string name;
};
struct DeleteOp {
    std::string collection_id;
};
struct SetMembershipOp {
    std::string collection_id;
    std::vector<std::uint32_t> app_ids;
    bool member = false;
};
using CollectionOp = std::variant<ListOp, CreateOp, RenameOp, DeleteOp, SetMembershipOp>;

// The operation in one immediate transaction (guarded against an account switch or a restore
// for the changes), answering the listing read inside it.
CommandResult<std::vector<Collection>> apply_collection_op(store::Connection& connection,
                                                           const std::optional<std::string>& expected_steam_id,
                                                           const CollectionOp& op);

// The name trimmed of Unicode White_Space, 1 to 120 scalar values, no C0, DEL or C1 control.
CommandResult<std::string> validate_collection_name(std::string_view name);
// A signed 64-bit decimal: one optional sign, then ASCII digits only.
std::optional<std::int64_t> parse_collection_id(std::string_view text);
// The id of an own collection of the account, or collectionUnavailable.
CommandResult<std::int64_t> require_editable_collection(store::Connection& connection, std::int64_t account_id,
                                                        std::string_view collection_id);

void register_collection_commands(app::CommandTable& table);

}  // namespace trelm::collections
