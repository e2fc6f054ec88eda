// The evaluation of the Steam dynamic collections: a snapshot, the local tags, the tag refresh,
// the membership of every rule, and one write transaction guarded by the account, its generation
// and the Steam folder choice. Evaluations never overlap (`evaluation_lock`); the store is taken
// only for short visits, never while the Steam files are read or a request is in flight.
#include <algorithm>
#include <chrono>

#include "account/account.h"
#include "app/dispatcher.h"
#include "steam_tags/steam_tags.h"

namespace trelm::steam_tags {
namespace {

using app::CommandError;
using app::ErrorKind;
using collections::TagFilter;
using store::Connection;
using store::or_storage;

CommandError refusal(ErrorKind kind, std::string_view message) { return CommandError{kind, std::string(message)}; }
// Used wherever the active account or its generation no longer match what the evaluation read
// first.
CommandError account_changed() { return refusal(ErrorKind::AccountChanged, app::messages::account_changed); }

std::mutex& evaluation_lock() {
    // A function-local static, so there is one per process, built on first use. It is separate
    // from tag_request_lock, which guards each request.
    static std::mutex lock;
    return lock;
}

// ---------------------------------------------------------------------------------------------
// The tag refresh

// Never attempted first, then the oldest attempt text, then the app id.
std::vector<std::uint32_t> request_order(const GameTagRows& rows, app::Instant now, bool manual) {
    // Holds pointers into `rows`, which outlives this local vector. For example, id 30 never
    // attempted, id 10 attempted earlier and id 20 attempted later give [30, 10, 20]. Attempt
    // times are compared as text, which orders them correctly as long as they share one
    // fixed-width format.
    std::vector<std::pair<const std::optional<std::string>*, std::uint32_t>> due;
    for (const auto& [app_id, row] : rows)
        if (game_tags_due(row, now, manual)) due.emplace_back(&row.attempted_at, app_id);
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        const auto& x = *a.first;
        const auto& y = *b.first;
        if (x.has_value() != y.has_value()) return !x.has_value();
        if (x && *x != *y) return *x < *y;
        return a.second < b.second;
    });
    std::vector<std::uint32_t> order;
    // Only the first games_per_evaluation due games are kept for one evaluation.
    for (std::size_t n = 0; n < due.size() && n < games_per_evaluation; ++n) order.push_back(due[n].second);
    return order;
}

template <typename Work>
auto in_store(const store::SharedStore& store, Work&& work) -> decltype(work(std::declval<Connection&>())) {
    store::StoreLock taken = TRY(store::lock_store(store));
    return work(taken.connection());
}

// Stop ends the whole refresh loop after a rate limit. Next moves on to the next batch.
enum class BatchEnd { Next, Stop };

CommandResult<BatchEnd> refresh_batch(const TagRefreshInputs& in, std::span<const std::uint32_t> batch) {
    // The request lock is held for the whole batch: re-check, claim, request and store.
    std::lock_guard request_guard(tag_request_lock());
    auto held = steam::retry_after_active(in.store, *in.client.clock);
    if (!held.ok()) {
        // A rate-limit hold ends the refresh quietly. Any other active hold becomes a command
        // error.
        if (held.error() == steam::SteamFailure::RateLimited) return BatchEnd::Stop;
        return fail(steam::steam_failure_to_error(held.error()));
    }
    // Due games are re-read under the request lock, so games whose rows changed since the order
    // was built are not asked for again.
    auto still_due = TRY(in_store(in.store, [&](Connection& connection) -> CommandResult<std::vector<std::uint32_t>> {
        TRY(tag_claim_guard(connection, in.expected_steam_id, in.account_generation));
        return next_due_tag_game(TRY(read_game_tag_rows(connection, in.expected_steam_id, batch)), in.now, in.manual);
    }));
    if (still_due.empty()) return BatchEnd::Next;
    auto claim = in_store(in.store, [&](Connection& connection) -> CommandResult<GameTagClaim> {
        TRY(tag_claim_guard(connection, in.expected_steam_id, in.account_generation));
        return claim_game_tags(connection, in.expected_steam_id, still_due);
    });
    if (!claim.ok()) {
        // A claim refused as InvalidCollection only skips this batch.
        if (claim.error().kind == ErrorKind::InvalidCollection) return BatchEnd::Next;
        return fail(std::move(claim).error());
    }
    std::vector<std::uint32_t> claimed;
    // Only the games the claim actually returned are asked for, in the claim's map order.
    for (const auto& [app_id, seq] : claim->request_seqs) claimed.push_back(app_id);

    auto fetched = fetch_store_tags(in.client, in.store, claimed);
    // Nothing went out, so nothing is stored. A rate limit stops the loop; any other failure
    // aborts the refresh.
    if (!fetched.ok() && !fetched.error().sent) {
        if (fetched.error().failure == steam::SteamFailure::RateLimited) return BatchEnd::Stop;
        return fail(steam::steam_failure_to_error(fetched.error().failure));
    }
    // A sent failure is stored as its error kind text, so the claimed games still record an
    // attempt.
    GameTagOutcome outcome = fetched.ok() ? GameTagOutcome(std::move(fetched).value())
                                          : GameTagOutcome(std::string(stored_error_kind(fetched.error().failure)));
    auto stored = in_store(in.store, [&](Connection& connection) {
        return store_game_tags(connection, in.expected_steam_id, *claim, outcome, in.now_text);
    });
    // These two refusals from storing are swallowed: the batch counts as done and the loop goes
    // on.
    if (!stored.ok() && stored.error().kind != ErrorKind::InvalidCollection &&
        stored.error().kind != ErrorKind::SteamCollectionsUnavailable)
        return fail(std::move(stored).error());
    return BatchEnd::Next;
}

CommandResult<Unit> catalog_steps(const TagRefreshInputs& in) {
    // The first check runs without the request lock, so a catalog that is not due costs one short
    // store visit.
    auto first = TRY(in_store(in.store, [&](Connection& connection) -> CommandResult<TagCatalogRow> {
        TRY(store::active_steam_account(connection, in.expected_steam_id));
        // A generation change is AccountChanged, the one failure refresh_tag_catalog passes on.
        if (TRY(read_account_generation(connection)) != in.account_generation) return fail(account_changed());
        return read_tag_catalog_row(connection, in.expected_steam_id);
    }));
    if (!tag_catalog_due(first, in.now, in.manual)) return Unit{};

    std::lock_guard request_guard(tag_request_lock());
    // Checked again under the request lock, since the catalog may have been refreshed while
    // waiting for it.
    auto again = TRY(in_store(in.store, [&](Connection& connection) -> CommandResult<TagCatalogRow> {
        TRY(tag_claim_guard(connection, in.expected_steam_id, in.account_generation));
        return read_tag_catalog_row(connection, in.expected_steam_id);
    }));
    if (!tag_catalog_due(again, in.now, in.manual)) return Unit{};
    // An active Retry-After hold skips the refresh quietly and keeps the stored catalog.
    if (!steam::retry_after_active(in.store, *in.client.clock).ok()) return Unit{};
    auto claim = TRY(in_store(in.store, [&](Connection& connection) -> CommandResult<CatalogClaim> {
        TRY(tag_claim_guard(connection, in.expected_steam_id, in.account_generation));
        return claim_tag_catalog(connection, in.expected_steam_id);
    }));
    auto fetched = fetch_tag_catalog(in.client, in.store);
    if (fetched.ok() || fetched.error().sent) {
        CatalogOutcome outcome = fetched.ok() ? CatalogOutcome(std::move(fetched).value())
                                              : CatalogOutcome(std::string(stored_error_kind(fetched.error().failure)));
        TRY(store_tag_catalog(in.store, in.expected_steam_id, claim, outcome, in.now_text));
    } else if (fetched.error().failure != steam::SteamFailure::RateLimited) {
        return Unit{};
    }
    TRY(reread_tag_catalog(in.store, in.expected_steam_id, in.account_generation));
    return Unit{};
}

// ---------------------------------------------------------------------------------------------
// Membership

// The positions in `ascending` of the ids of `sorted`, ascending.
bool contains(std::span<const std::uint32_t> sorted, std::uint32_t id) {
    // `sorted` must be ascending, since this is a binary search.
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

std::vector<std::uint32_t> sorted_unique(std::span<const std::uint32_t> ids) {
    std::vector<std::uint32_t> out(ids.begin(), ids.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Every list must be ascending. They are merged one at a time, and an empty `lists` gives an empty
// result. For example, {1,4} and {2,4} give {1,2,4}.
std::vector<std::size_t> union_of(const std::vector<const std::vector<std::size_t>*>& lists) {
    std::vector<std::size_t> out;
    for (const auto* list : lists) {
        std::vector<std::size_t> merged;
        merged.reserve(out.size() + list->size());
        std::set_union(out.begin(), out.end(), list->begin(), list->end(), std::back_inserter(merged));
        out.swap(merged);
    }
    return out;
}

// `lists` must not be empty; evaluate only calls this when the filter has tags. Every list must be
// ascending. For example, {1,2,4}, {2,4,7} and {4} give {4}. The loop stops early once nothing is
// left.
std::vector<std::size_t> intersection_of(const std::vector<const std::vector<std::size_t>*>& lists) {
    std::vector<std::size_t> out = *lists.front();
    for (std::size_t n = 1; n < lists.size() && !out.empty(); ++n) {
        std::vector<std::size_t> kept;
        std::set_intersection(out.begin(), out.end(), lists[n]->begin(), lists[n]->end(), std::back_inserter(kept));
        out.swap(kept);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The evaluation

struct DynamicCollectionRow {
    std::int64_t id = 0;
    std::string filter_spec;
    std::vector<std::uint32_t> added;
    std::vector<std::uint32_t> removed;
    // Built from the raw stored texts before they are parsed, so a change in spacing alone changes
    // it.
    std::string rule_fingerprint;
};

// Read before any local file or network work, then compared again inside the write transaction.
// `visible` is binary-searched in evaluate, so it is expected ascending.
struct EvaluationSnapshot {
    std::int64_t account_id = 0;
    std::int64_t account_generation = 0;
    std::optional<std::string> steam_path;
    std::int64_t choice_generation = 0;
    std::vector<std::uint32_t> visible;
    std::string games_fingerprint;
    std::vector<DynamicCollectionRow> rows;
};

struct RuleToEvaluate {
    // Indexes snapshot.rows. Rows whose rule spec fails to parse get no entry and are left
    // unwritten.
    std::size_t position = 0;
    TagFilter filter;
};

CommandResult<std::int64_t> read_choice_generation(Connection& connection) {
    auto query = TRY(or_storage(connection.cached("SELECT choice_generation FROM steam_local_config WHERE id=1")));
    // A missing configuration row is a storage failure, not a folder change.
    if (!TRY(or_storage(query.step()))) return fail(store::storage_failure("réglage du dossier Steam manquant"));
    return TRY(or_storage(query.integer(0)));
}

CommandResult<EvaluationSnapshot> read_snapshot(Connection& connection, const std::string& steam_id) {
    EvaluationSnapshot snapshot;
    snapshot.account_id = TRY(store::active_steam_account(connection, steam_id));
    snapshot.account_generation = TRY(read_account_generation(connection));
    auto config = TRY(or_storage(connection.cached("SELECT path,choice_generation FROM steam_local_config WHERE id=1")));
    if (!TRY(or_storage(config.step()))) return fail(store::storage_failure("réglage du dossier Steam manquant"));
    snapshot.steam_path = TRY(or_storage(config.optional_text(0)));
    snapshot.choice_generation = TRY(or_storage(config.integer(1)));
    // Releases the cached statement before the next queries run.
    config.reset();
    snapshot.visible = TRY(collections::visible_game_ids(connection, snapshot.account_id));
    snapshot.games_fingerprint = collections::games_fingerprint(snapshot.visible);

    auto query = TRY(or_storage(connection.cached(
        "SELECT id,filter_spec,steam_added_json,steam_removed_json FROM collection WHERE account_id=?1 AND "
        "origin='steam' AND kind='dynamic' AND filter_spec IS NOT NULL AND steam_added_json IS NOT NULL AND "
        "steam_removed_json IS NOT NULL ORDER BY id")));
    TRY(or_storage(query.bind(1, snapshot.account_id)));
    while (TRY(or_storage(query.step()))) {
        DynamicCollectionRow row;
        row.id = TRY(or_storage(query.integer(0)));
        row.filter_spec = TRY(or_storage(query.text(1)));
        std::string added = TRY(or_storage(query.text(2)));
        std::string removed = TRY(or_storage(query.text(3)));
        row.rule_fingerprint = collections::rule_fingerprint(row.filter_spec, added, removed);
        auto added_ids = collections::parse_app_id_list(added);
        // An unreadable added or removed list fails the whole snapshot, not just that collection.
        if (!added_ids) return fail(json_storage_error("jeux ajoutés illisibles"));
        auto removed_ids = collections::parse_app_id_list(removed);
        if (!removed_ids) return fail(json_storage_error("jeux retirés illisibles"));
        row.added = std::move(*added_ids);
        row.removed = std::move(*removed_ids);
        snapshot.rows.push_back(std::move(row));
    }
    return snapshot;
}

bool cached_tags_old(const GameTagRow& row, app::Instant now) {
    // An error, a missing observation time or an unparsable one all count as old. Otherwise the
    // tags are old once their age reaches game_tags_fresh_seconds: an age exactly equal to it
    // already counts as old.
    if (row.error_kind || !row.observed_at) return true;
    auto observed = app::parse_rfc3339(*row.observed_at);
    if (!observed) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *observed).count() >= game_tags_fresh_seconds;
}

// Leaves exactly `wanted` (ascending) as the collection's rows of one table. Only the rows that
// differ are written: a result evaluated again unchanged costs a read, not thousands of writes.
CommandResult<Unit> replace_ids(Connection& connection, std::int64_t collection_id, store::Sql select,
                                store::Sql remove, store::Sql insert, const std::vector<std::uint32_t>& wanted) {
    // `select` must order by app_id and `wanted` must be ascending and unique, because
    // set_difference needs both sorted. For example, stored {1,2,3} and wanted {2,3,5} delete 1
    // and insert 5.
    std::vector<std::uint32_t> stored;
    {
        auto query = TRY(or_storage(connection.cached(select)));
        TRY(or_storage(query.bind(1, collection_id)));
        while (TRY(or_storage(query.step()))) {
            std::int64_t id = TRY(or_storage(query.integer(0)));
            // A stored id outside 1..4294967295 is a storage failure rather than being truncated.
            if (id < 1 || id > UINT32_MAX) return fail(store::storage_failure("numéro de jeu hors limites"));
            stored.push_back(static_cast<std::uint32_t>(id));
        }
    }
    auto apply = [&](store::Sql sql, const std::vector<std::uint32_t>& from,
                     const std::vector<std::uint32_t>& minus) -> CommandResult<Unit> {
        std::vector<std::uint32_t> ids;
        std::set_difference(from.begin(), from.end(), minus.begin(), minus.end(), std::back_inserter(ids));
        if (ids.empty()) return Unit{};
        auto statement = TRY(or_storage(connection.cached(sql)));
        TRY(or_storage(statement.bind(1, collection_id)));
        for (std::uint32_t app_id : ids) {
            TRY(or_storage(statement.bind(2, static_cast<std::int64_t>(app_id))));
            TRY(or_storage(statement.run()));
            // Reset after each run so the same cached statement can be bound to the next id.
            statement.reset();
        }
        return Unit{};
    };
    // Removals run before insertions.
    TRY(apply(remove, stored, wanted));
    return apply(insert, wanted, stored);
}

CommandResult<Unit> write_collection(Connection& connection, const EvaluationSnapshot& snapshot,
                                     const DynamicCollectionRow& row, const EvaluatedCollection& evaluated,
                                     bool local_unavailable, std::string_view now_text) {
    auto find = TRY(or_storage(connection.cached(
        "SELECT evaluated_at FROM collection WHERE id=?1 AND account_id=?2 AND origin='steam' AND kind='dynamic'")));
    TRY(or_storage(find.bind(1, row.id)));
    TRY(or_storage(find.bind(2, snapshot.account_id)));
    // A collection deleted or moved since the snapshot is skipped without error.
    if (!TRY(or_storage(find.step()))) return Unit{};
    bool evaluated_before = !find.is_null(0);
    find.reset();

    auto on_id = [&](store::Sql sql) -> CommandResult<Unit> {
        auto statement = TRY(or_storage(connection.cached(sql)));
        TRY(or_storage(statement.bind(1, row.id)));
        return or_storage(statement.run());
    };
    // When local tags could not be read and the collection was evaluated before, new undecided
    // games only mark it stale. Its stored members and unknowns are left unchanged.
    if (local_unavailable && evaluated_before) {
        auto undecided_query =
            TRY(or_storage(connection.cached("SELECT app_id FROM collection_unknown WHERE collection_id=?1")));
        auto stored = TRY(collections::read_undecided_set(undecided_query, row.id));
        if (collections::has_new_undecided(evaluated.undecided, stored))
            return on_id("UPDATE collection SET evaluated_stale=1 WHERE id=?1");
    }
    // Members first, then undecided games. The evaluation stamp is written last, with both
    // fingerprints, so later runs can compare against it.
    TRY(replace_ids(connection, row.id, "SELECT app_id FROM collection_member WHERE collection_id=?1 ORDER BY app_id",
                    "DELETE FROM collection_member WHERE collection_id=?1 AND app_id=?2",
                    "INSERT INTO collection_member(collection_id,app_id) VALUES(?1,?2)", evaluated.members));
    TRY(replace_ids(connection, row.id, "SELECT app_id FROM collection_unknown WHERE collection_id=?1 ORDER BY app_id",
                    "DELETE FROM collection_unknown WHERE collection_id=?1 AND app_id=?2",
                    "INSERT INTO collection_unknown(collection_id,app_id) VALUES(?1,?2)", evaluated.undecided));
    auto update = TRY(or_storage(connection.cached(
        "UPDATE collection SET evaluated_at=?2,evaluated_rule=?3,evaluated_games=?4,evaluated_stale=?5 WHERE id=?1")));
    TRY(or_storage(update.bind(1, row.id)));
    TRY(or_storage(update.bind(2, now_text)));
    TRY(or_storage(update.bind(3, std::string_view(row.rule_fingerprint))));
    TRY(or_storage(update.bind(4, std::string_view(snapshot.games_fingerprint))));
    TRY(or_storage(update.bind(5, static_cast<std::int64_t>(evaluated.stale ? 1 : 0))));
    return or_storage(update.run());
}

class Stopwatch {
public:
    // Writes the elapsed milliseconds into the slot on destruction, so early returns through TRY
    // are timed too. A null slot records nothing.
    explicit Stopwatch(double* slot) : slot_(slot), start_(std::chrono::steady_clock::now()) {}
    ~Stopwatch() {
        if (slot_)
            *slot_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    double* slot_;
    std::chrono::steady_clock::time_point start_;
};

double* slot(EvaluationTimings* timings, double EvaluationTimings::*field) {
    // Gives a pointer to the chosen member, or null when no timings were asked for.
    return timings ? &(timings->*field) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The command

void evaluate_steam_collections_command(app::Call& call, const app::States& states) {
    auto store = states.get<store::SharedStore>();
    auto service = states.get<TagService>();
    if (!store || !service) trelm_panic("état partagé absent");
    app::ArgReader args(call.command, call.args);
    DECODE(expected_steam_id, args.text("expectedSteamId"));
    DECODE(manual, args.flag("manual"));
    std::optional<CommandResult<EvaluationResult>> outcome;
    // Any exception from the task becomes a SteamCollectionsUnavailable refusal with the
    // evaluation-failed message, instead of leaving the exception to escape.
    try {
        outcome.emplace(evaluate_steam_collections_task(*store, *service, expected_steam_id, manual));
    } catch (...) {
        outcome.reset();
    }
    if (!outcome)
        return call.resolver.answer(
            fail(refusal(ErrorKind::SteamCollectionsUnavailable, messages::evaluation_failed)));
    if (!outcome->ok()) return call.resolver.answer(fail(std::move(*outcome).error()));
    call.resolver.resolve_text(write_evaluation_result(outcome->value()));
}

}  // namespace

CommandResult<GameTagRows> refresh_game_tags(const TagRefreshInputs& in, std::span<const std::uint32_t> app_ids) {
    // Duplicates and id 0 are refused: [3,3] dedups to one id and fails the size test.
    if (sorted_unique(app_ids).size() != app_ids.size() || contains(sorted_unique(app_ids), 0))
        return fail(refusal(ErrorKind::InvalidCollection, messages::invalid_game_list));
    auto rows = TRY(in_store(in.store, [&](Connection& connection) -> CommandResult<GameTagRows> {
        TRY(tag_claim_guard(connection, in.expected_steam_id, in.account_generation));
        return read_game_tag_rows(connection, in.expected_steam_id, app_ids);
    }));
    std::vector<std::uint32_t> order = request_order(rows, in.now, in.manual);
    for (std::size_t start = 0; start < order.size(); start += items_per_request) {
        // Each batch holds items_per_request games, except the last, which takes the remainder.
        // Each batch is sorted by app id before it is sent.
        std::size_t count = std::min(items_per_request, order.size() - start);
        std::vector<std::uint32_t> batch(order.begin() + start, order.begin() + start + count);
        std::sort(batch.begin(), batch.end());
        if (TRY(refresh_batch(in, batch)) == BatchEnd::Stop) break;
    }
    // Rows are re-read for every requested game, not just refreshed ones, so games skipped by a
    // stop still come back with their stored rows.
    return in_store(in.store, [&](Connection& connection) -> CommandResult<GameTagRows> {
        TRY(tag_claim_guard(connection, in.expected_steam_id, in.account_generation));
        return read_game_tag_rows(connection, in.expected_steam_id, app_ids);
    });
}

CommandResult<Unit> refresh_tag_catalog(const TagRefreshInputs& inputs) {
    auto done = catalog_steps(inputs);
    // Only AccountChanged reaches the caller. Every other catalog failure is dropped, and the
    // evaluation goes on with what is stored.
    if (!done.ok() && done.error().kind == ErrorKind::AccountChanged) return done;
    return Unit{};
}

MembershipIndex::MembershipIndex(std::span<const std::uint32_t> visible, std::vector<GameTagView> views,
                                 std::span<const TagFilter> rules)
    : visible_(visible), views_(std::move(views)) {
    // Every tag named by any rule gets a posting list, which starts empty.
    for (const TagFilter& rule : rules)
        for (std::uint32_t tag : rule.tag_ids) postings_.try_emplace(tag);
    // Looked up once per tag of every game: a flat table, since the rule tags are few.
    std::vector<std::uint32_t> keys;
    std::vector<std::vector<std::size_t>*> lists;
    for (auto& [tag, list] : postings_) {
        keys.push_back(tag);
        lists.push_back(&list);
    }
    std::size_t width = 16;
    while (width < keys.size() * 4) width *= 2;
    std::vector<std::uint32_t> table_keys(width, 0);
    std::vector<std::vector<std::size_t>*> table_lists(width, nullptr);
    // The product wraps modulo 2^32 in uint32 arithmetic. The mask then picks a slot, and
    // collisions probe linearly.
    auto bucket = [&](std::uint32_t key) { return (key * 2654435761u) & (width - 1); };
    for (std::size_t n = 0; n < keys.size(); ++n) {
        std::size_t at = bucket(keys[n]);
        while (table_keys[at] != 0) at = (at + 1) & (width - 1);
        table_keys[at] = keys[n];
        table_lists[at] = lists[n];
    }
    // Positions are visited in ascending order, so every posting list comes out ascending, as
    // union_of and intersection_of need.
    for (std::size_t position = 0; position < views_.size(); ++position) {
        const GameTagView& view = views_[position];
        // Every game without local tags is recorded as described, whether its tags are cached or
        // absent.
        if (view.source != TagSource::Local) described_.push_back(position);
        if (keys.empty()) continue;
        for (std::uint32_t tag : view.tags) {
            for (std::size_t at = bucket(tag); table_keys[at] != 0; at = (at + 1) & (width - 1)) {
                if (table_keys[at] == tag) {
                    table_lists[at]->push_back(position);
                    break;
                }
            }
        }
    }
}

EvaluatedCollection MembershipIndex::evaluate(std::int64_t collection_id, const TagFilter& filter,
                                              std::span<const std::uint32_t> added,
                                              std::span<const std::uint32_t> removed) const {
    EvaluatedCollection out;
    out.collection_id = collection_id;
    std::vector<std::uint32_t> taken_out = sorted_unique(removed);
    std::vector<std::uint32_t> put_in = sorted_unique(added);

    std::vector<std::size_t> matched;
    // A rule with no tags matches nothing and keeps only its added games.
    if (!filter.tag_ids.empty()) {
        std::vector<const std::vector<std::size_t>*> lists;
        // at() requires every filter tag to be in postings_, so the index must be built from the
        // same rules it evaluates.
        for (std::uint32_t tag : filter.tag_ids) lists.push_back(&postings_.at(tag));
        matched = filter.union_flag ? union_of(lists) : intersection_of(lists);
    }
    auto old_cached = [&](std::size_t position) {
        return views_[position].source == TagSource::Cached && views_[position].old;
    };
    for (std::size_t position : matched) {
        std::uint32_t app_id = visible_[position];
        // Removal wins over a match.
        if (contains(taken_out, app_id)) continue;
        out.members.push_back(app_id);
        if (old_cached(position)) out.stale = true;
    }
    std::vector<std::uint32_t> kept_added;
    // Removal also wins over adding. An added game that is not visible is still kept as a member,
    // and an added visible game with old cached tags marks the result stale.
    for (std::uint32_t app_id : put_in) {
        if (contains(taken_out, app_id)) continue;
        kept_added.push_back(app_id);
        auto found = std::lower_bound(visible_.begin(), visible_.end(), app_id);
        if (found != visible_.end() && *found == app_id &&
            old_cached(static_cast<std::size_t>(found - visible_.begin())))
            out.stale = true;
    }
    std::vector<std::uint32_t> members;
    members.reserve(out.members.size() + kept_added.size());
    // Both inputs are ascending, so the union stays ascending and drops games that were both
    // matched and added.
    std::set_union(out.members.begin(), out.members.end(), kept_added.begin(), kept_added.end(),
                   std::back_inserter(members));
    out.members.swap(members);

    if (filter.tag_ids.empty()) return out;
    auto next_match = matched.begin();
    // Described positions and `matched` are both ascending, so one forward walk finds the
    // unmatched ones. Such a game, with cached tags lacking the rule tag or with no tags, is
    // undecided unless it was explicitly removed or added.
    for (std::size_t position : described_) {
        while (next_match != matched.end() && *next_match < position) ++next_match;
        if (next_match != matched.end() && *next_match == position) continue;
        std::uint32_t app_id = visible_[position];
        if (contains(taken_out, app_id) || contains(put_in, app_id)) continue;
        out.undecided.push_back(app_id);
    }
    return out;
}

std::string write_evaluation_result(const EvaluationResult& result) {
    std::string out = "{\"collections\":";
    collections::write_collections(out, result.collections);
    out += ",\"localUnavailable\":";
    out += result.local_unavailable ? "true" : "false";
    out += ",\"networkFailed\":";
    out += result.network_failed ? "true" : "false";
    return out + "}";
}

CommandResult<EvaluationResult> evaluate_dynamic_collections(const store::SharedStore& store,
                                                             const TagService& service,
                                                             const std::string& expected_steam_id, app::Instant now,
                                                             bool manual, const TagClient& client,
                                                             EvaluationTimings* timings) {
    std::lock_guard evaluation_guard(evaluation_lock());
    // Formatted once. The same text is stored as the attempt time, which lets network_failed below
    // pick out this run's attempts.
    std::string now_text = app::format_rfc3339_seconds(now);

    EvaluationSnapshot snapshot;
    {
        Stopwatch watch(slot(timings, &EvaluationTimings::snapshot_ms));
        snapshot = TRY(in_store(store, [&](Connection& connection) { return read_snapshot(connection, expected_steam_id); }));
    }

    std::vector<RuleToEvaluate> rules;
    for (std::size_t position = 0; position < snapshot.rows.size(); ++position) {
        // A rule that fails to parse is skipped silently, and its collection keeps its stored
        // state.
        auto value = app::parse_strict_json(snapshot.rows[position].filter_spec);
        if (!value) continue;
        if (auto filter = collections::parse_filter_spec(*value)) rules.push_back({position, std::move(*filter)});
    }

    EvaluationResult result;
    // With no usable rule, nothing is evaluated and the collections are only listed.
    if (rules.empty()) {
        result.collections = TRY(in_store(store, [&](Connection& connection) {
            return collections::apply_collection_op(connection, expected_steam_id, collections::ListOp{});
        }));
        return result;
    }

    // Without any tag rule, the local files, the network and the catalog are all left alone.
    bool any_tags = std::any_of(rules.begin(), rules.end(), [](const RuleToEvaluate& rule) {
        return !rule.filter.tag_ids.empty();
    });
    collections::LocalStoreTags local;
    GameTagRows rows;
    if (any_tags) {
        {
            Stopwatch watch(slot(timings, &EvaluationTimings::local_ms));
            // A failure here only sets local_unavailable. The evaluation goes on with cached rows
            // for every visible game.
            auto loaded = collections::load_local_store_tags(snapshot.steam_path, snapshot.visible, service.appinfo);
            if (loaded)
                local = std::move(*loaded);
            else
                result.local_unavailable = true;
        }
        // Games with local tags are never requested.
        std::vector<std::uint32_t> not_local;
        for (std::uint32_t app_id : snapshot.visible)
            if (!local.contains(app_id)) not_local.push_back(app_id);
        TagRefreshInputs inputs{store, expected_steam_id, snapshot.account_generation, now, now_text, manual, client};
        if (!not_local.empty()) rows = TRY(refresh_game_tags(inputs, not_local));
        TRY(refresh_tag_catalog(inputs));
        // True only for attempts made in this run that failed with an error other than
        // individual_error_kind.
        result.network_failed = std::any_of(rows.begin(), rows.end(), [&](const auto& entry) {
            const GameTagRow& row = entry.second;
            return row.attempted_at == now_text && row.error_kind && *row.error_kind != individual_error_kind;
        });
    }

    std::vector<EvaluatedCollection> evaluated;
    {
        Stopwatch watch(slot(timings, &EvaluationTimings::membership_ms));
        std::vector<GameTagView> views(snapshot.visible.size());
        if (any_tags) {
            // A game with neither local tags nor a cached tag list keeps the default view.
            for (std::size_t position = 0; position < snapshot.visible.size(); ++position) {
                std::uint32_t app_id = snapshot.visible[position];
                if (auto found = local.find(app_id); found != local.end()) {
                    views[position] = {TagSource::Local, found->second, false};
                } else if (auto row = rows.find(app_id); row != rows.end() && row->second.tags) {
                    views[position] = {TagSource::Cached, *row->second.tags, cached_tags_old(row->second, now)};
                }
            }
        }
        std::vector<TagFilter> filters;
        for (const RuleToEvaluate& rule : rules) filters.push_back(rule.filter);
        MembershipIndex index(snapshot.visible, std::move(views), filters);
        for (const RuleToEvaluate& rule : rules) {
            const DynamicCollectionRow& row = snapshot.rows[rule.position];
            evaluated.push_back(index.evaluate(row.id, rule.filter, row.added, row.removed));
        }
    }
    // Called after all reading and network work and before the store lock is taken.
    if (service.before_write) service.before_write();

    store::StoreLock taken = TRY(store::lock_store(store));
    Connection& connection = taken.connection();
    auto write_start = std::chrono::steady_clock::now();
    // Any return before commit leaves the writes uncommitted.
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    // The account, its generation and the folder choice are all compared with the snapshot inside
    // the transaction, so nothing is written if any of them changed while the store was released.
    if (TRY(store::active_steam_account(connection, expected_steam_id)) != snapshot.account_id ||
        TRY(read_account_generation(connection)) != snapshot.account_generation)
        return fail(account_changed());
    if (TRY(read_choice_generation(connection)) != snapshot.choice_generation)
        return fail(refusal(ErrorKind::SteamCollectionsUnavailable, messages::folder_changed));
    // rules[n] and evaluated[n] line up, since evaluated was filled in rule order.
    for (std::size_t n = 0; n < evaluated.size(); ++n)
        TRY(write_collection(connection, snapshot, snapshot.rows[rules[n].position], evaluated[n],
                             result.local_unavailable, now_text));
    auto listing_start = std::chrono::steady_clock::now();
    // Listed inside the transaction, so the listing includes the writes just made.
    result.collections = TRY(collections::list_collections(connection, snapshot.account_id));
    auto listing_end = std::chrono::steady_clock::now();
    TRY(or_storage(transaction.commit()));
    if (timings) {
        auto end = std::chrono::steady_clock::now();
        timings->listing_ms = std::chrono::duration<double, std::milli>(listing_end - listing_start).count();
        // The write time is measured up to after the commit and excludes the listing.
        timings->write_ms = std::chrono::duration<double, std::milli>(end - write_start).count() - timings->listing_ms;
    }
    return result;
}

CommandResult<EvaluationResult> evaluate_steam_collections_task(const store::SharedStore& store,
                                                                const TagService& service,
                                                                std::string_view expected_steam_id, bool manual,
                                                                EvaluationTimings* timings) {
    auto normalised = account::validate_steam_id(expected_steam_id);
    // An id that does not validate is reported as an account change.
    if (!normalised.ok()) return fail(account_changed());
    // Floored to whole seconds, so it matches its seconds-precision text form exactly.
    app::Instant now = std::chrono::floor<std::chrono::seconds>(service.clock->now());
    TagClient client = TagClient::for_base(service.web_api_base, service.clock);
    return evaluate_dynamic_collections(store, service, *normalised, now, manual, client, timings);
}

std::shared_ptr<TagService> make_tag_service(const std::map<std::string, std::string>& endpoints) {
    auto service = std::make_shared<TagService>();
    // The Web API base comes from the configured endpoints, falling back to the shipped default.
    service->web_api_base = platform::service_base(endpoints, "steamWebApi", steam::shipped_steam_web_api);
    return service;
}

void register_evaluation_commands(app::CommandTable& table) {
    // Registered as a task command.
    table.add("evaluate_steam_collections", app::CommandMode::Task, evaluate_steam_collections_command);
}

}  // namespace trelm::steam_tags
