// The own collections and the five commands that answer the listing. Each command refuses the
// demo source before anything else, then takes the store once for everything from before its
// transaction to after the listing; the JSON is written after the store is released.
#include <charconv>

#include "app/text.h"
#include "collections/collections.h"
#include "collections/steam_collections.h"
#include "steam_tags/steam_tags.h"

namespace trelm::collections {
namespace {

using app::CommandError;
using app::ErrorKind;
using store::Connection;
using store::or_storage;

// The limit is checked against app::count_scalar_values of the trimmed text, not its byte size, so
// a name of 120 accented letters passes even though it takes more than 120 bytes.
constexpr std::size_t max_name_length = 120;

CommandError invalid_name() { return {ErrorKind::InvalidCollection, std::string(messages::invalid_name)}; }

// A collection id that does not parse and one that names no editable collection of the account
// both give this same error, so the caller cannot tell which case occurred.
CommandError unavailable() {
    return {ErrorKind::CollectionUnavailable, std::string(messages::collection_unavailable)};
}

// Binds first as ?1 and, only when given, second as ?2, then runs the cached statement. It serves
// the one- and two-parameter integer statements of the write operations below.
CommandResult<Unit> run_with(Connection& connection, store::Sql sql, std::int64_t first,
                             std::optional<std::int64_t> second = std::nullopt) {
    auto statement = TRY(or_storage(connection.cached(sql)));
    TRY(or_storage(statement.bind(1, first)));
    if (second) TRY(or_storage(statement.bind(2, *second)));
    TRY(or_storage(statement.run()));
    return Unit{};
}

// The name is validated and trimmed before the insert. Origin 'trelm' and kind 'classic' are
// fixed, which is exactly what require_editable_collection accepts, so a created collection can
// later be renamed, deleted and edited.
CommandResult<Unit> create(Connection& connection, std::int64_t account_id, const CreateOp& op) {
    std::string name = TRY(validate_collection_name(op.name));
    auto insert = TRY(or_storage(connection.cached(
        "INSERT INTO collection(account_id,name,origin,kind) VALUES(?1,?2,'trelm','classic')")));
    TRY(or_storage(insert.bind(1, account_id)));
    TRY(or_storage(insert.bind(2, std::string_view(name))));
    TRY(or_storage(insert.run()));
    return Unit{};
}

CommandResult<Unit> rename(Connection& connection, std::int64_t account_id, const RenameOp& op) {
    // Ownership is checked before the name, so an unknown id reports the collection as unavailable
    // even when the new name is also invalid.
    std::int64_t id = TRY(require_editable_collection(connection, account_id, op.collection_id));
    std::string name = TRY(validate_collection_name(op.name));
    auto update = TRY(or_storage(connection.cached("UPDATE collection SET name=?1 WHERE id=?2")));
    TRY(or_storage(update.bind(1, std::string_view(name))));
    TRY(or_storage(update.bind(2, id)));
    TRY(or_storage(update.run()));
    return Unit{};
}

CommandResult<Unit> remove(Connection& connection, std::int64_t account_id, const DeleteOp& op) {
    std::int64_t id = TRY(require_editable_collection(connection, account_id, op.collection_id));
    return run_with(connection, "DELETE FROM collection WHERE id=?1", id);
}

// Every operation that changes a collection first goes through require_editable_collection, so
// collections mirrored from Steam (origin 'steam') are refused as unavailable.
CommandResult<Unit> set_membership(Connection& connection, std::int64_t account_id, const SetMembershipOp& op) {
    std::int64_t id = TRY(require_editable_collection(connection, account_id, op.collection_id));
    // All ids are checked before the first write, so a selection that contains a zero runs no
    // statement at all rather than stopping partway through.
    for (std::uint32_t app_id : op.app_ids)
        if (app_id == 0) return fail(CommandError{ErrorKind::InvalidCollection, std::string(messages::invalid_selection)});
    // Adding a member that is already present does nothing because of ON CONFLICT DO NOTHING, and
    // removing a non-member deletes no row. With app_ids {10, 10, 20} and member true, 10 is
    // inserted once and 20 once.
    for (std::uint32_t app_id : op.app_ids) {
        if (op.member)
            TRY(run_with(connection,
                         "INSERT INTO collection_member(collection_id,app_id) VALUES(?1,?2) ON CONFLICT DO NOTHING", id,
                         app_id));
        else
            TRY(run_with(connection, "DELETE FROM collection_member WHERE collection_id=?1 AND app_id=?2", id, app_id));
    }
    return Unit{};
}

CommandResult<std::vector<Collection>> list_in_transaction(Connection& connection,
                                                           const std::optional<std::string>& expected_steam_id) {
    // The account is resolved inside the immediate transaction, so the listing belongs to the
    // account that was active when the transaction began.
    store::Transaction transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    std::int64_t account_id = TRY(store::active_steam_account(connection, expected_steam_id));
    auto listing = TRY(list_collections(connection, account_id));
    TRY(or_storage(transaction.commit()));
    return listing;
}

}  // namespace

CommandResult<std::string> validate_collection_name(std::string_view name) {
    // After trimming, "   " counts 0 and is refused. A control character anywhere in the trimmed
    // text is also refused. The trimmed copy is what gets stored, so stored names never keep
    // surrounding white space.
    std::string_view trimmed = app::trim_white_space(name);
    std::size_t length = app::count_scalar_values(trimmed);
    if (length < 1 || length > max_name_length || app::has_control_character(trimmed)) return fail(invalid_name());
    return std::string(trimmed);
}

// Accepts one optional sign followed by ASCII digits only. "", "+", "-", " 12" and "12a" all give
// nullopt, while "+12" gives 12 and "-12" gives -12.
std::optional<std::int64_t> parse_collection_id(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a minus sign itself (so the most negative value parses) but no plus sign.
    std::string_view number = text.starts_with('+') ? digits : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A value outside int64 is reported by from_chars and gives nullopt. For example,
    // "9223372036854775808" fails, while "-9223372036854775808" parses.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

CommandResult<std::int64_t> require_editable_collection(Connection& connection, std::int64_t account_id,
                                                        std::string_view collection_id) {
    auto id = parse_collection_id(collection_id);
    if (!id) return fail(unavailable());
    // The row must belong to the account and be an own classic collection. Only the first step is
    // used, because id is the key being matched.
    auto query = TRY(or_storage(connection.cached(
        "SELECT id FROM collection WHERE id=?1 AND account_id=?2 AND origin='trelm' AND kind='classic'")));
    TRY(or_storage(query.bind(1, *id)));
    TRY(or_storage(query.bind(2, account_id)));
    bool found = TRY(or_storage(query.step()));
    if (!found) return fail(unavailable());
    return *id;
}

CommandResult<std::vector<Collection>> apply_collection_op(Connection& connection,
                                                           const std::optional<std::string>& expected_steam_id,
                                                           const CollectionOp& op) {
    // Listing takes its own read path. Every change goes through guarded_write_returning, whose
    // callback applies the change and then lists, so the returned listing already shows the
    // change.
    if (std::holds_alternative<ListOp>(op)) return list_in_transaction(connection, expected_steam_id);
    return store::guarded_write_returning(
        connection, expected_steam_id,
        [&](Connection& c, std::int64_t account_id) -> CommandResult<std::vector<Collection>> {
            TRY(std::visit(
                [&](const auto& change) -> CommandResult<Unit> {
                    using Op = std::decay_t<decltype(change)>;
                    if constexpr (std::is_same_v<Op, CreateOp>) return create(c, account_id, change);
                    if constexpr (std::is_same_v<Op, RenameOp>) return rename(c, account_id, change);
                    if constexpr (std::is_same_v<Op, DeleteOp>) return remove(c, account_id, change);
                    if constexpr (std::is_same_v<Op, SetMembershipOp>) return set_membership(c, account_id, change);
                    // Reached only by a CollectionOp alternative that none of the four branches
                    // above handles.
                    trelm_panic("opération de collection inattendue");
                },
                op));
            return list_collections(c, account_id);
        });
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

namespace {

CommandResult<std::string> answer_op(const app::States& states, app::AccountSource source,
                                     const std::optional<std::string>& expected_steam_id, const CollectionOp& op) {
    TRY(app::refuse_demo(source));
    // A missing SharedStore state is reported as a storage failure instead of a panic, so the
    // command still answers.
    auto shared = states.get<store::SharedStore>();
    if (!shared) return fail(store::storage_failure("dossier de données introuvable"));
    store::StoreLock taken = TRY(store::lock_store(*shared));
    auto listing = TRY(apply_collection_op(taken.connection(), expected_steam_id, op));
    taken.release();
    std::string out;
    write_collections(out, listing);
    return out;
}

// Errors go back through answer; a successful JSON text goes through resolve_text.
void resolve(app::Call& call, CommandResult<std::string> text) {
    if (!text.ok()) return call.resolver.answer(fail(std::move(text).error()));
    call.resolver.resolve_text(std::move(text).value());
}

void get_collections_command(app::Call& call, const app::States& states) {
    // Each command decodes source and the optional expectedSteamId first, then its own arguments,
    // all before any store work.
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    resolve(call, answer_op(states, source, expected_steam_id, ListOp{}));
}

void create_collection_command(app::Call& call, const app::States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    DECODE(name, args.text("name"));
    resolve(call, answer_op(states, source, expected_steam_id, CreateOp{std::move(name)}));
}

void rename_collection_command(app::Call& call, const app::States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    DECODE(collection_id, args.text("collectionId"));
    DECODE(name, args.text("name"));
    resolve(call, answer_op(states, source, expected_steam_id, RenameOp{std::move(collection_id), std::move(name)}));
}

void delete_collection_command(app::Call& call, const app::States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    DECODE(collection_id, args.text("collectionId"));
    resolve(call, answer_op(states, source, expected_steam_id, DeleteOp{std::move(collection_id)}));
}

void set_collection_membership_command(app::Call& call, const app::States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(source, args.source());
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    DECODE(collection_id, args.text("collectionId"));
    DECODE(app_ids, args.app_ids("appIds"));
    DECODE(member, args.flag("member"));
    resolve(call, answer_op(states, source, expected_steam_id,
                            SetMembershipOp{std::move(collection_id), std::move(app_ids), member}));
}

}  // namespace

// All five own commands, the Steam mirror commands and the tag evaluation commands are registered
// in Task mode.
void register_collection_commands(app::CommandTable& table) {
    table.add("get_collections", app::CommandMode::Task, get_collections_command);
    table.add("create_collection", app::CommandMode::Task, create_collection_command);
    table.add("rename_collection", app::CommandMode::Task, rename_collection_command);
    table.add("delete_collection", app::CommandMode::Task, delete_collection_command);
    table.add("set_collection_membership", app::CommandMode::Task, set_collection_membership_command);
    register_steam_collection_commands(table);
    steam_tags::register_evaluation_commands(table);
}

}  // namespace trelm::collections
