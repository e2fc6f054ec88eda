// The rules a record must meet before it is shown or restored, in their fixed order: the first
// rule broken decides the message. Pure computation on the record. Each list is walked once;
// duplicates and per-game sums go through hashed sets and maps, and only each game's own
// interval pairs are sorted.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "account/account.h"
#include "app/text.h"
#include "backup/backup.h"

namespace trelm::backup {
namespace {

// Every refusal built here carries the InvalidBackup kind, so the rules below differ only in the
// message text they pass.
CommandError refusal(std::string_view message) {
    return CommandError{app::ErrorKind::InvalidBackup, std::string(message)};
}

// These caps bound each list in rule 4. max_list also bounds the running sum of members across all
// collections.
constexpr std::size_t max_list = 500'000;
constexpr std::size_t max_collections = 10'000;
constexpr std::size_t max_collection_name = 120;
// A running total of interval minutes that reaches this value is refused, not only one that
// exceeds it, because the check below uses >=.
constexpr std::uint64_t max_total_minutes = 4'294'967'296;

// Only these two outcomes may open an interval or be named by a baseline. Readings with the
// outcome failed or account_left are valid entries but never usable.
bool usable_outcome(const BackupReading& reading) {
    return reading.outcome == "measured" || reading.outcome == "reference";
}

// A name is refused when it is empty, when trimming would shorten it (white space at either end),
// when it has more than 120 scalar values (counted as code points, not bytes), or when it holds a
// control character.
bool valid_collection_name(std::string_view name) {
    return !name.empty() && app::trim_white_space(name).size() == name.size() &&
           app::count_scalar_values(name) <= max_collection_name && !app::has_control_character(name);
}

// Readings are ordered by comparing their texts. This works only because both passed
// is_canonical_timestamp and so share one fixed-width spelling. Equal times pass. An account_left
// reading must have source trelm and no start. Every other reading needs source steam-web-api, a
// canonical start no later than read_at, and the outcome failed, measured or reference.
bool valid_reading(const BackupReading& reading, const BackupReading* previous) {
    if (!is_canonical_timestamp(reading.read_at)) return false;
    if (previous && reading.read_at < previous->read_at) return false;
    if (reading.outcome == "account_left") return reading.source == "trelm" && !reading.started_at;
    return reading.source == "steam-web-api" && reading.started_at &&
           (reading.outcome == "failed" || usable_outcome(reading)) &&
           is_canonical_timestamp(*reading.started_at) && *reading.started_at <= reading.read_at;
}

// Minutes being present does not mean they are non-zero here. The interval loop refuses a present
// zero separately. An absent reason never equals counter_decreased, so an unknown interval without
// a reason fails.
bool valid_quality(const BackupInterval& interval) {
    const auto& reason = interval.reason;
    if (interval.quality == "unknown") return reason == "counter_decreased" && !interval.minutes;
    if (interval.quality == "interrupted")
        return interval.minutes && reason &&
               (*reason == "gap" || *reason == "failed_reading" || *reason == "account_left" ||
                *reason == "game_missing");
    if (interval.quality == "continuous") return interval.minutes && !reason;
    return false;
}

// One accumulator per game. Its pairs of reading indices take in every interval of the game, so
// overlap can be checked per game.
struct GameIntervals {
    std::uint64_t minutes = 0;  // of the intervals that start at or after the last reference
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
};

}  // namespace

// Re-formatting the parsed instant and requiring byte-identical text refuses every spelling the
// formatter would not produce. That is what lets later code order accepted timestamps by plain
// string comparison.
bool is_canonical_timestamp(std::string_view text) {
    // Only the one 20-character form can pass; anything else is refused before it is parsed.
    if (text.size() != 20) return false;
    auto instant = app::parse_rfc3339(text);
    if (!instant) return false;
    auto days = std::chrono::floor<std::chrono::days>(*instant);
    int year = static_cast<int>(std::chrono::year_month_day(days).year());
    if (year < 1970 || year > 2100) return false;
    return app::format_rfc3339_seconds(*instant) == text;
}

// Scans backwards, so the newest reference wins. Example: the outcomes measured, reference,
// measured, reference give 3. It returns 0 both when no reading is a reference and when index 0 is
// the only one. Either way every interval then has start >= 0 and counts toward its game's
// minutes.
std::size_t last_reference_index(const std::vector<BackupReading>& readings) {
    for (std::size_t i = readings.size(); i > 0; --i)
        if (readings[i - 1].outcome == "reference") return i - 1;
    return 0;
}

// Only neighbours are compared, so the pairs must already be sorted by start. Touching pairs pass:
// with (2,5) then (5,7), 5 < 5 is false. With (2,5) then (4,7), 4 < 5 reports an overlap.
bool has_overlap(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
    for (std::size_t i = 1; i < pairs.size(); ++i)
        if (pairs[i].first < pairs[i - 1].second) return true;
    return false;
}

// The rules run in their numbered order and return at the first failure. A file that belongs to
// another account and is also too large is therefore refused as other_account.
CommandResult<Unit> validate_backup(const Backup& b, std::string_view expected_steam_id) {
    auto invalid = [] { return fail(refusal(messages::invalid_file)); };

    // 1–3: what the file is and whose.
    if (b.format != backup_format || b.version != backup_version) return invalid();
    // The id must already be in the exact form the validator returns. A valid id written in any
    // other form is still refused as an invalid file.
    auto normalised = account::validate_steam_id(b.steam_id);
    if (!normalised.ok() || normalised.value() != b.steam_id) return invalid();
    if (b.steam_id != expected_steam_id) return fail(refusal(messages::other_account));

    // 4: sizes.
    if (b.favorites.size() > max_list || b.collections.size() > max_collections ||
        b.readings.size() > max_list || b.baselines.size() > max_list || b.intervals.size() > max_list ||
        b.resume_floors.size() > max_list)
        return fail(refusal(messages::too_large));
    // The member count of all collections together is checked inside the loop, so the scan stops
    // at the first collection that pushes the sum over the cap.
    std::size_t members = 0;
    for (const auto& collection : b.collections) {
        members += collection.app_ids.size();  // at most 16 Mi entries fit in 32 MiB: no wrap
        if (members > max_list) return fail(refusal(messages::too_large));
    }

    // 5.
    if (b.tracking_enabled_since && !is_canonical_timestamp(*b.tracking_enabled_since)) return invalid();

    // 6: favourites, app id 0 included.
    std::unordered_set<std::uint32_t> seen;
    // One set is reused for favourites, for each collection, and then for baselines with floors.
    // It is reserved for the larger of the first and last uses.
    seen.reserve(std::max({b.favorites.size(), b.baselines.size() + b.resume_floors.size()}));
    for (std::uint32_t app_id : b.favorites)
        if (!seen.insert(app_id).second) return invalid();

    // 7: collections; two may share a name and members.
    for (const auto& collection : b.collections) {
        if (!valid_collection_name(collection.name)) return invalid();
        // The set is emptied per collection, so duplicates are caught only within one collection.
        // Unlike favourites, a collection may not hold app id 0.
        seen.clear();
        for (std::uint32_t app_id : collection.app_ids)
            if (app_id == 0 || !seen.insert(app_id).second) return invalid();
    }

    // 8: readings, in time order (equal times allowed).
    for (std::size_t i = 0; i < b.readings.size(); ++i)
        if (!valid_reading(b.readings[i], i > 0 ? &b.readings[i - 1] : nullptr)) return invalid();

    // 9–11: one baseline or one floor per game, never both.
    seen.clear();
    // Baseline ids and then floor ids go into the same set. A game listed in both lists fails as a
    // duplicate insert.
    for (const auto& baseline : b.baselines) {
        if (!seen.insert(baseline.app_id).second) return invalid();
        // The baseline's reading index must be in range and must name a measured or reference
        // reading.
        if (baseline.reading >= b.readings.size() || !usable_outcome(b.readings[baseline.reading]))
            return invalid();
    }
    for (const auto& floor : b.resume_floors)
        if (!seen.insert(floor.app_id).second) return invalid();
    // Baselines require tracking_enabled_since. Resume floors are accepted without it.
    if (!b.tracking_enabled_since && !b.baselines.empty()) return invalid();

    // 12–13: intervals.
    std::size_t last_reference = last_reference_index(b.readings);
    std::unordered_map<std::uint32_t, GameIntervals> games;
    games.reserve(b.baselines.size() + b.resume_floors.size() + 16);
    std::uint64_t total = 0;
    for (const auto& interval : b.intervals) {
        // Both indices must be in range, and the start must come strictly before the end. An
        // interval over a single reading is refused.
        if (interval.start >= b.readings.size() || interval.end >= b.readings.size() ||
            interval.start >= interval.end)
            return invalid();
        const BackupReading& start = b.readings[interval.start];
        const BackupReading& end = b.readings[interval.end];
        // An interval may open at a reference or a measured reading but must close at a measured
        // one.
        if (!usable_outcome(start) || end.outcome != "measured") return invalid();
        if (interval.started_at != start.read_at || interval.ended_at != end.read_at) return invalid();
        if (interval.source != "steam-web-api" || !valid_quality(interval)) return invalid();
        // An absent count contributes 0. A present count of 0 is refused on the next line.
        std::uint64_t minutes = interval.minutes.value_or(0);
        if (interval.minutes && minutes == 0) return invalid();
        total += minutes;
        // This total runs across all games, not per game.
        if (total >= max_total_minutes) return invalid();
        GameIntervals& game = games[interval.app_id];
        // Only intervals starting at or after the newest reference add minutes. Every interval
        // still enters the pairs for the overlap check.
        if (interval.start >= last_reference) game.minutes += minutes;
        game.pairs.emplace_back(interval.start, interval.end);
    }

    // 14: intervals of one game may touch but not overlap.
    for (auto& [app_id, game] : games) {
        // Pairs sort by start, then by end, which is the order has_overlap needs.
        std::sort(game.pairs.begin(), game.pairs.end());
        if (has_overlap(game.pairs)) return invalid();
    }

    // 15–16: a counter is never below what its game's intervals measured since the reference.
    for (const auto& baseline : b.baselines) {
        auto found = games.find(baseline.app_id);
        // A baseline whose game has no intervals passes with no further checks.
        if (found == games.end()) continue;
        // Sorted by start, then end; ends rise with starts since pairs do not overlap.
        if (found->second.pairs.back().second > baseline.reading) return invalid();
        // Example: intervals since the reference measured 30 and 45 minutes, giving 75. A baseline
        // of 70 minutes is refused.
        if (baseline.playtime_minutes < found->second.minutes) return invalid();
    }
    for (const auto& floor : b.resume_floors) {
        auto found = games.find(floor.app_id);
        // Unlike a baseline, a resume floor whose game has no intervals is refused.
        if (found == games.end() || floor.playtime_minutes < found->second.minutes) return invalid();
    }
    return Unit{};
}

// The limit is one day after now, formatted the same way as stored timestamps, so a string
// comparison orders it correctly. The start fields need no check here: validation already bound
// each one to be at or before a read_at tested below.
CommandResult<Unit> reject_future_readings(const Backup& b, app::Instant now) {
    std::string limit = app::format_rfc3339_seconds(now + std::chrono::seconds(86'400));
    auto refuse = [] { return fail(refusal(messages::future_dates)); };
    for (const auto& reading : b.readings)
        if (reading.read_at > limit) return refuse();
    for (const auto& interval : b.intervals)
        if (interval.ended_at > limit) return refuse();
    if (b.tracking_enabled_since && *b.tracking_enabled_since > limit) return refuse();
    return Unit{};
}

// The checks go from cheap to costly: byte size, then the scan, then full validation, then future
// dates. A bad version gets its own message; other scan failures read as an invalid file. TRY
// returns the first failure unchanged.
CommandResult<Backup> parse_backup(std::string_view text, std::string_view expected_steam_id,
                                   app::Instant now) {
    if (text.size() > max_backup_bytes) return fail(refusal(messages::too_large));
    BackupScan scan = scan_backup(text);
    if (!scan.lexical_ok || !scan.top_is_object || !scan.format_ok) return fail(refusal(messages::invalid_file));
    if (!scan.version_ok) return fail(refusal(messages::version));
    if (!scan.record) return fail(refusal(messages::invalid_file));
    TRY(validate_backup(*scan.record, expected_steam_id));
    TRY(reject_future_readings(*scan.record, now));
    return std::move(*scan.record);
}

}  // namespace trelm::backup
