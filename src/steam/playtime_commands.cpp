// The three playtime commands of the active account and `synchronize_steam`'s entry point. The
// two writers are guarded writes that raise the personal-data revision on a real change, so a
// synchronisation whose request was already running records no reading afterwards.
#include "app/dispatcher.h"
#include "steam/steam.h"

namespace trelm::steam {
namespace {

using app::Call;
using app::CommandResult;
using app::Json;
using app::States;

// Runs a statement whose only parameter, ?1, is the account id.
CommandResult<Unit> run(store::Connection& connection, store::Sql sql, std::int64_t account_id) {
    auto statement = TRY(store::or_storage(connection.cached(sql)));
    TRY(store::or_storage(statement.bind(1, account_id)));
    TRY(store::or_storage(statement.run()));
    return Unit{};
}

// Tracking is on exactly when the account has a playtime_tracking row.
CommandResult<bool> tracking_on(store::Connection& connection, std::int64_t account_id) {
    auto query = TRY(store::or_storage(connection.cached("SELECT enabled_at FROM playtime_tracking WHERE account_id = ?1")));
    TRY(store::or_storage(query.bind(1, account_id)));
    bool on = TRY(store::or_storage(query.step()));
    if (on) TRY(store::or_storage(query.text(0)));  // an unreadable row is a store failure
    return on;
}

}  // namespace

CommandResult<TrackingState> get_playtime_tracking(store::Connection& connection,
                                                   const std::string& expected_steam_id) {
    // The summary is read for the account id that active_steam_account resolves from
    // expected_steam_id.
    std::int64_t account_id = TRY(store::active_steam_account(connection, expected_steam_id));
    return playtime_summary(connection, account_id);
}

CommandResult<TrackingState> set_playtime_tracking(store::Connection& connection,
                                                   const std::string& expected_steam_id, bool enabled,
                                                   const std::string& now) {
    // Filled inside the guarded write, so the summary returned reflects the writes of this same
    // call.
    TrackingState state;
    TRY(store::guarded_write(connection, expected_steam_id,
                             [&](store::Connection& c, std::int64_t a) -> CommandResult<Unit> {
        bool on = TRY(tracking_on(c, a));
        // The revision is raised only on a real change: turning tracking on when already on, or
        // off when already off, leaves it as it is.
        if (enabled != on) TRY(store::bump_backup_generation(c, a));
        if (enabled) {
            // If tracking was already on, DO NOTHING keeps the first enabled_at, so readings
            // already taken stay inside the tracked period.
            auto insert = TRY(store::or_storage(c.cached(
                "INSERT INTO playtime_tracking (account_id, enabled_at) VALUES (?1, ?2)\n"
                "ON CONFLICT (account_id) DO NOTHING")));
            TRY(store::or_storage(insert.bind(1, a)));
            TRY(store::or_storage(insert.bind(2, std::string_view(now))));
            TRY(store::or_storage(insert.run()));
        } else {
            // Counters of games with a history are kept, so that time played while tracking is
            // off is never counted once it is back on.
            TRY(run(c,
                    "INSERT INTO playtime_resume_floor (account_id, app_id, playtime_minutes)\n"
                    "SELECT b.account_id, b.app_id, b.playtime_minutes FROM playtime_baseline b\n"
                    "WHERE b.account_id = ?1 AND EXISTS (SELECT 1 FROM playtime_interval i\n"
                    "  WHERE i.account_id = b.account_id AND i.app_id = b.app_id)\n"
                    "ON CONFLICT (account_id, app_id) DO UPDATE SET\n"
                    "  playtime_minutes = MAX(playtime_minutes, excluded.playtime_minutes)",
                    a));
            // With the row gone, tracked_start returns nothing, so later synchronisations record
            // no reading until tracking is back on.
            TRY(run(c, "DELETE FROM playtime_tracking WHERE account_id = ?1", a));
            // When tracking returns, the next reading finds no baseline and starts afresh, lifted
            // to any resume floor saved above.
            TRY(run(c, "DELETE FROM playtime_baseline WHERE account_id = ?1", a));
            // Readings stay while any interval of the account remains, since intervals name their
            // start and end readings.
            TRY(run(c,
                    "DELETE FROM playtime_reading WHERE account_id = ?1\n"
                    "AND NOT EXISTS (SELECT 1 FROM playtime_interval WHERE account_id = ?1)",
                    a));
        }
        state = TRY(playtime_summary(c, a));
        return Unit{};
    }));
    return state;
}

CommandResult<TrackingState> delete_playtime_history(store::Connection& connection,
                                                     const std::string& expected_steam_id, const std::string& now) {
    TrackingState state;
    TRY(store::guarded_write(connection, expected_steam_id,
                             [&](store::Connection& c, std::int64_t a) -> CommandResult<Unit> {
        // Raised unconditionally, even when there was no history to delete.
        TRY(store::bump_backup_generation(c, a));
        TRY(run(c, "DELETE FROM playtime_interval WHERE account_id = ?1", a));
        TRY(run(c, "DELETE FROM playtime_baseline WHERE account_id = ?1", a));
        TRY(run(c, "DELETE FROM playtime_reading WHERE account_id = ?1", a));
        // Both floors go too, so no earlier counter lifts a baseline after the deletion.
        TRY(run(c, "DELETE FROM playtime_resume_floor WHERE account_id = ?1", a));
        TRY(run(c, "DELETE FROM playtime_unresolved_floor WHERE account_id = ?1", a));
        // Tracking restarts at now, so only requests that began afterwards are recorded; when
        // tracking is off there is no row and nothing changes.
        auto restart = TRY(store::or_storage(c.cached("UPDATE playtime_tracking SET enabled_at = ?2 WHERE account_id = ?1")));
        TRY(store::or_storage(restart.bind(1, a)));
        TRY(store::or_storage(restart.bind(2, std::string_view(now))));
        TRY(store::or_storage(restart.run()));
        state = TRY(playtime_summary(c, a));
        return Unit{};
    }));
    return state;
}

// ---------------------------------------------------------------------------------------------
// Entry points: decode, then the command
// ---------------------------------------------------------------------------------------------

namespace {

// The time comes from the SteamSync clock, formatted to whole seconds like the stored times it is
// compared with.
std::string now_text(const States& states) {
    return app::format_rfc3339_seconds(states.require<SteamSync>()->clock->now());
}


// Holds the shared store's lock for the whole of the work and answers with the resulting state as
// JSON, or with the first failure, a failed lock included.
template <typename Work>
void answer_tracking(Call& call, const States& states, Work&& work) {
    auto& shared = *states.require<store::SharedStore>();
    call.resolver.answer([&]() -> CommandResult<Json> {
        store::StoreLock lock = TRY(store::lock_store(shared));
        TrackingState state = TRY(work(lock.connection()));
        return tracking_state_json(state);
    }());
}

void get_playtime_tracking_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    answer_tracking(call, states, [&](store::Connection& c) { return get_playtime_tracking(c, expected); });
}

void set_playtime_tracking_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    DECODE(enabled, args.flag("enabled"));
    // now is taken before the store lock is waited for, so it marks when the command was asked,
    // not when it ran.
    std::string now = now_text(states);
    answer_tracking(call, states, [&](store::Connection& c) { return set_playtime_tracking(c, expected, enabled, now); });
}

void delete_playtime_history_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    std::string now = now_text(states);
    answer_tracking(call, states, [&](store::Connection& c) { return delete_playtime_history(c, expected, now); });
}

// The sync task's failure is passed back to the caller; on success the call resolves with null.
void synchronize_steam_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    auto done = sync_task(*states.require<SteamSync>(), *states.require<store::SharedStore>(),
                          *states.require<account::Credentials>(), expected);
    if (!done.ok()) return call.resolver.answer(fail(std::move(done).error()));
    call.resolver.resolve(Json(nullptr));
}

}  // namespace

// Each command is registered in Task mode under the name callers use.
void register_steam_commands(app::CommandTable& table) {
    table.add("synchronize_steam", app::CommandMode::Task, synchronize_steam_command);
    table.add("get_playtime_tracking", app::CommandMode::Task, get_playtime_tracking_command);
    table.add("set_playtime_tracking", app::CommandMode::Task, set_playtime_tracking_command);
    table.add("delete_playtime_history", app::CommandMode::Task, delete_playtime_history_command);
}

}  // namespace trelm::steam
