// `list_collections`: one pass over the joined collection and member rows, then a second pass
// that dates and states the Steam dynamic collections. It only reads, inside the caller's lock
// and transaction; the undecided games, the tag names and the visible-games fingerprint are each
// read at most once, and only when a collection needs them.
#include <map>

#include "app/json_text.h"
#include "collections/collections.h"
#include "library/library.h"

namespace trelm::collections {
namespace {

using store::Connection;
using store::or_storage;
using store::Statement;

// An id outside 0 to UINT32_MAX is reported as a storage failure rather than truncated.
CommandResult<std::uint32_t> read_app_id(const Statement& row, int column) {
    std::int64_t id = TRY(or_storage(row.integer(column)));
    if (id < 0 || id > UINT32_MAX) return fail(store::storage_failure("numéro de jeu hors limites"));
    return static_cast<std::uint32_t>(id);
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

// What the first pass keeps of a Steam dynamic collection for the second.
struct DynamicState {
    // Position in the listing vector, which the second pass indexes; collections are only
    // appended, so it stays valid.
    std::size_t index = 0;  // in the listing
    std::int64_t id = 0;
    std::optional<TagFilter> filter;
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    // Present only when the rule and both id lists are all stored.
    std::optional<std::string> current_rule;
    std::optional<std::string> evaluated_rule;
    std::optional<std::string> evaluated_games;
    bool stale = false;
};

// Reads columns 6 to 11 of list_collections_query from the current row. An unparseable or
// unsupported rule leaves `filter` empty, and the added and removed counts are then not taken;
// count_app_ids counts repeats too.
CommandResult<DynamicState> read_dynamic_state(const Statement& row) {
    DynamicState state;
    auto filter_spec = TRY(or_storage(row.optional_text(6)));
    auto added_json = TRY(or_storage(row.optional_text(7)));
    auto removed_json = TRY(or_storage(row.optional_text(8)));
    if (filter_spec) {
        if (auto rule = app::parse_strict_json(*filter_spec)) state.filter = parse_filter_spec(*rule);
    }
    if (state.filter) {
        state.added = count_app_ids(added_json);
        state.removed = count_app_ids(removed_json);
    }
    if (filter_spec && added_json && removed_json)
        state.current_rule = rule_fingerprint(*filter_spec, *added_json, *removed_json);
    state.evaluated_rule = TRY(or_storage(row.optional_text(9)));
    state.evaluated_games = TRY(or_storage(row.optional_text(10)));
    // Any non-zero evaluated_stale marks the evaluation stale.
    state.stale = TRY(or_storage(row.integer(11))) != 0;
    return state;
}

// collection id -> its undecided games, ascending.
using UndecidedGroups = std::map<std::int64_t, std::vector<std::uint32_t>>;

// Only collections with an evaluation date are read. The ORDER BY makes each group's ids
// ascending, and read_app_id range-checks each id.
CommandResult<UndecidedGroups> read_undecided_groups(Connection& connection, std::int64_t account_id) {
    auto query = TRY(or_storage(connection.cached(
        "SELECT u.collection_id,u.app_id FROM collection_unknown u JOIN collection c ON c.id=u.collection_id "
        "WHERE c.account_id=?1 AND c.evaluated_at IS NOT NULL ORDER BY u.collection_id,u.app_id")));
    TRY(or_storage(query.bind(1, account_id)));
    UndecidedGroups groups;
    while (TRY(or_storage(query.step()))) {
        std::int64_t collection_id = TRY(or_storage(query.integer(0)));
        groups[collection_id].push_back(TRY(read_app_id(query, 1)));
    }
    return groups;
}

// The second pass over the Steam dynamic collections, in listing order.
CommandResult<Unit> state_dynamic_collections(Connection& connection, std::int64_t account_id,
                                              std::vector<Collection>& listing,
                                              std::vector<DynamicState>& dynamics) {
    // Read once for every dynamic collection. The tag catalog and the games fingerprint are filled
    // lazily below, at most once each.
    UndecidedGroups undecided = TRY(read_undecided_groups(connection, account_id));
    std::optional<TagCatalog> names;
    std::optional<std::string> games;
    for (DynamicState& state : dynamics) {
        Collection& collection = listing[state.index];
        if (state.filter) {
            if (!names) names = TRY(read_tag_names(connection, account_id));
            CollectionRule rule;
            rule.tags.reserve(state.filter->tag_ids.size());
            for (std::uint32_t id : state.filter->tag_ids) {
                auto found = names->find(id);
                // A tag the catalog does not name keeps its id with no name.
                rule.tags.push_back({id, found == names->end() ? std::nullopt
                                                               : std::optional<std::string>(found->second)});
            }
            rule.union_flag = state.filter->union_flag;
            rule.added = state.added;
            rule.removed = state.removed;
            collection.rule = std::move(rule);
        }
        // The moved-from group is erased, since each collection id is seen only once.
        if (auto group = undecided.find(state.id); group != undecided.end()) {
            collection.unknown_app_ids = std::move(group->second);
            undecided.erase(group);
        }
        // Only evaluated collections can be outdated. The evaluation is current only when the rule
        // fingerprint exists and matches the evaluated one, the stale flag is clear, and the
        // evaluated games fingerprint equals that of the current visible games; anything else
        // marks it outdated.
        if (collection.evaluated_at) {
            if (!games) games = games_fingerprint(TRY(visible_game_ids(connection, account_id)));
            bool current = state.current_rule && !state.stale && state.evaluated_rule &&
                           *state.evaluated_rule == *state.current_rule && state.evaluated_games &&
                           *state.evaluated_games == *games;
            collection.outdated = !current;
        }
        // Checked in this order, an unsupported rule stays unsupported even after evaluation, and
        // an evaluated collection with undecided games is partial.
        if (!state.filter)
            collection.evaluation = EvaluationStatus::Unsupported;
        else if (!collection.evaluated_at)
            collection.evaluation = EvaluationStatus::Pending;
        else if (!collection.unknown_app_ids.empty())
            collection.evaluation = EvaluationStatus::Partial;
        else
            collection.evaluation = EvaluationStatus::Complete;
    }
    return Unit{};
}

// Any origin other than Trelm is written as "steam".
std::string_view origin_name(Origin origin) { return origin == Origin::Trelm ? "trelm" : "steam"; }
std::string_view kind_name(Kind kind) { return kind == Kind::Classic ? "classic" : "dynamic"; }

std::string_view evaluation_name(EvaluationStatus status) {
    switch (status) {
    case EvaluationStatus::Complete: return "complete";
    case EvaluationStatus::Partial: return "partial";
    case EvaluationStatus::Pending: return "pending";
    case EvaluationStatus::Unsupported: return "unsupported";
    }
    trelm_panic("état d’évaluation inconnu");
}

// Writes the ids in the given order, as "[1,2,3]".
void append_ids(std::string& out, const std::vector<std::uint32_t>& ids) {
    out += '[';
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        app::append_json_number(out, ids[i]);
    }
    out += ']';
}

// Writes null for no rule; otherwise the tags, union flag and both counts, with each tag name
// written by append_json_optional_string.
void append_rule(std::string& out, const std::optional<CollectionRule>& rule) {
    if (!rule) {
        out += "null";
        return;
    }
    out += R"({"tags":[)";
    for (std::size_t i = 0; i < rule->tags.size(); ++i) {
        if (i > 0) out += ',';
        out += R"({"id":)";
        app::append_json_number(out, rule->tags[i].id);
        out += R"(,"name":)";
        app::append_json_optional_string(out, rule->tags[i].name);
        out += '}';
    }
    out += R"(],"union":)";
    out += rule->union_flag ? "true" : "false";
    out += R"(,"added":)";
    app::append_json_number(out, rule->added);
    out += R"(,"removed":)";
    app::append_json_number(out, rule->removed);
    out += '}';
}

}  // namespace

// The column order is relied on: list_collections reads columns 0 to 5 and 12, and
// read_dynamic_state reads 6 to 11. The LEFT JOIN yields one row per member, or one row with a
// null app_id for an empty collection. The ORDER BY keeps a collection's rows adjacent, with
// members ascending.
const store::Sql list_collections_query =
    "SELECT c.id,c.name,c.origin,c.kind,m.app_id,c.evaluated_at,c.filter_spec,c.steam_added_json,"
    "c.steam_removed_json,c.evaluated_rule,c.evaluated_games,c.evaluated_stale,c.steam_id FROM collection c "
    "LEFT JOIN collection_member m ON m.collection_id=c.id WHERE c.account_id=?1 "
    "ORDER BY c.name COLLATE NOCASE,c.id,m.app_id";

// The LEFT JOIN keeps games that have no installation row. The ascending order is what
// games_fingerprint expects.
CommandResult<std::vector<std::uint32_t>> visible_game_ids(Connection& connection, std::int64_t account_id) {
    auto query = TRY(or_storage(connection.cached(
        "SELECT g.app_id FROM game g LEFT JOIN installation i ON i.account_id=g.account_id AND "
        "i.app_id=g.app_id WHERE g.account_id=?1 AND " TRELM_VISIBLE_GAME_CONDITION " ORDER BY g.app_id")));
    TRY(or_storage(query.bind(1, account_id)));
    std::vector<std::uint32_t> ids;
    while (TRY(or_storage(query.step()))) ids.push_back(TRY(read_app_id(query, 0)));
    return ids;
}

CommandResult<std::vector<Collection>> list_collections(Connection& connection, std::int64_t account_id) {
    auto rows = TRY(or_storage(connection.cached(list_collections_query)));
    TRY(or_storage(rows.bind(1, account_id)));

    std::vector<Collection> listing;
    std::vector<DynamicState> dynamics;
    std::optional<std::int64_t> current_id;
    // Carried across the rows of one collection: it is set on its first row and used on each later
    // row.
    bool lists_members = true;  // false for a never-evaluated dynamic collection
    while (TRY(or_storage(rows.step()))) {
        // The rows of one collection are adjacent; equal ids are equal decimal texts.
        std::int64_t id = TRY(or_storage(rows.integer(0)));
        // current_id starts empty, so the first row always opens a collection.
        if (id != current_id) {
            current_id = id;
            std::string origin = TRY(or_storage(rows.text(2)));
            std::string kind = TRY(or_storage(rows.text(3)));
            bool steam_dynamic = origin == "steam" && kind == "dynamic";
            std::optional<DynamicState> dynamic;
            // Columns 6 to 11 are taken from this first row of the collection.
            if (steam_dynamic) dynamic = TRY(read_dynamic_state(rows));

            Collection collection;
            collection.id = decimal(id);
            collection.name = TRY(or_storage(rows.text(1)));
            // An unknown origin or kind fails the whole listing.
            if (origin != "trelm" && origin != "steam")
                return fail(store::storage_failure("origine de collection inconnue"));
            if (kind != "classic" && kind != "dynamic")
                return fail(store::storage_failure("type de collection inconnu"));
            collection.origin = origin == "trelm" ? Origin::Trelm : Origin::Steam;
            collection.kind = kind == "classic" ? Kind::Classic : Kind::Dynamic;
            collection.evaluated_at = TRY(or_storage(rows.optional_text(5)));
            if (collection.origin == Origin::Steam) {
                auto steam_id = TRY(or_storage(rows.optional_text(12)));
                // A missing steam_id compares unequal, so it is not hidden.
                collection.hidden = steam_id == "hidden";
            }
            // A Steam dynamic collection that was never evaluated lists no members.
            lists_members = !(steam_dynamic && !collection.evaluated_at);
            if (dynamic) {
                // The index equals the position the collection takes at the push_back below.
                dynamic->index = listing.size();
                dynamic->id = id;
                dynamics.push_back(std::move(*dynamic));
            }
            listing.push_back(std::move(collection));
        }
        // A null app_id is the LEFT JOIN row of a collection with no members.
        if (!rows.is_null(4) && lists_members) listing.back().app_ids.push_back(TRY(read_app_id(rows, 4)));
    }
    // With no Steam dynamic collection, the undecided games, tag names and visible games are never
    // read.
    if (dynamics.empty()) return listing;
    TRY(state_dynamic_collections(connection, account_id, listing, dynamics));
    return listing;
}

// Keys are written in a fixed order; the id is written as a JSON string.
void write_collections(std::string& out, const std::vector<Collection>& collections) {
    out += '[';
    for (std::size_t i = 0; i < collections.size(); ++i) {
        const Collection& c = collections[i];
        if (i > 0) out += ',';
        out += R"({"id":)";
        app::append_json_string(out, c.id);
        out += R"(,"name":)";
        app::append_json_string(out, c.name);
        out += R"(,"origin":")";
        out += origin_name(c.origin);
        out += R"(","kind":")";
        out += kind_name(c.kind);
        out += R"(","appIds":)";
        append_ids(out, c.app_ids);
        out += R"(,"unknownAppIds":)";
        append_ids(out, c.unknown_app_ids);
        out += R"(,"evaluation":")";
        out += evaluation_name(c.evaluation);
        out += R"(","evaluatedAt":)";
        app::append_json_optional_string(out, c.evaluated_at);
        out += R"(,"outdated":)";
        out += c.outdated ? "true" : "false";
        out += R"(,"rule":)";
        append_rule(out, c.rule);
        out += R"(,"hidden":)";
        out += c.hidden ? "true" : "false";
        out += '}';
    }
    out += ']';
}

}  // namespace trelm::collections
