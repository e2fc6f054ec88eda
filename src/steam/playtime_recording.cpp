// The playtime reading of a synchronisation, inside the synchronisation's transaction: a
// "failed" reading, or a "reference"/"measured" one with its baselines and intervals. Times are
// whole-second UTC texts compared byte by byte; a baseline is never lowered, so time counted
// once is never counted again when a counter that went down climbs back.
#include <unordered_map>
#include <unordered_set>

#include "steam/steam.h"

namespace trelm::steam {
namespace {

using app::CommandResult;

// The last counted counter of one game; minutes is never lowered, reading_id and read_at name the
// reading that set it, and missed is set when a later reading no longer listed the game.
struct Baseline {
    std::int64_t minutes = 0;
    std::int64_t reading_id = 0;
    std::string read_at;
    bool missed = false;
};

// The start of the request, or nothing when tracking is off or began after it.
CommandResult<std::optional<std::string>> tracked_start(store::Connection& connection, std::int64_t account_id,
                                                        const std::string& started_at,
                                                        const std::string& finished_at) {
    // The texts compare byte by byte, so this is the earlier of the two whole-second UTC times.
    std::string start = std::min(started_at, finished_at);
    auto query = TRY(store::or_storage(connection.cached("SELECT enabled_at FROM playtime_tracking WHERE account_id = ?1")));
    TRY(store::or_storage(query.bind(1, account_id)));
    if (!TRY(store::or_storage(query.step()))) return std::optional<std::string>();
    std::string enabled_at = TRY(store::or_storage(query.text(0)));
    // Tracking enabled at 10:00:05Z with a request started at 10:00:00Z gives nothing, so a
    // request already running when tracking was turned on never records.
    if (start < enabled_at) return std::optional<std::string>();
    return std::optional<std::string>(std::move(start));
}

CommandResult<std::int64_t> insert_reading(store::Connection& connection, std::int64_t account_id,
                                           const std::string& start, const std::string& read_at,
                                           std::string_view outcome) {
    // The id comes back through RETURNING, read by step() before run() finishes the statement.
    auto insert = TRY(store::or_storage(connection.cached(
        "INSERT INTO playtime_reading (account_id, started_at, read_at, outcome, source)\n"
        "VALUES (?1, ?2, ?3, ?4, 'steam-web-api') RETURNING id")));
    TRY(store::or_storage(insert.bind(1, account_id)));
    TRY(store::or_storage(insert.bind(2, std::string_view(start))));
    TRY(store::or_storage(insert.bind(3, std::string_view(read_at))));
    TRY(store::or_storage(insert.bind(4, outcome)));
    if (!TRY(store::or_storage(insert.step()))) return fail(store::storage_failure("relevé sans identifiant"));
    std::int64_t id = TRY(store::or_storage(insert.integer(0)));
    TRY(store::or_storage(insert.run()));
    return id;
}

// "account_left" or "failed_reading" for a marker between the baseline's reading and now.
CommandResult<std::optional<std::string_view>> find_reading_reason(store::Connection& connection,
                                                                   std::int64_t account_id,
                                                                   const std::string& since,
                                                                   const std::string& until) {
    // ORDER BY outcome = 'failed' sorts false first, so an account_left marker wins over a failed
    // one, then the earliest; both bounds are inclusive.
    auto query = TRY(store::or_storage(connection.cached(
        "SELECT outcome FROM playtime_reading\n"
        "WHERE account_id = ?1 AND outcome IN ('account_left', 'failed') AND read_at >= ?2 AND read_at <= ?3\n"
        "ORDER BY outcome = 'failed', read_at LIMIT 1")));
    TRY(store::or_storage(query.bind(1, account_id)));
    TRY(store::or_storage(query.bind(2, std::string_view(since))));
    TRY(store::or_storage(query.bind(3, std::string_view(until))));
    if (!TRY(store::or_storage(query.step()))) return std::optional<std::string_view>();
    std::string outcome = TRY(store::or_storage(query.text(0)));
    return std::optional<std::string_view>(outcome == "account_left" ? "account_left" : "failed_reading");
}

// Times that cannot be parsed count as a gap; otherwise a gap is at least playtime_gap_seconds
// between the baseline's reading and this one.
bool gap_reason(const std::string& since, const std::string& until) {
    auto from = app::parse_rfc3339(since);
    auto to = app::parse_rfc3339(until);
    if (!from || !to) return true;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*to - *from).count();
    return seconds >= playtime_gap_seconds;
}

CommandResult<std::unordered_map<std::uint32_t, Baseline>> load_baselines(store::Connection& connection,
                                                                          std::int64_t account_id) {
    std::unordered_map<std::uint32_t, Baseline> baselines;
    // The inner join leaves out any baseline whose reading row no longer exists.
    auto query = TRY(store::or_storage(connection.cached(
        "SELECT b.app_id, b.playtime_minutes, b.reading_id, r.read_at, b.missed\n"
        "FROM playtime_baseline b JOIN playtime_reading r ON r.id = b.reading_id\n"
        "WHERE b.account_id = ?1")));
    TRY(store::or_storage(query.bind(1, account_id)));
    while (TRY(store::or_storage(query.step()))) {
        auto app_id = TRY(store::or_storage(query.integer(0)));
        Baseline baseline;
        baseline.minutes = TRY(store::or_storage(query.integer(1)));
        baseline.reading_id = TRY(store::or_storage(query.integer(2)));
        baseline.read_at = TRY(store::or_storage(query.text(3)));
        baseline.missed = TRY(store::or_storage(query.integer(4))) != 0;
        baselines.emplace(static_cast<std::uint32_t>(app_id), std::move(baseline));
    }
    return baselines;
}

}  // namespace

// A marker is written only when tracking covers the request; find_reading_reason turns it into
// failed_reading for intervals that span it.
CommandResult<Unit> record_failed_reading(store::Connection& connection, std::int64_t account_id,
                                          const std::string& started_at, const std::string& finished_at) {
    auto start = TRY(tracked_start(connection, account_id, started_at, finished_at));
    if (!start) return Unit{};
    TRY(insert_reading(connection, account_id, *start, finished_at, "failed"));
    return Unit{};
}

CommandResult<Unit> record_playtime_reading(store::Connection& connection, std::int64_t account_id,
                                            const std::string& started_at, const std::string& finished_at,
                                            const std::vector<SyncedGame>& games) {
    auto start = TRY(tracked_start(connection, account_id, started_at, finished_at));
    if (!start) return Unit{};
    {
        // The latest reading of any outcome bounds the new one, so a request that started before
        // it records nothing.
        auto latest = TRY(store::or_storage(
            connection.cached("SELECT MAX(read_at) FROM playtime_reading WHERE account_id = ?1")));
        TRY(store::or_storage(latest.bind(1, account_id)));
        if (!TRY(store::or_storage(latest.step()))) return fail(store::storage_failure("relevés illisibles"));
        auto last = TRY(store::or_storage(latest.optional_text(0)));
        // Readings never go back in time.
        if (last && *last > *start) return Unit{};
    }
    auto baselines = TRY(load_baselines(connection, account_id));
    // With no baseline yet the reading is a reference: it sets baselines and records no interval.
    std::int64_t reading_id =
        TRY(insert_reading(connection, account_id, *start, finished_at, baselines.empty() ? "reference" : "measured"));

    // Prepared once; ?1 and the reading-wide values are bound before the loop, and only per-game
    // parameters are bound inside it.
    auto drop_unresolved = TRY(store::or_storage(connection.cached(
        "DELETE FROM playtime_unresolved_floor WHERE account_id = ?1 AND app_id = ?2 RETURNING app_id")));
    auto read_floor = TRY(store::or_storage(connection.cached(
        "SELECT playtime_minutes FROM playtime_resume_floor WHERE account_id=?1 AND app_id=?2")));
    auto drop_floor = TRY(store::or_storage(
        connection.cached("DELETE FROM playtime_resume_floor WHERE account_id=?1 AND app_id=?2")));
    auto insert_interval = TRY(store::or_storage(connection.cached(
        "INSERT INTO playtime_interval (account_id, app_id, start_reading_id, end_reading_id, started_at,\n"
        "                               ended_at, minutes, source, quality, reason)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'steam-web-api', ?8, ?9)\n"
        "ON CONFLICT (account_id, app_id, end_reading_id) DO NOTHING")));
    auto upsert_baseline = TRY(store::or_storage(connection.cached(
        "INSERT INTO playtime_baseline (account_id, app_id, playtime_minutes, reading_id, missed)\n"
        "VALUES (?1, ?2, ?3, ?4, 0)\n"
        "ON CONFLICT (account_id, app_id) DO UPDATE SET playtime_minutes = excluded.playtime_minutes,\n"
        "  reading_id = excluded.reading_id, missed = 0")));
    for (auto* statement : {&drop_unresolved, &read_floor, &drop_floor, &insert_interval, &upsert_baseline})
        TRY(store::or_storage(statement->bind(1, account_id)));
    TRY(store::or_storage(insert_interval.bind(4, reading_id)));
    TRY(store::or_storage(insert_interval.bind(6, std::string_view(finished_at))));
    TRY(store::or_storage(upsert_baseline.bind(4, reading_id)));

    // Cached per baseline reading, since the search from that reading's read_at to finished_at is
    // the same for each game that shares it.
    std::unordered_map<std::int64_t, std::optional<std::string_view>> reasons_by_reading;
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(games.size());
    for (const SyncedGame& game : games) {
        // A game without a usable counter is not added to seen, so its existing baseline is marked
        // missed below.
        if (!game.playtime_forever) continue;
        const std::int64_t counter = *game.playtime_forever;
        const std::int64_t app_id = game.app_id;

        drop_unresolved.reset();
        TRY(store::or_storage(drop_unresolved.bind(2, app_id)));
        // DELETE ... RETURNING yields a row only when the game had an unresolved floor; run() then
        // finishes the statement.
        bool was_unresolved = TRY(store::or_storage(drop_unresolved.step()));
        if (was_unresolved) TRY(store::or_storage(drop_unresolved.run()));
        seen.insert(game.app_id);

        std::int64_t new_value = counter;
        auto found = baselines.find(game.app_id);
        // A game met for the first time, or whose floor was unresolved, gets a baseline but no
        // interval.
        if (was_unresolved || found == baselines.end()) {
            read_floor.reset();
            TRY(store::or_storage(read_floor.bind(2, app_id)));
            if (TRY(store::or_storage(read_floor.step()))) {
                // The floor keeps the baseline from falling below what was counted before tracking
                // was turned off: floor 300 and counter 280 give 300. The floor is used once, then
                // dropped.
                new_value = std::max(new_value, TRY(store::or_storage(read_floor.integer(0))));
                TRY(store::or_storage(read_floor.run()));
                drop_floor.reset();
                TRY(store::or_storage(drop_floor.bind(2, app_id)));
                TRY(store::or_storage(drop_floor.run()));
            }
        } else {
            const Baseline& baseline = found->second;
            // An unchanged counter records nothing and keeps the baseline.
            if (counter != baseline.minutes) {
                std::optional<std::int64_t> minutes;
                std::string_view quality = "unknown";
                std::optional<std::string_view> reason;
                // A decrease records an interval of unknown length, minutes left null, with reason
                // counter_decreased.
                if (counter < baseline.minutes) {
                    reason = "counter_decreased";
                } else {
                    minutes = counter - baseline.minutes;
                    auto cached = reasons_by_reading.find(baseline.reading_id);
                    if (cached == reasons_by_reading.end()) {
                        auto looked_up =
                            TRY(find_reading_reason(connection, account_id, baseline.read_at, finished_at));
                        cached = reasons_by_reading.emplace(baseline.reading_id, looked_up).first;
                    }
                    reason = cached->second;
                    // A marker reading comes first, then the game having been missed, then a long
                    // gap; any of them makes the interval interrupted. Baseline 120, counter 150,
                    // none of them: 30 minutes, continuous.
                    if (!reason && baseline.missed) reason = "game_missing";
                    if (!reason && gap_reason(baseline.read_at, finished_at)) reason = "gap";
                    quality = reason ? "interrupted" : "continuous";
                }
                insert_interval.reset();
                TRY(store::or_storage(insert_interval.bind(2, app_id)));
                TRY(store::or_storage(insert_interval.bind(3, baseline.reading_id)));
                TRY(store::or_storage(insert_interval.bind(5, std::string_view(baseline.read_at))));
                if (minutes) TRY(store::or_storage(insert_interval.bind(7, *minutes)));
                else TRY(store::or_storage(insert_interval.bind_null(7)));
                TRY(store::or_storage(insert_interval.bind(8, quality)));
                if (reason) TRY(store::or_storage(insert_interval.bind(9, *reason)));
                else TRY(store::or_storage(insert_interval.bind_null(9)));
                // DO NOTHING when this game already has an interval ending at this reading.
                TRY(store::or_storage(insert_interval.run()));
            }
            // Baseline 120 and counter 90 keep 120, so a later counter of 150 counts 30 minutes,
            // not 60.
            new_value = std::max(counter, baseline.minutes);
        }
        upsert_baseline.reset();
        TRY(store::or_storage(upsert_baseline.bind(2, app_id)));
        TRY(store::or_storage(upsert_baseline.bind(3, new_value)));
        TRY(store::or_storage(upsert_baseline.run()));
    }

    // Games with an earlier baseline that this reading did not list are flagged, and their next
    // increase gets the reason game_missing; baselines first written in this call are not in the
    // map and stay unflagged.
    auto mark_missed = TRY(store::or_storage(
        connection.cached("UPDATE playtime_baseline SET missed = 1 WHERE account_id = ?1 AND app_id = ?2")));
    TRY(store::or_storage(mark_missed.bind(1, account_id)));
    for (const auto& [app_id, baseline] : baselines) {
        if (seen.count(app_id)) continue;
        mark_missed.reset();
        TRY(store::or_storage(mark_missed.bind(2, std::int64_t(app_id))));
        TRY(store::or_storage(mark_missed.run()));
    }
    return Unit{};
}

}  // namespace trelm::steam
