// `achievements_task`: at most four games read at once, a second call for a game being read
// waits for it (eight waiters in all, 35 s per wait on the steady clock), then the claim, the
// decisions from the cached row, the two requests and the write. The store is never held
// across a request; the key is wiped when dropped.
#include <unordered_set>

#include "achievements/achievements.h"
#include "achievements/stored_lists.h"
#include "steam/steam.h"

namespace trelm::achievements {
namespace {

using store::or_storage;
using Kind = app::ErrorKind;

// Wraps a message as a SyncInProgress error. The three refusals in achievements_task all go
// through it: too many waiters, a wait that timed out, and too many games in flight.
app::CommandError busy(std::string_view message) { return {Kind::SyncInProgress, std::string(message)}; }

// User-facing texts. The first is shown when eight callers already wait, a count shared by all
// games. The second is shown when one wait reaches wait_limit, and the third when four games are
// already being read.
constexpr std::string_view too_many_waiters =
    "Trop de demandes attendent déjà la lecture des succès de ce jeu. Réessayez dans un instant.";
constexpr std::string_view still_running =
    "La lecture des succès de ce jeu n’est toujours pas terminée. Réessayez dans un instant.";
constexpr std::string_view too_many_games = "Trop de fiches sont en cours d’actualisation. Réessayez.";

// Owns one in_flight entry for the length of refresh_held. Its destructor erases the key under
// in_flight_mutex and then wakes every waiter, so each exit, error returns included, frees the
// game for the next caller. Copying is deleted so the key is erased once.
class InFlightGuard {
public:
    InFlightGuard(AchievementService& service, std::pair<std::string, std::uint32_t> key)
        : service_(service), key_(std::move(key)) {}
    ~InFlightGuard() {
        {
            std::lock_guard lock(service_.in_flight_mutex);
            service_.in_flight.erase(key_);
        }
        // All waiters share this condition variable whatever game they wait for, so every one is
        // woken and each checks its own key again. Notifying after the lock is dropped lets them
        // take it at once.
        service_.in_flight_changed.notify_all();
    }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;

private:
    AchievementService& service_;
    std::pair<std::string, std::uint32_t> key_;
};

// The service clock's current instant as RFC 3339 text to the second, used both as the moment
// passed to the cache load and as attempted_at.
std::string now_text(const AchievementService& service) { return app::format_rfc3339_seconds(service.clock->now()); }

// Holds the store lock only for the load; it is released on return, before any request is made.
CommandResult<AchievementCacheRow> read_row(AchievementService& service, const store::SharedStore& store,
                                            const std::string& steam_id, std::uint32_t app_id) {
    store::StoreLock lock = TRY(store::lock_store(store));
    return load_achievement_cache(lock.connection(), steam_id, app_id, now_text(service));
}

// Registers this refresh. In one transaction it checks that the game belongs to the active
// account, bumps request_seq for the pair, reads it back and records the account generation. The
// claim goes with the write at the end of refresh_held, and with the icon keys remembered when
// that write is not stored.
CommandResult<AchievementClaim> claim_row(const store::SharedStore& store, const std::string& steam_id,
                                          std::uint32_t app_id) {
    store::StoreLock lock = TRY(store::lock_store(store));
    store::Connection& connection = lock.connection();
    // The increment, the read-back and the generation read share this transaction, so the claim
    // holds values taken together.
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    AchievementClaim claim;
    claim.app_id = app_id;
    claim.account_id = TRY(game_in_active_account(connection, steam_id, app_id));
    const auto app = static_cast<std::int64_t>(app_id);
    {
        // The first claim for an account and game creates the row with request_seq 1. Every later
        // claim adds one, so a row at 3 becomes 4 and this claim holds 4.
        auto insert = TRY(or_storage(connection.cached(
            "INSERT INTO achievement_cache(account_id,app_id,request_seq) VALUES (?1,?2,1) ON "
            "CONFLICT(account_id,app_id) DO UPDATE SET request_seq=request_seq+1")));
        TRY(or_storage(insert.bind(1, claim.account_id)));
        TRY(or_storage(insert.bind(2, app)));
        TRY(or_storage(insert.run()));
    }
    {
        auto query = TRY(or_storage(
            connection.cached("SELECT request_seq FROM achievement_cache WHERE account_id=?1 AND app_id=?2")));
        TRY(or_storage(query.bind(1, claim.account_id)));
        TRY(or_storage(query.bind(2, app)));
        // A row missing right after the upsert is reported as a storage failure rather than
        // yielding a claim without a number.
        if (!TRY(or_storage(query.step()))) return fail(store::storage_failure("ligne de succès absente"));
        claim.request_seq = TRY(or_storage(query.integer(0)));
    }
    claim.account_generation = TRY(read_account_generation(connection));
    TRY(or_storage(transaction.commit()));
    return claim;
}

// True only for text that parses strictly as a JSON array with at least one element. Absent text,
// invalid JSON, an object or [] all count as no data.
bool non_empty_array(const std::optional<std::string>& text) {
    if (!text) return false;
    auto value = app::parse_strict_json(*text);
    return value && value->is_array() && !value->items.empty();
}

// Whether the row already holds anything: the positive flag, a non-empty stored or partial list,
// or a legacy summary whose progress total is above zero. build_update records a game as having no
// achievements only when this is false.
bool has_prior_data(const AchievementCacheRow& row) {
    if (row.has_positive || non_empty_array(row.schema_json) || non_empty_array(row.progress_json) ||
        non_empty_array(row.partial_schema_json) || non_empty_array(row.partial_progress_json))
        return true;
    if (!row.legacy_json) return false;
    auto summary = read_achievements_summary(*row.legacy_json);
    if (!summary.ok()) return false;
    const auto* progress = std::get_if<AchievementProgress>(&summary.value());
    return progress && progress->total > 0;
}

bool is(const std::optional<std::string>& text, std::string_view value) { return text && *text == value; }

// Decides whether the schema is requested. Beyond force, old icons and age can trigger a request,
// and age uses a window 28 times the 21600 used for progress. After that, a missing outcome asks
// nothing and a retryable one asks again. An empty schema is asked again unless the game is
// already recorded as having none.
bool ask_schema(const AchievementCacheRow& row, bool force, app::Instant now) {
    if (force) return true;
    auto taken = readable(row.schema_json, read_schema_items);
    if (!taken) taken = readable(row.partial_schema_json, read_schema_items);
    // The complete list is preferred; the partial one stands in only when the complete one cannot
    // be read. Example: stored item A at version 0 with partial A at version 1 needs no request,
    // but a stored item B at 0 absent from the partial list does.
    if (taken) {
        std::unordered_set<std::string> versioned;
        if (auto partial = readable(row.partial_schema_json, read_schema_items))
            for (const SchemaItem& item : *partial)
                if (item.icon_version != 0) versioned.insert(item.id);
        for (const SchemaItem& item : *taken)
            if (item.icon_version == 0 && !versioned.contains(item.id)) return true;
    }
    if (!is_fresh(row.schema_at, 604800, now)) return true;
    if (!row.schema_outcome) return false;
    if (needs_retry(row.schema_outcome)) return true;
    if (*row.schema_outcome == "empty") return !is(row.outcome, "none");
    return false;
}

// Decides whether progress is requested. A private profile is asked only by force, or once
// progress_attempted_at has left the 21600 window, by the same checks as other rows. Those checks
// ask when progress_at is stale, the outcome needs a retry or is empty, or the overall outcome is
// unavailable or none.
bool ask_progress(const AchievementCacheRow& row, bool force, app::Instant now) {
    if (is(row.progress_outcome, "private")) {
        if (force) return true;
        if (is_fresh(row.progress_attempted_at, 21600, now)) return false;
    } else if (force) {
        return true;
    }
    if (!is_fresh(row.progress_at, 21600, now)) return true;
    if (needs_retry(row.progress_outcome)) return true;
    if (is(row.progress_outcome, "empty")) return true;
    return is(row.outcome, "unavailable") || is(row.outcome, "none");
}

// Maps a schema fetch to its stored outcome text. A listed schema gives ok or partial by its
// complete flag, a failure gives its own name such as timeout, and a schema not requested gives
// nothing. The final return covers values outside the enumeration.
std::optional<std::string> schema_outcome_of(const SchemaFetch& fetch) {
    switch (fetch.kind) {
    case SchemaFetch::Kind::Listed: return std::string(fetch.complete ? "ok" : "partial");
    case SchemaFetch::Kind::Empty: return std::string("empty");
    case SchemaFetch::Kind::Failed: return fetch.failure;
    case SchemaFetch::Kind::NotRequested: return std::nullopt;
    }
    return std::nullopt;
}

// Same mapping for progress: no stats becomes empty, while private and unavailable keep their own
// names.
std::optional<std::string> progress_outcome_of(const ProgressFetch& fetch) {
    switch (fetch.kind) {
    case ProgressFetch::Kind::Listed: return std::string(fetch.complete ? "ok" : "partial");
    case ProgressFetch::Kind::NoStats: return std::string("empty");
    case ProgressFetch::Kind::Private: return std::string("private");
    case ProgressFetch::Kind::Unavailable: return std::string("unavailable");
    case ProgressFetch::Kind::Failed: return fetch.failure;
    case ProgressFetch::Kind::NotRequested: return std::nullopt;
    }
    return std::nullopt;
}

// True when the text is present and equals one of the names; absent text matches none.
bool one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> names) {
    if (!text) return false;
    for (std::string_view name : names)
        if (*text == name) return true;
    return false;
}

// Turns the two fetch results and the cached row into one update: a cross-check of ids, the
// shortcut for games with no achievements, the fresh lists, then the overall outcome. progress is
// taken by reference because a mismatch clears its complete flag before its list is written.
AchievementUpdate build_update(const AchievementCacheRow& row, const SchemaFetch& schema, ProgressFetch& progress,
                               const std::string& attempted_at) {
    AchievementUpdate update;
    update.attempted_at = attempted_at;
    update.schema_outcome = schema_outcome_of(schema);
    bool schema_listed = schema.kind == SchemaFetch::Kind::Listed;
    bool progress_listed = progress.kind == ProgressFetch::Kind::Listed;

    // The lists checked against each other.
    std::optional<std::unordered_set<std::string>> schema_ids;
    // Only a complete fresh schema supplies ids; otherwise the stored complete schema does. With
    // neither, no check is made.
    if (schema_listed && schema.complete) {
        schema_ids.emplace();
        for (const SchemaItem& item : schema.items) schema_ids->insert(item.id);
    } else if (auto stored = readable(row.schema_json, read_schema_items)) {
        schema_ids.emplace();
        for (const SchemaItem& item : *stored) schema_ids->insert(item.id);
    }
    std::optional<std::unordered_set<std::string>> progress_ids;
    // Progress ids come from a fresh list, or from the stored one only when progress was not
    // requested. A failed or private request leaves no ids and so skips the comparison.
    if (progress_listed) {
        progress_ids.emplace();
        for (const ProgressItem& item : progress.items) progress_ids->insert(item.id);
    } else if (progress.kind == ProgressFetch::Kind::NotRequested) {
        if (auto stored = readable(row.progress_json, read_progress_items)) {
            progress_ids.emplace();
            for (const ProgressItem& item : *stored) progress_ids->insert(item.id);
        }
    }
    std::optional<std::string> progress_outcome = progress_outcome_of(progress);
    // Example: schema ids {A, B} against progress ids {A} mark progress partial and store a fresh
    // progress list as incomplete. They also mark the schema partial when it was not requested
    // this time.
    if (schema_ids && progress_ids && *schema_ids != *progress_ids) {
        progress_outcome = "partial";
        if (progress_listed) progress.complete = false;
        if (schema.kind == SchemaFetch::Kind::NotRequested) update.schema_outcome = "partial";
    }
    update.progress_outcome = progress_outcome;

    // An empty schema together with no stats is recorded as none only for a row that never held
    // data. This path writes no list and skips the outcome choice below.
    if (schema.kind == SchemaFetch::Kind::Empty && progress.kind == ProgressFetch::Kind::NoStats &&
        !has_prior_data(row)) {
        update.outcome = "none";
        update.schema_outcome = "empty";
        update.progress_outcome = "empty";
        return update;
    }
    if (schema_listed) update.schema = ListText{write_schema_items(schema.items), schema.complete};
    if (progress_listed) update.progress = ListText{write_progress_items(progress.items), progress.complete};
    // Set from the fresh lists only, so a refresh that lists nothing leaves it false in the
    // update.
    update.has_positive = (schema_listed && !schema.items.empty()) || (progress_listed && !progress.items.empty());

    // The effective outcomes for the choice below: a side not requested this time takes its stored
    // outcome, normalized, so an earlier failure still counts.
    auto s = update.schema_outcome;
    if (schema.kind == SchemaFetch::Kind::NotRequested && row.schema_outcome)
        s = std::string(normalize_outcome(*row.schema_outcome));
    auto p = update.progress_outcome;
    if (progress.kind == ProgressFetch::Kind::NotRequested && row.progress_outcome)
        p = std::string(normalize_outcome(*row.progress_outcome));
    // First match wins: a schema outcome outside the accepted names, such as timeout, then such a
    // progress outcome, then partial for an empty schema, no stats or a partial schema, then
    // progress unavailable, partial or private, else ok. Example: schema ok with progress private
    // gives private; schema timeout with progress ok gives timeout.
    if (s && !one_of(s, {"ok", "none", "empty", "private", "partial"}))
        update.outcome = *s;
    else if (p && !one_of(p, {"ok", "none", "empty", "private", "partial", "unavailable"}))
        update.outcome = *p;
    else if (schema.kind == SchemaFetch::Kind::Empty || progress.kind == ProgressFetch::Kind::NoStats ||
             is(s, "partial"))
        update.outcome = "partial";
    else if (one_of(p, {"unavailable", "partial", "private"}))
        update.outcome = *p;
    else
        update.outcome = "ok";
    // Only an ok outcome sets may_evict.
    update.may_evict = update.outcome == "ok";
    return update;
}

// Steps 4 to 13, with the in_flight key held.
CommandResult<AchievementsState> refresh_held(AchievementService& service, const store::SharedStore& store,
                                              const account::Credentials& credentials, const std::string& steam_id,
                                              std::uint32_t app_id, bool force) {
    {
        // Without force, a view that needs no refresh or is waiting out a retry delay is returned
        // as read, with no claim and no request. The block drops this first row before the claim.
        AchievementCacheRow first = TRY(read_row(service, store, steam_id, app_id));
        AchievementsState view = build_achievements_view(first, service.clock->now(), app_id);
        if (!force && (!view.needs_refresh || view.retry_after)) return view;
    }
    // Read before the claim and the key lookup, and handed to every write of this refresh.
    std::uint64_t key_generation = account::lock_credentials(credentials)->key_generation;
    AchievementClaim claim = TRY(claim_row(store, steam_id, app_id));
    // The row is read again after the claim so the decisions below see the state that includes it.
    AchievementCacheRow row = TRY(read_row(service, store, steam_id, app_id));
    app::Instant now = service.clock->now();
    bool want_schema = ask_schema(row, force, now);
    bool want_progress = ask_progress(row, force, now);

    account::SecretRead key = account::api_key_for(credentials, steam_id);
    // Without a key no request is made. The overall outcome and each side that would have been
    // requested record keyMissing or vaultUnavailable, and the stored state is returned.
    if (key.outcome != account::SecretRead::Outcome::KeyFound) {
        std::string name = key.outcome == account::SecretRead::Outcome::KeyAbsent ? "keyMissing" : "vaultUnavailable";
        AchievementUpdate update;
        update.attempted_at = now_text(service);
        update.outcome = name;
        if (want_schema) update.schema_outcome = name;
        if (want_progress) update.progress_outcome = name;
        TRY(write_achievement_update(credentials, key_generation, store, claim, update));
        return load_achievements_state(store, *service.clock, steam_id, app_id);
    }
    SchemaFetch schema;
    ProgressFetch progress;
    if (want_schema) schema = fetch_achievement_schema(service, store, key.key, steam_id, app_id);
    if (want_progress) progress = fetch_player_achievements(service, store, key.key, steam_id, app_id, now);
    // One extra request completes the picture. No stats with the schema not asked fetches the
    // schema, and an empty schema with progress not asked fetches progress, so build_update can
    // tell a game without achievements from a partial answer.
    if (progress.kind == ProgressFetch::Kind::NoStats && !want_schema)
        schema = fetch_achievement_schema(service, store, key.key, steam_id, app_id);
    else if (schema.kind == SchemaFetch::Kind::Empty && !want_progress)
        progress = fetch_player_achievements(service, store, key.key, steam_id, app_id, now);
    key.key = account::Secret();  // wiped now, not at the end of the write

    AchievementUpdate update = build_update(row, schema, progress, now_text(service));
    // When the write stores nothing, the answer is built from the cached row merged in memory with
    // the update and marked unsaved. Its icon keys are then remembered under this claim.
    bool stored = TRY(write_achievement_update(credentials, key_generation, store, claim, update, service.cache_budget));
    if (stored) return load_achievements_state(store, *service.clock, steam_id, app_id);
    AchievementCacheRow merged = row;
    merge_achievement_update(merged, update);
    AchievementsState view = build_achievements_view(merged, service.clock->now(), app_id);
    view.saved = false;
    TRY(remember_refresh_icons(store, claim, collect_icon_keys(view.items)));
    return view;
}

}  // namespace

// Admission for one account and game. A caller finding the pair in flight waits for it unless
// eight callers already wait; afterwards an unforced one returns the state just stored, while a
// forced one goes on to refresh. At most four pairs run at once.
CommandResult<AchievementsState> achievements_task(AchievementService& service, const store::SharedStore& store,
                                                   const account::Credentials& credentials,
                                                   const std::string& steam_id, std::uint32_t app_id, bool force) {
    auto key = std::make_pair(steam_id, app_id);
    std::unique_lock lock(service.in_flight_mutex);
    if (service.in_flight.contains(key)) {
        if (service.waiters >= 8) return fail(busy(too_many_waiters));
        ++service.waiters;
        // A notify_all wakes every waiter, so a forced one may find the key claimed again by
        // another forced waiter and wait anew. Each wait gets the full wait_limit.
        while (service.in_flight.contains(key)) {
            // Any wake looks at the set again and, while the key is there, waits anew.
            if (service.in_flight_changed.wait_for(lock, service.wait_limit) == std::cv_status::timeout) {
                --service.waiters;
                return fail(busy(still_running));
            }
        }
        --service.waiters;
        // Unforced callers are served by the refresh they waited for, read from the store without
        // the mutex.
        if (!force) {
            lock.unlock();
            return load_achievements_state(store, *service.clock, steam_id, app_id);
        }
    }
    // Counts every pair in flight, so a forced waiter that got through can still be refused here.
    if (service.in_flight.size() >= 4) return fail(busy(too_many_games));
    service.in_flight.insert(key);
    // The mutex is released before the guard exists and before any store or network work, so other
    // callers can check and wait meanwhile. The guard's destructor takes it again to erase the
    // key.
    lock.unlock();
    InFlightGuard guard(service, key);
    return refresh_held(service, store, credentials, steam_id, app_id, force);
}

}  // namespace trelm::achievements
