// The cache writes of a refresh: refused when the account, the key or the claim moved; merged
// into the row; kept under one size budget for all accounts, clearing other games' lists of the
// same account only for a complete ("ok") result and only when that frees enough. A result
// that cannot be stored is recorded as an attempt and shown from memory.
#include <limits>

#include "achievements/achievements.h"

namespace trelm::achievements {
namespace {

using store::or_storage;

// Builds the error returned whenever the account, the key generation, the claim's stamp or the
// cached row no longer matches what the refresh started from.
app::CommandError account_changed() {
    return {app::ErrorKind::AccountChanged, std::string(app::messages::account_changed)};
}

// An absent column counts as zero bytes, so a NULL list adds nothing to a row's size.
std::int64_t length_of(const std::optional<std::string>& text) {
    return text ? static_cast<std::int64_t>(text->size()) : 0;
}

// Adds the byte sizes of the five text columns, the same unit as SQL length(CAST(... AS BLOB)), so
// the in-memory sizes can be compared with the table total; legacy_json is counted though a merge
// never changes it.
std::int64_t row_size(const AchievementCacheRow& row) {
    return length_of(row.schema_json) + length_of(row.progress_json) + length_of(row.partial_schema_json) +
           length_of(row.partial_progress_json) + length_of(row.legacy_json);
}

// On overflow the result clamps instead of wrapping: subtracting a positive b past the bottom
// gives the minimum, subtracting a negative b past the top gives the maximum; for example min - 1
// stays min.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

// Same clamping for addition: max + 1 stays max, and min + (-1) stays min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Byte counts of one other game's row: duplicate_partial is what dropping the partial copies that
// equal their complete list would free, main is schema plus progress, and partial is both partial
// lists.
struct Candidate {
    std::uint32_t app_id = 0;
    std::int64_t duplicate_partial = 0;
    std::int64_t main = 0;
    std::int64_t partial = 0;
};

// Lists the account's other games, excluding the one being written, oldest access first with
// app_id breaking ties, so eviction takes the least recently shown lists first; a NULL comparison
// in the CASE yields 0 duplicate bytes.
CommandResult<std::vector<Candidate>> read_eviction_candidates(store::Connection& connection,
                                                               std::int64_t account_id, std::uint32_t app_id) {
    auto query = TRY(or_storage(connection.cached(
        "SELECT app_id, CASE WHEN schema_json=partial_schema_json THEN "
        "COALESCE(length(CAST(partial_schema_json AS BLOB)),0) ELSE 0 END + CASE WHEN "
        "progress_json=partial_progress_json THEN COALESCE(length(CAST(partial_progress_json AS BLOB)),0) ELSE 0 "
        "END, COALESCE(length(CAST(schema_json AS BLOB)),0) + COALESCE(length(CAST(progress_json AS BLOB)),0), "
        "COALESCE(length(CAST(partial_schema_json AS BLOB)),0) + COALESCE(length(CAST(partial_progress_json AS "
        "BLOB)),0) FROM achievement_cache WHERE account_id=?1 AND app_id<>?2 ORDER BY accessed_at ASC,app_id ASC")));
    TRY(or_storage(query.bind(1, account_id)));
    TRY(or_storage(query.bind(2, static_cast<std::int64_t>(app_id))));
    std::vector<Candidate> out;
    while (TRY(or_storage(query.step()))) {
        Candidate candidate;
        candidate.app_id = static_cast<std::uint32_t>(TRY(or_storage(query.integer(0))));
        candidate.duplicate_partial = TRY(or_storage(query.integer(1)));
        candidate.main = TRY(or_storage(query.integer(2)));
        candidate.partial = TRY(or_storage(query.integer(3)));
        out.push_back(candidate);
    }
    return out;
}

// Clears what the plan says and answers true, or answers false and clears nothing.
CommandResult<bool> evict(store::Connection& connection, std::int64_t account_id, std::uint32_t app_id,
                          std::int64_t excess) {
    // Both passes only plan; nothing is written until the plan covers the whole excess, which is
    // what lets a false answer leave every row untouched.
    auto candidates = TRY(read_eviction_candidates(connection, account_id, app_id));
    std::vector<const Candidate*> first_pass;
    std::vector<const Candidate*> second_pass;
    // First pass: drop only partial copies that duplicate a complete list. Example: excess 100
    // with A duplicating 60 and B duplicating 50 plans both and leaves excess at -10, so the
    // second pass does nothing.
    for (const Candidate& candidate : candidates) {
        if (excess <= 0) break;
        if (candidate.duplicate_partial <= 0) continue;
        first_pass.push_back(&candidate);
        excess = saturating_sub(excess, candidate.duplicate_partial);
    }
    // Second pass, reached only while excess remains: clear whole lists of the same games, again
    // oldest first.
    for (const Candidate& candidate : candidates) {
        if (excess <= 0) break;
        if (candidate.main <= 0) continue;
        // Bytes already counted in the first pass must not be counted twice. Example: main 200,
        // partial 80, duplicate 80 frees 200 more, not 280.
        bool planned = std::find(first_pass.begin(), first_pass.end(), &candidate) != first_pass.end();
        std::int64_t freed = saturating_add(candidate.main, candidate.partial);
        if (planned) freed = saturating_sub(freed, candidate.duplicate_partial);
        second_pass.push_back(&candidate);
        excess = saturating_sub(excess, freed);
    }
    // The plan falls short, so return before any UPDATE runs.
    if (excess > 0) return false;
    // Nulls a partial column only where it still equals its complete one and increments the row's
    // request_seq.
    for (const Candidate* candidate : first_pass) {
        auto drop = TRY(or_storage(connection.cached(
            "UPDATE achievement_cache SET partial_schema_json=CASE WHEN schema_json=partial_schema_json THEN NULL ELSE "
            "partial_schema_json END, partial_progress_json=CASE WHEN progress_json=partial_progress_json THEN NULL "
            "ELSE partial_progress_json END, request_seq=request_seq+1 WHERE account_id=?1 AND app_id=?2")));
        TRY(or_storage(drop.bind(1, account_id)));
        TRY(or_storage(drop.bind(2, static_cast<std::int64_t>(candidate->app_id))));
        TRY(or_storage(drop.run()));
    }
    // Clears the lists, their timestamps and every outcome, but leaves legacy_json and
    // accessed_at; a game in both plans receives both updates in turn.
    for (const Candidate* candidate : second_pass) {
        auto clear = TRY(or_storage(connection.cached(
            "UPDATE achievement_cache SET schema_json=NULL,schema_at=NULL,progress_json=NULL,progress_at=NULL,"
            "partial_schema_json=NULL,partial_progress_json=NULL,attempted_at=NULL,outcome=NULL,schema_outcome=NULL,"
            "progress_outcome=NULL,schema_attempted_at=NULL,progress_attempted_at=NULL,request_seq=request_seq+1 "
            "WHERE account_id=?1 AND app_id=?2")));
        TRY(or_storage(clear.bind(1, account_id)));
        TRY(or_storage(clear.bind(2, static_cast<std::int64_t>(candidate->app_id))));
        TRY(or_storage(clear.run()));
    }
    return true;
}

// For the attempt-only write, a list whose text came but could not be stored, or one already
// marked "uncached" after the merge, is recorded as "uncached"; otherwise the requested outcome
// passes through, and a nullopt lets the SQL COALESCE keep the stored value.
std::optional<std::string> uncached_or(const std::optional<ListText>& text, const std::optional<std::string>& merged,
                                       const std::optional<std::string>& asked) {
    if (text || (merged && *merged == "uncached")) return std::string("uncached");
    return asked;
}

}  // namespace

// Reads the single state row with id 1; a missing row is reported as a storage failure, not as
// zero.
CommandResult<std::int64_t> read_account_generation(store::Connection& connection) {
    auto query = TRY(or_storage(connection.cached("SELECT account_generation FROM steam_request_state WHERE id=1")));
    if (!TRY(or_storage(query.step()))) return fail(store::storage_failure("état des requêtes Steam absent"));
    return TRY(or_storage(query.integer(0)));
}

// A stored "uncached" outcome is kept when the update brings no text for that list, so a list
// whose text was never stored stays marked. Complete text replaces the list and drops its partial
// copy; incomplete text fills only the partial column and keeps the last complete list. The
// overall outcome and attempted_at are always overwritten.
void merge_achievement_update(AchievementCacheRow& row, const AchievementUpdate& update) {
    if (update.schema_outcome) {
        bool keep = row.schema_outcome && *row.schema_outcome == "uncached" && !update.schema;
        if (!keep) row.schema_outcome = update.schema_outcome;
        row.schema_attempted_at = update.attempted_at;
    }
    if (update.progress_outcome) {
        bool keep = row.progress_outcome && *row.progress_outcome == "uncached" && !update.progress;
        if (!keep) row.progress_outcome = update.progress_outcome;
        row.progress_attempted_at = update.attempted_at;
    }
    if (update.schema) {
        if (update.schema->complete) {
            row.schema_json = update.schema->text;
            row.schema_at = update.attempted_at;
            row.partial_schema_json.reset();
        } else {
            row.partial_schema_json = update.schema->text;
        }
    }
    if (update.progress) {
        if (update.progress->complete) {
            row.progress_json = update.progress->text;
            row.progress_at = update.attempted_at;
            row.partial_progress_json.reset();
        } else {
            row.partial_progress_json = update.progress->text;
        }
    }
    row.outcome = update.outcome;
    row.attempted_at = update.attempted_at;
}

CommandResult<bool> store_achievement_update(store::Connection& connection, const AchievementClaim& claim,
                                             const AchievementUpdate& update, std::int64_t budget) {
    // The immediate transaction takes the write lock up front, so the stamp check, the size total,
    // the eviction and the write all see one state.
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    if (!TRY(read_achievement_stamp(connection, claim))) return fail(account_changed());
    const auto app = static_cast<std::int64_t>(claim.app_id);
    AchievementCacheRow row;
    {
        auto query = TRY(or_storage(connection.cached(
            "SELECT schema_json,schema_at,progress_json,progress_at,partial_schema_json,partial_progress_json,"
            "legacy_json,attempted_at,outcome,schema_outcome,progress_outcome,schema_attempted_at,"
            "progress_attempted_at,has_positive FROM achievement_cache WHERE account_id=?1 AND app_id=?2")));
        TRY(or_storage(query.bind(1, claim.account_id)));
        TRY(or_storage(query.bind(2, app)));
        // A missing row is reported as an account change rather than inserted.
        if (!TRY(or_storage(query.step()))) return fail(account_changed());
        row = TRY(map_cache_row(query));
    }
    // Only growth is checked against the budget; a write that keeps or shrinks the row's size
    // never evicts.
    std::int64_t before = row_size(row);
    merge_achievement_update(row, update);
    std::int64_t after = row_size(row);
    std::int64_t excess = 0;
    if (after > before) {
        // The total spans every account's rows, which is why one budget covers all accounts.
        auto total_query = TRY(or_storage(connection.cached(
            "SELECT COALESCE(SUM(length(CAST(schema_json AS BLOB)) + 0),0) + COALESCE(SUM(length(CAST(progress_json "
            "AS BLOB)) + 0),0) + COALESCE(SUM(length(CAST(partial_schema_json AS BLOB)) + 0),0) + "
            "COALESCE(SUM(length(CAST(partial_progress_json AS BLOB)) + 0),0) + COALESCE(SUM(length(CAST(legacy_json "
            "AS BLOB)) + 0),0) FROM achievement_cache")));
        TRY(or_storage(total_query.step()));
        std::int64_t total = TRY(or_storage(total_query.integer(0)));
        // Excess is the total with this row replaced by its new size, minus the budget. Example:
        // total 900, before 100, after 250, budget 1000 gives 900 - 100 + 250 - 1000 = 50.
        excess = std::max<std::int64_t>(0, saturating_sub(saturating_add(saturating_sub(total, before), after), budget));
    }
    // Short-circuit order matters: evict runs only when there is an excess and the update allows
    // eviction, and it touches only the same account's other games.
    bool full = excess <= 0 || (update.may_evict && TRY(evict(connection, claim.account_id, claim.app_id, excess)));
    if (full) {
        // Full write of the merged row; ?9 also sets accessed_at, so a stored list becomes the
        // newest for eviction, and has_positive can only rise through MAX.
        auto write = TRY(or_storage(connection.cached(
            "UPDATE achievement_cache SET schema_json=?3,schema_at=?4,progress_json=?5,progress_at=?6,"
            "partial_schema_json=?7,partial_progress_json=?8,attempted_at=?9,outcome=?10,accessed_at=?9,"
            "schema_outcome=?11,progress_outcome=?12,schema_attempted_at=?13,progress_attempted_at=?14,"
            "has_positive=MAX(has_positive,?15) WHERE account_id=?1 AND app_id=?2")));
        TRY(or_storage(write.bind(1, claim.account_id)));
        TRY(or_storage(write.bind(2, app)));
        TRY(or_storage(write.bind(3, row.schema_json)));
        TRY(or_storage(write.bind(4, row.schema_at)));
        TRY(or_storage(write.bind(5, row.progress_json)));
        TRY(or_storage(write.bind(6, row.progress_at)));
        TRY(or_storage(write.bind(7, row.partial_schema_json)));
        TRY(or_storage(write.bind(8, row.partial_progress_json)));
        TRY(or_storage(write.bind(9, std::string_view(update.attempted_at))));
        TRY(or_storage(write.bind(10, std::string_view(update.outcome))));
        TRY(or_storage(write.bind(11, row.schema_outcome)));
        TRY(or_storage(write.bind(12, row.progress_outcome)));
        TRY(or_storage(write.bind(13, row.schema_attempted_at)));
        TRY(or_storage(write.bind(14, row.progress_attempted_at)));
        TRY(or_storage(write.bind(15, std::int64_t{update.has_positive ? 1 : 0})));
        TRY(or_storage(write.run()));
    } else {
        // Attempt-only write: the text columns stay as they were, and a per-list attempted_at
        // moves only when that list's outcome is bound non-null.
        auto write = TRY(or_storage(connection.cached(
            "UPDATE achievement_cache SET attempted_at=?3,outcome=?4, schema_outcome=COALESCE(?5,schema_outcome), "
            "progress_outcome=COALESCE(?6,progress_outcome), schema_attempted_at=CASE WHEN ?5 IS NOT NULL THEN ?3 "
            "ELSE schema_attempted_at END, progress_attempted_at=CASE WHEN ?6 IS NOT NULL THEN ?3 ELSE "
            "progress_attempted_at END, has_positive=MAX(has_positive,?7) WHERE account_id=?1 AND app_id=?2")));
        TRY(or_storage(write.bind(1, claim.account_id)));
        TRY(or_storage(write.bind(2, app)));
        TRY(or_storage(write.bind(3, std::string_view(update.attempted_at))));
        // An "ok" result is recorded as "partial", because its lists were not stored.
        TRY(or_storage(write.bind(4, std::string_view(update.outcome == "ok" ? "partial" : update.outcome))));
        TRY(or_storage(write.bind(5, uncached_or(update.schema, row.schema_outcome, update.schema_outcome))));
        TRY(or_storage(write.bind(6, uncached_or(update.progress, row.progress_outcome, update.progress_outcome))));
        TRY(or_storage(write.bind(7, std::int64_t{update.has_positive ? 1 : 0})));
        TRY(or_storage(write.run()));
    }
    TRY(or_storage(transaction.commit()));
    // True means the lists were stored; false means only the attempt was recorded.
    return full;
}

CommandResult<bool> write_achievement_update(const account::Credentials& credentials, std::uint64_t key_generation,
                                             const store::SharedStore& store, const AchievementClaim& claim,
                                             const AchievementUpdate& update, std::int64_t budget) {
    // The credentials guard is held across the store write, so the key generation checked here
    // cannot change before the write commits; the credentials lock is always taken before the
    // store lock.
    account::CredentialGuard guard = account::lock_credentials(credentials);
    if (guard->key_generation != key_generation) return fail(account_changed());
    store::StoreLock lock = TRY(store::lock_store(store));
    return store_achievement_update(lock.connection(), claim, update, budget);
}

CommandResult<Unit> remember_refresh_icons(const store::SharedStore& store, const AchievementClaim& claim,
                                           std::set<std::string> icons) {
    store::StoreLock lock = TRY(store::lock_store(store));
    // With the stamp still current, the icon set is remembered under the list's own mutex, keyed
    // by account, game, request_seq and account generation, while the store lock is still held.
    if (TRY(read_achievement_stamp(lock.connection(), claim))) {
        std::lock_guard list_lock(store.recent_icon_sets->mutex);
        store.recent_icon_sets->list.remember(
            {{claim.account_id, claim.app_id, {claim.request_seq, claim.account_generation}}, std::move(icons)});
        return Unit{};
    }
    // Tells a newer refresh of the same game apart from an account change: the account must still
    // be active and the generation unchanged.
    auto query = TRY(or_storage(lock.connection().cached(
        "SELECT s.account_generation FROM account a CROSS JOIN steam_request_state s WHERE a.id=?1 AND a.active=1 AND "
        "s.id=1")));
    TRY(or_storage(query.bind(1, claim.account_id)));
    // No matching row, such as an inactive account, fails the first test and falls through to the
    // account-change error.
    if (TRY(or_storage(query.step())) && TRY(or_storage(query.integer(0))) == claim.account_generation)
        return Unit{};  // a newer refresh of the game has started
    return fail(account_changed());
}

}  // namespace trelm::achievements
