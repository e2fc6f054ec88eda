// `synchronize_steam`: one synchronisation at a time (`sync_lock`, try only, held to the end),
// the store taken twice (checks; commit) and never during the hold-back check, the key lookup or
// the request. Both commits open with the guard, so a restore or an account switch during the
// request is seen and nothing is written; a moved personal-data revision only drops the reading.
#include "steam/steam.h"

namespace trelm::steam {
namespace {

using app::CommandError;
using app::CommandResult;
using app::ErrorKind;

CommandError account_changed() {
    return CommandError{ErrorKind::AccountChanged, std::string(app::messages::account_changed)};
}

CommandError steam_not_configured() {
    return CommandError{ErrorKind::SteamNotConfigured, std::string(app::messages::steam_not_configured)};
}

CommandError superseded() { return CommandError{ErrorKind::SyncSuperseded, std::string(messages::sync_superseded)}; }

// What the first store pass learned. It is carried across the request, which runs without the
// store, so the commit can compare against it.
struct SyncStart {
    std::string steam_id;
    std::int64_t account_id = 0;
    BackupGenerations generations;
};

// Holds the store only within this function. Fails with SteamNotConfigured when there is no active
// Steam ID or account, and with AccountChanged when the active ID differs from the expected one.
// The generations snapshot is what the commit guard compares against later.
CommandResult<SyncStart> check_before_request(const store::SharedStore& shared, const std::string& expected) {
    store::StoreLock lock = TRY(store::lock_store(shared));
    store::Connection& connection = lock.connection();
    auto steam_id = TRY(store::active_steam_id(connection));
    if (!steam_id) return fail(steam_not_configured());
    auto account_id = TRY(store::active_account_id(connection));
    if (!account_id) return fail(steam_not_configured());
    if (*steam_id != expected) return fail(account_changed());
    BackupGenerations generations = TRY(read_backup_generations(connection, *account_id));
    return SyncStart{std::move(*steam_id), *account_id, generations};
}

// Writes one game row and one player_game row per received game, all stamped with finished_at.
CommandResult<Unit> upsert_games(store::Connection& connection, std::int64_t account_id,
                                 const std::string& finished_at, const std::vector<SyncedGame>& games) {
    auto game_row = TRY(store::or_storage(connection.cached(
        "INSERT INTO game (account_id, app_id, title, in_account, meta_source, meta_synced_at)\n"
        "VALUES (?1, ?2, ?3, 1, 'steam-web-api', ?4)\n"
        "ON CONFLICT (account_id, app_id) DO UPDATE SET title = excluded.title, in_account = 1,\n"
        "  meta_source = excluded.meta_source, meta_synced_at = excluded.meta_synced_at")));
    // A counter or date that became unknown never erases a known one: the whole row stays.
    auto player_row = TRY(store::or_storage(connection.cached(
        "INSERT INTO player_game (account_id, app_id, playtime_minutes, recent_playtime_minutes, last_played,\n"
        "                         source, synced_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, 'steam-web-api', ?6)\n"
        "ON CONFLICT (account_id, app_id) DO UPDATE SET playtime_minutes = excluded.playtime_minutes,\n"
        "  recent_playtime_minutes = excluded.recent_playtime_minutes, last_played = excluded.last_played,\n"
        "  source = excluded.source, synced_at = excluded.synced_at\n"
        "WHERE NOT ((excluded.playtime_minutes IS NULL AND player_game.playtime_minutes IS NOT NULL)\n"
        "        OR (excluded.last_played IS NULL AND player_game.last_played IS NOT NULL))")));
    // The account and time parameters are bound once before the loop; each pass rebinds only the
    // per-game parameters.
    TRY(store::or_storage(game_row.bind(1, account_id)));
    TRY(store::or_storage(game_row.bind(4, std::string_view(finished_at))));
    TRY(store::or_storage(player_row.bind(1, account_id)));
    TRY(store::or_storage(player_row.bind(6, std::string_view(finished_at))));
    for (const SyncedGame& game : games) {
        game_row.reset();
        TRY(store::or_storage(game_row.bind(2, std::int64_t(game.app_id))));
        TRY(store::or_storage(game_row.bind(3, std::string_view(game.name))));
        TRY(store::or_storage(game_row.run()));

        player_row.reset();
        TRY(store::or_storage(player_row.bind(2, std::int64_t(game.app_id))));
        // An unknown counter is bound as NULL. A NULL playtime_minutes over a stored value makes
        // the WHERE skip the update, whereas a NULL recent_playtime_minutes alone does not block
        // it.
        if (game.playtime_forever) TRY(store::or_storage(player_row.bind(3, std::int64_t(*game.playtime_forever))));
        else TRY(store::or_storage(player_row.bind_null(3)));
        if (game.playtime_2weeks) TRY(store::or_storage(player_row.bind(4, std::int64_t(*game.playtime_2weeks))));
        else TRY(store::or_storage(player_row.bind_null(4)));
        // last_played is bound from the optional directly; no date means the ?5 parameter carries
        // no value.
        TRY(store::or_storage(player_row.bind(5, game.last_played)));
        TRY(store::or_storage(player_row.run()));
    }
    return Unit{};
}

// Runs the guard and the writes in one transaction. BEGIN IMMEDIATE takes the write lock before
// the guard reads, so nothing can change between the check and the writes.
template <typename Writes>
CommandResult<Unit> in_sync_transaction(store::Connection& connection, std::int64_t account_id,
                                        BackupGenerations before, Writes&& writes) {
    auto done = [&]() -> CommandResult<Unit> {
        TRY(store::or_storage(connection.execute_batch("BEGIN IMMEDIATE")));
        bool generation_unchanged = TRY(check_sync_guard(connection, account_id, before));
        TRY(writes(generation_unchanged));
        TRY(store::or_storage(connection.execute_batch("COMMIT")));
        return Unit{};
    }();
    // When any step above returned early, a transaction may still be open; it is rolled back here,
    // so a superseded guard or a failed write leaves nothing behind.
    store::rollback_if_open(connection);
    return done;
}

}  // namespace

// An account with no backup_generation row reads as 0/0, and later comparisons then use those
// zeros.
CommandResult<BackupGenerations> read_backup_generations(store::Connection& connection, std::int64_t account_id) {
    auto query = TRY(store::or_storage(
        connection.cached("SELECT generation,restore_generation FROM backup_generation WHERE account_id=?1")));
    TRY(store::or_storage(query.bind(1, account_id)));
    if (!TRY(store::or_storage(query.step()))) return BackupGenerations{};
    BackupGenerations generations;
    generations.generation = TRY(store::or_storage(query.integer(0)));
    generations.restore_generation = TRY(store::or_storage(query.integer(1)));
    return generations;
}

// Fails with SyncSuperseded when the active Steam account is missing or different, or when
// restore_generation moved. A moved generation alone only returns false, which callers use to skip
// the playtime reading while still writing the rest.
CommandResult<bool> check_sync_guard(store::Connection& connection, std::int64_t account_id,
                                     BackupGenerations before) {
    std::optional<std::int64_t> active;
    {
        // Only the first matching row is read.
        auto query = TRY(store::or_storage(connection.cached("SELECT id FROM account WHERE source='steam' AND active=1")));
        if (TRY(store::or_storage(query.step()))) active = TRY(store::or_storage(query.integer(0)));
    }
    BackupGenerations now = TRY(read_backup_generations(connection, account_id));
    if (!active || *active != account_id || now.restore_generation != before.restore_generation)
        return fail(superseded());
    return now.generation == before.generation;
}

// Records the attempt time and the error kind name; last_success_at is left as it was. The failed
// reading is added only when the generation did not move.
CommandResult<Unit> commit_sync_failure(store::Connection& connection, std::int64_t account_id,
                                        const std::string& started_at, const std::string& finished_at,
                                        std::string_view kind_name, BackupGenerations before) {
    return in_sync_transaction(connection, account_id, before, [&](bool generation_unchanged) -> CommandResult<Unit> {
        auto update = TRY(store::or_storage(
            connection.cached("UPDATE account SET last_attempt_at = ?2, last_error_kind = ?3 WHERE id = ?1")));
        TRY(store::or_storage(update.bind(1, account_id)));
        TRY(store::or_storage(update.bind(2, std::string_view(finished_at))));
        TRY(store::or_storage(update.bind(3, kind_name)));
        TRY(store::or_storage(update.run()));
        if (generation_unchanged) TRY(record_failed_reading(connection, account_id, started_at, finished_at));
        return Unit{};
    });
}

// Games are upserted first. Then the attempt and success times are both set to finished_at and the
// stored error is cleared. The playtime reading follows only when the generation is unchanged.
CommandResult<Unit> commit_owned_games(store::Connection& connection, std::int64_t account_id,
                                       const std::string& started_at, const std::string& finished_at,
                                       const std::vector<SyncedGame>& games, BackupGenerations before) {
    return in_sync_transaction(connection, account_id, before, [&](bool generation_unchanged) -> CommandResult<Unit> {
        TRY(upsert_games(connection, account_id, finished_at, games));
        auto update = TRY(store::or_storage(connection.cached(
            "UPDATE account SET last_success_at = ?2, last_attempt_at = ?2, last_error_kind = NULL WHERE id = ?1")));
        TRY(store::or_storage(update.bind(1, account_id)));
        TRY(store::or_storage(update.bind(2, std::string_view(finished_at))));
        TRY(store::or_storage(update.run()));
        if (generation_unchanged) TRY(record_playtime_reading(connection, account_id, started_at, finished_at, games));
        return Unit{};
    });
}

CommandResult<Unit> sync_task(SteamSync& sync, const store::SharedStore& shared,
                              const account::Credentials& credentials, std::string_view expected_steam_id) {
    // try_to_lock makes a second call fail at once with SyncInProgress instead of waiting. The
    // lock is then held until return, across both store passes and the request.
    std::unique_lock held(sync.sync_lock, std::try_to_lock);
    if (!held.owns_lock())
        return fail(CommandError{ErrorKind::SyncInProgress, std::string(app::messages::sync_in_progress)});
    // A malformed expected ID is reported as AccountChanged, like a mismatch.
    auto expected = account::validate_steam_id(expected_steam_id);
    if (!expected.ok()) return fail(account_changed());
    SyncStart start = TRY(check_before_request(shared, expected.value()));

    const app::Clock& clock = *sync.clock;
    // The hold-back is checked only after the store lock from the first pass is released, as
    // retry_after_active takes the store itself.
    auto hold_back = retry_after_active(shared, clock);
    if (!hold_back.ok()) return fail(steam_failure_to_error(hold_back.error()));

    // started_at is taken before the key lookup and the request, finished_at after them, so the
    // pair brackets the whole request.
    std::string started_at = app::format_rfc3339_seconds(clock.now());
    // Held in an optional so the block below can fill it while the key stays confined to that
    // block's scope.
    std::optional<SteamResult<std::vector<SyncedGame>>> outcome;
    {
        account::SecretRead key = account::api_key_for(credentials, start.steam_id);
        switch (key.outcome) {
        case account::SecretRead::Outcome::KeyAbsent: outcome.emplace(fail(SteamFailure::ApiKeyMissing)); break;
        case account::SecretRead::Outcome::StoreFailed:
            outcome.emplace(fail(SteamFailure::SecureStorageUnavailable));
            break;
        case account::SecretRead::Outcome::KeyFound:
            outcome.emplace(
                fetch_owned_games(sync.owned_games_url, *sync.agent, start.steam_id, key.key, shared, clock));
            break;
        }
    }  // the key is wiped here, as soon as the request is over
    std::string finished_at = app::format_rfc3339_seconds(clock.now());

    store::StoreLock lock = TRY(store::lock_store(shared));
    store::Connection& connection = lock.connection();
    auto steam_id = TRY(store::active_steam_id(connection));
    auto account_id = TRY(store::active_account_id(connection));
    // An empty account id compares unequal to the saved one, so a vanished account is also
    // reported as AccountChanged.
    if (!steam_id || *steam_id != start.steam_id || account_id != start.account_id) return fail(account_changed());

    if (!outcome->ok()) {
        SteamFailure failure = outcome->error();
        // A failed request is still committed, so the failure is recorded; if that commit itself
        // fails, its error is returned instead of the Steam error.
        TRY(commit_sync_failure(connection, start.account_id, started_at, finished_at,
                                app::error_kind_name(steam_failure_kind(failure)), start.generations));
        return fail(steam_failure_to_error(failure));
    }
    // On success, the result of the commit is the command's result, including a SyncSuperseded
    // from the guard.
    return commit_owned_games(connection, start.account_id, started_at, finished_at, outcome->value(),
                              start.generations);
}

}  // namespace trelm::steam
