// `playtime_summary`: the tracking state the playtime settings show, read from one account's
// readings and intervals. Writes nothing; runs inside or outside the caller's transaction.
// Months are counted in the computer's local time zone (localtime_r reads TZ, not the locale).
#include <ctime>
#include <unordered_set>

#include "steam/steam.h"

namespace trelm::steam {
namespace {

using app::CommandResult;

// Saturates a 64-bit database value into the 32-bit fields of TrackingState. Negatives become 0
// and anything above 4294967295 becomes 4294967295, so a SUM of 5000000000 minutes reports
// 4294967295 instead of wrapping.
std::uint32_t clamp_u32(std::int64_t value) {
    if (value < 0) return 0;
    if (value > 4294967295) return 4294967295u;
    return static_cast<std::uint32_t>(value);
}

// Year * 12 + month in local time, or nothing for a text that is not RFC 3339.
std::optional<std::int64_t> local_month(std::string_view text) {
    auto instant = app::parse_rfc3339(text);
    if (!instant) return std::nullopt;
    // Flooring to whole seconds lets the instant fit the time_t that localtime_r needs; the
    // dropped fraction cannot change the month.
    std::time_t seconds = std::chrono::floor<std::chrono::seconds>(*instant).time_since_epoch().count();
    std::tm parts{};
    // A conversion failure is handled like unparsable text: that reading simply adds no month.
    if (!localtime_r(&seconds, &parts)) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0, so each calendar month gets its own key, e.g.
    // year index 124 and month index 2 give 1490. Only distinctness matters, because the keys go
    // into a set.
    return std::int64_t(parts.tm_year) * 12 + parts.tm_mon;
}

}  // namespace

// Runs five read-only queries one after another and fills one TrackingState. Any storage error
// returns early through TRY, so a failure never yields a partial state.
CommandResult<TrackingState> playtime_summary(store::Connection& connection, std::int64_t account_id) {
    TrackingState state;
    {
        // With no playtime_tracking row, enabled_since stays empty, and the next query's ?2 IS
        // NULL branch then lets every reading count.
        auto query = TRY(store::or_storage(connection.cached("SELECT enabled_at FROM playtime_tracking WHERE account_id = ?1")));
        TRY(store::or_storage(query.bind(1, account_id)));
        if (TRY(store::or_storage(query.step()))) state.enabled_since = TRY(store::or_storage(query.text(0)));
    }
    {
        // MIN covers every reference or measured reading and gives history_since. MAX with the
        // CASE considers only readings at or after the enabled date, so last_reading_at ignores
        // readings from before tracking was last turned on.
        auto query = TRY(store::or_storage(connection.cached(
            "SELECT MIN(read_at), MAX(CASE WHEN ?2 IS NULL OR read_at >= ?2 THEN read_at END)\n"
            "FROM playtime_reading WHERE account_id = ?1 AND outcome IN ('reference', 'measured')")));
        TRY(store::or_storage(query.bind(1, account_id)));
        TRY(store::or_storage(query.bind(2, state.enabled_since)));
        // An aggregate without GROUP BY returns one row even when no reading matches, so a missing
        // row is reported as a storage failure.
        if (!TRY(store::or_storage(query.step()))) return fail(store::storage_failure("relevés illisibles"));
        state.history_since = TRY(store::or_storage(query.optional_text(0)));
        state.last_reading_at = TRY(store::or_storage(query.optional_text(1)));
    }
    {
        // SUM over only NULLs is NULL, so COALESCE turns it into 0. COUNT(*) - COUNT(minutes)
        // counts intervals with unknown minutes. Example: (app 10, 30), (app 10, NULL), (app 20,
        // 15) give 45 minutes, 1 unknown, 2 games and has_history true.
        auto query = TRY(store::or_storage(connection.cached(
            "SELECT COALESCE(SUM(minutes), 0), COUNT(*) - COUNT(minutes),\n"
            "       COUNT(DISTINCT CASE WHEN minutes IS NOT NULL THEN app_id END), COUNT(*)\n"
            "FROM playtime_interval WHERE account_id = ?1")));
        TRY(store::or_storage(query.bind(1, account_id)));
        if (!TRY(store::or_storage(query.step()))) return fail(store::storage_failure("intervalles illisibles"));
        state.measured_minutes = clamp_u32(TRY(store::or_storage(query.integer(0))));
        state.unknown_intervals = clamp_u32(TRY(store::or_storage(query.integer(1))));
        state.games = clamp_u32(TRY(store::or_storage(query.integer(2))));
        // has_history depends on intervals only; readings without any interval leave it false.
        state.has_history = TRY(store::or_storage(query.integer(3))) > 0;
    }
    {
        // One pass serves the months and the periods.
        auto query = TRY(store::or_storage(connection.cached(
            "SELECT read_at, outcome = 'reference' FROM playtime_reading\n"
            "WHERE account_id = ?1 AND outcome IN ('reference', 'measured') ORDER BY read_at, id")));
        TRY(store::or_storage(query.bind(1, account_id)));
        std::unordered_set<std::int64_t> months;
        bool joined = false;  // the last period has a measured reading
        while (TRY(store::or_storage(query.step()))) {
            std::string read_at = TRY(store::or_storage(query.text(0)));
            bool reference = TRY(store::or_storage(query.integer(1))) != 0;
            // Every valid reading adds its month, references included, whatever period handling
            // follows.
            if (auto month = local_month(read_at)) months.insert(*month);
            // The first reading opens a period. A measured reading extends the current period. A
            // reference with no measured reading since then restarts the current period. A
            // reference after measured ones opens a new period. Example: R1 R2 M3 M4 R5 M6 gives
            // {R2..M4} and {R5..M6}.
            if (state.periods.empty()) {
                state.periods.push_back({read_at, read_at, false});
                joined = false;
            } else if (!reference) {
                state.periods.back().to = read_at;
                joined = true;
            } else if (!joined) {
                state.periods.back().from = read_at;
                state.periods.back().to = read_at;
            } else {
                state.periods.push_back({read_at, read_at, false});
                joined = false;
            }
        }
        // One month per distinct local month key.
        state.months = clamp_u32(static_cast<std::int64_t>(months.size()));
        // Only the last period can be ongoing: it is ongoing when its start is not earlier than
        // enabled_since, compared as strings. With no enabled date, every period keeps ongoing
        // false.
        if (!state.periods.empty() && state.enabled_since)
            state.periods.back().ongoing = !(state.periods.back().from < *state.enabled_since);
    }
    {
        // Intervals are listed by end time, with app id breaking ties.
        auto query = TRY(store::or_storage(connection.cached(
            "SELECT app_id, started_at, ended_at, minutes FROM playtime_interval WHERE account_id = ?1\n"
            "ORDER BY ended_at, app_id")));
        TRY(store::or_storage(query.bind(1, account_id)));
        while (TRY(store::or_storage(query.step()))) {
            TrackingInterval interval;
            auto app_id = TRY(store::or_storage(query.integer(0)));
            // Unlike the counts, an out-of-range app id or minute value is not clamped; it fails
            // the whole summary.
            if (app_id < 0 || app_id > 4294967295) return fail(store::storage_failure("intervalle illisible"));
            interval.app_id = static_cast<std::uint32_t>(app_id);
            interval.started_at = TRY(store::or_storage(query.text(1)));
            interval.ended_at = TRY(store::or_storage(query.text(2)));
            auto minutes = TRY(store::or_storage(query.optional_integer(3)));
            // NULL minutes stay empty; that empty value is what unknown_intervals counts.
            if (minutes) {
                if (*minutes < 0 || *minutes > 4294967295) return fail(store::storage_failure("intervalle illisible"));
                interval.minutes = static_cast<std::uint32_t>(*minutes);
            }
            state.intervals.push_back(std::move(interval));
        }
    }
    return state;
}

// Converts TrackingState to JSON with camelCase keys. Each empty optional becomes JSON null, so
// clients always see every key.
app::Json tracking_state_json(const TrackingState& state) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? app::Json(*text) : app::Json(nullptr);
    };
    app::Json json = app::Json::object();
    json["enabledSince"] = text_or_null(state.enabled_since);
    json["lastReadingAt"] = text_or_null(state.last_reading_at);
    json["historySince"] = text_or_null(state.history_since);
    json["measuredMinutes"] = state.measured_minutes;
    json["unknownIntervals"] = state.unknown_intervals;
    json["months"] = state.months;
    json["games"] = state.games;
    json["hasHistory"] = state.has_history;
    app::Json periods = app::Json::array();
    for (const auto& period : state.periods) {
        app::Json item = app::Json::object();
        item["from"] = period.from;
        item["to"] = period.to;
        item["ongoing"] = period.ongoing;
        periods.push_back(std::move(item));
    }
    json["periods"] = std::move(periods);
    app::Json intervals = app::Json::array();
    for (const auto& interval : state.intervals) {
        app::Json item = app::Json::object();
        item["appId"] = interval.app_id;
        item["startedAt"] = interval.started_at;
        item["endedAt"] = interval.ended_at;
        // Unknown minutes serialise as null, not 0, which keeps them apart from a measured zero.
        item["minutes"] = interval.minutes ? app::Json(*interval.minutes) : app::Json(nullptr);
        intervals.push_back(std::move(item));
    }
    json["intervals"] = std::move(intervals);
    return json;
}

}  // namespace trelm::steam
