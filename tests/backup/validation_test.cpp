// The checks of a backup in their order, each with the message it gives.
#include <gtest/gtest.h>

#include "backup_fixture.h"

namespace trelm::backup {
namespace {

using testing::backup_steam_id;
using testing::full_backup;

// 2024-05-02T12:00:00Z: a day after the fixture's readings.
const app::Instant fixture_now = *app::parse_rfc3339("2024-05-02T12:00:00Z");

// Turns a result into an empty string on success or its error message otherwise, so each
// expectation compares against "" to mean accepted.
std::string message_of(const CommandResult<Unit>& result) { return result.ok() ? "" : result.error().message; }

// Checks an in-memory Backup against the fixture's account only; no text reading and no clock are
// involved, so the size and future-date rules do not apply here.
std::string validate(const Backup& b) { return message_of(validate_backup(b, backup_steam_id)); }

// Reads text as an import would, with the fixture's clock by default; a caller passes another
// instant to move the future-date limit.
std::string parse(std::string_view text, app::Instant now = fixture_now) {
    // Any refusal must carry kind InvalidBackup. EXPECT_EQ is non-fatal, so the message is still
    // returned and compared by the caller.
    auto parsed = parse_backup(text, backup_steam_id, now);
    if (!parsed.ok()) {
        EXPECT_EQ(parsed.error().kind, app::ErrorKind::InvalidBackup);
        return parsed.error().message;
    }
    return "";
}

// The generic message shared by most structural rules; rules with their own message (size,
// version, account, future dates) are compared to that message instead.
const std::string invalid(messages::invalid_file);

// Both records pass direct validation, and the full one also survives a write-then-parse round
// trip.
TEST(BackupValidation, AcceptsTheFullRecordAndTheEmptyOne) {
    EXPECT_EQ(validate(full_backup()), "");
    EXPECT_EQ(validate(testing::empty_backup()), "");
    EXPECT_EQ(parse(write_backup_text(full_backup())), "");
}

TEST(BackupValidation, SizeRuleCountsBytesBeforeReading) {
    std::string text = write_backup_text(full_backup());
    // Pads the written text with spaces so its length equals max_backup_bytes exactly; the
    // assertion pins that limit at 33,554,432 bytes.
    std::string exact = text + std::string(max_backup_bytes - text.size(), ' ');
    ASSERT_EQ(exact.size(), 33'554'432u);
    // Trailing white space at the limit is still accepted, so the padding itself is legal and only
    // the byte count decides the next case.
    EXPECT_EQ(parse(exact), "");
    // One byte more, even of white space: refused before any reading.
    EXPECT_EQ(parse(exact + " "), messages::too_large);
    // Multi-byte characters count by their bytes.
    std::string accents = text + std::string(" ") ;
    // 33,554,431 bytes plus the two bytes of the appended character make 33,554,433, one byte over
    // the limit although one character fewer than the padded text plus a space.
    accents.resize(max_backup_bytes - 1, ' ');
    EXPECT_EQ(parse(accents + "\xC3\xA9"), messages::too_large);
}

TEST(BackupValidation, FormatThenVersionThenRecordThenAccount) {
    std::string text = write_backup_text(full_backup());
    // Replaces only the first occurrence of `from` in a fresh copy; each edit relies on the
    // written text containing that exact spelling.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string edited = text;
        return edited.replace(edited.find(from), from.size(), to);
    };
    const std::string version_2 = with("\"version\": 1", "\"version\": 2");
    EXPECT_EQ(parse(version_2), messages::version);
    // A float 1.0, a string "1" and, on the next line, a removed version field all count as
    // version problems rather than invalid files.
    EXPECT_EQ(parse(with("\"version\": 1", "\"version\": 1.0")), messages::version);
    EXPECT_EQ(parse(with("\"version\": 1", "\"version\": \"1\"")), messages::version);
    EXPECT_EQ(parse(with("\"version\": 1,", "")), messages::version);
    // A broken record of version 2 is a version problem; of another format, an invalid file.
    EXPECT_EQ(parse(with("\"version\": 1", "\"version\": 2, \"extra\": 0")), messages::version);
    // A changed format name with version 1 is an invalid file, not a version problem.
    EXPECT_EQ(parse(with("trelm-personal-backup", "autre")), invalid);
    std::string other_format = version_2;
    // 21 is the length of "trelm-personal-backup", so the whole format name is replaced.
    other_format.replace(other_format.find("trelm-personal-backup"), 21, "autre");
    // Another format with version 2 is still an invalid file, so the format is judged before the
    // version.
    EXPECT_EQ(parse(other_format), invalid);
    // The lexical rules hold in the generic reading too.
    EXPECT_EQ(parse("\xEF\xBB\xBF" + version_2), invalid);
    EXPECT_EQ(parse(version_2 + " 1"), invalid);
    EXPECT_EQ(parse(with("\"version\": 1", "\"version\": 1, \"extra\": 0")), invalid);

    // A well-formed id of another account gets its own message.
    EXPECT_EQ(parse(with(backup_steam_id, "76561197960265730")), messages::other_account);
    // A profile address or an id with a leading space is not a well-formed id, so the result is an
    // invalid file rather than another account.
    EXPECT_EQ(parse(with(backup_steam_id, "https://steamcommunity.com/profiles/76561197960265729")), invalid);
    EXPECT_EQ(parse(with(backup_steam_id, " 76561197960265729")), invalid);
    // Another account's file that is also too large in its lists: the account speaks first.
    Backup big = full_backup();
    big.steam_id = "76561197960265730";
    // 500,001 favorites is one over the list limit shown in ListLimits.
    big.favorites.resize(500'001);
    EXPECT_EQ(validate(big), messages::other_account);
}

TEST(BackupValidation, ListLimits) {
    // Starts from the empty record so that only the edited list can break a rule.
    auto too_many = [](auto edit) {
        Backup b = testing::empty_backup();
        edit(b);
        return validate(b);
    };
    // Favorites, readings, intervals and resume floors each allow at most 500,000 entries; the
    // collections themselves allow at most 10,000.
    EXPECT_EQ(too_many([](Backup& b) { b.favorites.resize(500'001); }), messages::too_large);
    EXPECT_EQ(too_many([](Backup& b) { b.collections.resize(10'001, {"a", {}}); }), messages::too_large);
    EXPECT_EQ(too_many([](Backup& b) { b.readings.resize(500'001); }), messages::too_large);
    EXPECT_EQ(too_many([](Backup& b) { b.intervals.resize(500'001); }), messages::too_large);
    EXPECT_EQ(too_many([](Backup& b) { b.resume_floors.resize(500'001); }), messages::too_large);
    // Neither collection alone exceeds 500,000 ids, yet 2 × 250,001 = 500,002 ids in all are
    // refused, so the members of all collections count together.
    EXPECT_EQ(too_many([](Backup& b) {
                  b.collections.assign(2, {"a", std::vector<std::uint32_t>(250'001, 1)});
              }),
              messages::too_large);
    // Exactly at the limit the list is judged by the later rules (here: all zero, all equal).
    EXPECT_EQ(too_many([](Backup& b) { b.favorites.resize(500'000); }), invalid);
}

TEST(BackupValidation, CanonicalTimes) {
    // Only whole-second UTC times in the exact form with uppercase T and Z and two-digit fields
    // are canonical, within years 1970 to 2100 inclusive. Fractions, any offset (even +00:00),
    // lowercase, a space separator, impossible days, a 60th second and the empty string are all
    // refused.
    const std::pair<const char*, bool> cases[] = {
        {"2024-05-01T10:00:00Z", true},       {"1970-01-01T00:00:00Z", true},
        {"2100-12-31T23:59:59Z", true},       {"1969-12-31T23:59:59Z", false},
        {"2101-01-01T00:00:00Z", false},      {"2024-05-01T10:00:00.000Z", false},
        {"2024-05-01T12:00:00+02:00", false}, {"2024-05-01T10:00:00+00:00", false},
        {"2024-05-01t10:00:00z", false},      {"2024-05-01 10:00:00Z", false},
        {"2024-02-30T10:00:00Z", false},      {"2024-05-01T23:59:60Z", false},
        {"2024-5-01T10:00:00Z", false},       {"", false},
    };
    for (const auto& [text, canonical] : cases) EXPECT_EQ(is_canonical_timestamp(text), canonical) << text;

    Backup b = full_backup();
    // A non-canonical time in a single field makes the whole record an invalid file.
    b.tracking_enabled_since = "2024-05-01T09:00:00.5Z";
    EXPECT_EQ(validate(b), invalid);
}

TEST(BackupValidation, FavouritesAndCollections) {
    // Worked sizes: 120 of the two-byte character is 240 bytes and passes; 121 is 242 bytes and
    // fails.
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", e_acute = "\xC3\xA9";
    std::string name_120, name_121;
    for (int i = 0; i < 120; ++i) name_120 += e_acute;
    name_121 = name_120 + e_acute;
    // Leading or trailing white space of any kind is refused, and so are a tab inside and the
    // empty name. A no-break space between other characters and a trailing zero-width space are
    // accepted.
    const std::pair<std::string, bool> names[] = {
        {name_120, true},          {name_121, false},        {" Jeux", false},
        {"Jeux ", false},          {nbsp + "Jeux", false},   {"Jeux" + ideographic, false},
        {"Jeux\tsolo", false},     {"Jeux\xC2\x85", false},  {"", false},
        {"Jeux " + nbsp + "x", true}, {"Jeux\xE2\x80\x8B", true},  // zero-width space is not White_Space
    };
    for (const auto& [name, accepted] : names) {
        Backup b = full_backup();
        b.collections[0].name = name;
        EXPECT_EQ(validate(b), accepted ? "" : invalid) << name;
    }
    Backup b = full_backup();
    // Each of the three edits below is applied alone to a fresh full record and is enough to
    // refuse it.
    b.favorites.push_back(20);
    EXPECT_EQ(validate(b), invalid);
    b = full_backup();
    // App id 0 is not accepted as a collection member.
    b.collections[0].app_ids.push_back(0);
    EXPECT_EQ(validate(b), invalid);
    b = full_backup();
    b.collections[0].app_ids.push_back(10);
    EXPECT_EQ(validate(b), invalid);
}

TEST(BackupValidation, Readings) {
    // Edits one reading of a fresh full record in place, so each case breaks exactly one rule.
    auto with_reading = [](std::size_t index, auto edit) {
        Backup b = full_backup();
        edit(b.readings[index]);
        return validate(b);
    };
    auto at = [](const char* started, const char* read) {
        // Sets both times of a reading together so that only their relation to each other and to
        // the other readings changes.
        return [=](BackupReading& r) { r.started_at = started, r.read_at = read; };
    };
    EXPECT_EQ(with_reading(2, at("2024-05-01T11:00:00Z", "2024-05-01T11:00:00Z")), "");  // same time as before
    EXPECT_EQ(with_reading(2, at("2024-05-01T10:00:00Z", "2024-05-01T10:59:59Z")), invalid);
    // A reading with no start time is refused.
    EXPECT_EQ(with_reading(2, [](BackupReading& r) { r.started_at.reset(); }), invalid);
    EXPECT_EQ(with_reading(4, [](BackupReading& r) { r.started_at = "2024-05-01T14:00:00Z"; }), invalid);
    EXPECT_EQ(with_reading(4, [](BackupReading& r) { r.source = "steam-web-api"; }), invalid);
    EXPECT_EQ(with_reading(2, [](BackupReading& r) { r.source = "trelm"; }), invalid);
    EXPECT_EQ(with_reading(2, [](BackupReading& r) { r.outcome = "skipped"; }), invalid);
    // A start time of 12:00:00 passes but one second later fails, so this bound is inclusive at
    // the whole second.
    EXPECT_EQ(with_reading(2, [](BackupReading& r) { r.started_at = "2024-05-01T12:00:01Z"; }), invalid);
    EXPECT_EQ(with_reading(2, [](BackupReading& r) { r.started_at = "2024-05-01T12:00:00Z"; }), "");
}

TEST(BackupValidation, BaselinesAndFloors) {
    Backup b = full_backup();
    b.resume_floors.push_back({10, 500});  // a game with a baseline and a floor
    EXPECT_EQ(validate(b), invalid);
    b = full_backup();
    b.resume_floors.push_back({99, 0});  // a floor without interval
    EXPECT_EQ(validate(b), invalid);
    b = full_backup();
    // Without a tracking start, baselines are refused; once the baselines are cleared too, the
    // record passes, so baselines require the tracking start.
    b.tracking_enabled_since.reset();
    EXPECT_EQ(validate(b), invalid);
    b.baselines.clear();
    EXPECT_EQ(validate(b), "");
    b = full_backup();
    b.baselines[0].reading = 2;  // a failed reading
    EXPECT_EQ(validate(b), invalid);
    // An index of 5 is refused as well.
    b.baselines[0].reading = 5;
    EXPECT_EQ(validate(b), invalid);
    b = full_backup();
    b.baselines.push_back({10, 100, 3, true});
    EXPECT_EQ(validate(b), invalid);
    b = full_backup();
    b.baselines[0].playtime_minutes = 49;  // below the 50 minutes of its intervals
    EXPECT_EQ(validate(b), invalid);
    b = full_backup();
    b.baselines[0].reading = 1;  // before the end of its second interval
    EXPECT_EQ(validate(b), invalid);
}

// Builds readings one hour apart from 01:00, each started and read at the same instant by the
// Steam Web API, with tracking from midnight. The hour is zero-padded to two digits, so one day
// fits at most 23 outcomes.
Backup with_readings(std::initializer_list<const char*> outcomes) {
    Backup b = testing::empty_backup();
    b.tracking_enabled_since = "2024-05-01T00:00:00Z";
    int hour = 1;
    for (const char* outcome : outcomes) {
        std::string at = "2024-05-01T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":00:00Z";
        b.readings.push_back({at, at, outcome, "steam-web-api"});
        ++hour;
    }
    return b;
}

// Takes both times from the read_at of its start and end readings, so `start` and `end` must index
// existing readings. With minutes the interval is continuous and has no reason; without minutes it
// is unknown with reason counter_decreased.
BackupInterval interval(const Backup& b, std::uint32_t app_id, std::uint64_t start, std::uint64_t end,
                        std::optional<std::uint32_t> minutes = 10) {
    return {app_id, start, end, b.readings[start].read_at, b.readings[end].read_at, minutes, "steam-web-api",
            minutes ? "continuous" : "unknown", minutes ? std::nullopt : std::optional<std::string>("counter_decreased")};
}

TEST(BackupValidation, IntervalsTouchButNeverOverlap) {
    Backup b = with_readings({"reference", "measured", "measured", "measured"});
    // The same game may touch at reading 2 but not overlap; different games may overlap freely.
    b.intervals = {interval(b, 1, 0, 2), interval(b, 1, 2, 3)};
    EXPECT_EQ(validate(b), "");
    b.intervals = {interval(b, 1, 0, 2), interval(b, 1, 1, 3)};
    EXPECT_EQ(validate(b), invalid);
    b.intervals = {interval(b, 1, 0, 2), interval(b, 2, 1, 3)};
    EXPECT_EQ(validate(b), "");
    // Sharing an end reading is refused even when the longer interval is listed second, so order
    // in the list does not matter.
    b.intervals = {interval(b, 1, 1, 3), interval(b, 1, 0, 3)};  // the same end reading
    EXPECT_EQ(validate(b), invalid);
}

TEST(BackupValidation, IntervalRules) {
    // Indices: 0 reference, 1 measured, 2 failed, 3 measured, 4 reference. Each case starts from
    // the single valid interval (0, 1).
    Backup base = with_readings({"reference", "measured", "failed", "measured", "reference"});
    auto check = [&](auto edit) {
        Backup b = base;
        b.intervals = {interval(b, 1, 0, 1)};
        edit(b, b.intervals[0]);
        return validate(b);
    };
    EXPECT_EQ(check([](Backup&, BackupInterval&) {}), "");
    EXPECT_EQ(check([](Backup& b, BackupInterval& i) { i = interval(b, 1, 3, 4); }), invalid);  // ends on a reference
    EXPECT_EQ(check([](Backup& b, BackupInterval& i) { i = interval(b, 1, 2, 3); }), invalid);  // starts on a failure
    // An interval must span at least one step; start equal to end is refused.
    EXPECT_EQ(check([](Backup& b, BackupInterval& i) { i = interval(b, 1, 1, 1); }), invalid);
    // An end index past the five readings is refused.
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.end = 9; }), invalid);
    // The interval's time must equal its start reading's read_at; one second off is refused.
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.started_at = "2024-05-01T01:00:01Z"; }), invalid);
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.source = "trelm"; }), invalid);
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.minutes = 0; }), invalid);
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.quality = "unknown", i.reason = "counter_decreased"; }),
              invalid);  // unknown with 5 minutes
    // Interrupted quality needs exactly the reason gap; the next lines refuse a wrong reason, no
    // reason, and any other quality.
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.quality = "interrupted", i.reason = "gap"; }), "");
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.quality = "interrupted", i.reason = "counter_decreased"; }),
              invalid);
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.quality = "interrupted"; }), invalid);
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.reason = "gap"; }), invalid);  // continuous with a reason
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.quality = "partial"; }), invalid);
    // The largest 32-bit value is accepted for one interval.
    EXPECT_EQ(check([](Backup&, BackupInterval& i) { i.minutes = 4'294'967'295u; }), "");
    EXPECT_EQ(check([](Backup& b, BackupInterval& i) {
                  i.minutes = 4'294'967'295u;
                  // The added interval belongs to game 2, so the limit applies to the sum across
                  // all games: 4,294,967,295 + 1.
                  b.intervals.push_back(interval(b, 2, 0, 1, 1));  // the total reaches 2^32
              }),
              invalid);
}

TEST(BackupValidation, OnlyIntervalsSinceTheLastReferenceCountAgainstCounters) {
    // reference, measured, measured, reference, measured; (0, 1) 30 min and (3, 4) 20 min.
    Backup b = with_readings({"reference", "measured", "measured", "reference", "measured"});
    // With the last reference at index 3, only (3, 4) counts, so a counter of 20 passes and 19
    // fails. The 30 minutes of (0, 1) before the reference are ignored.
    b.intervals = {interval(b, 7, 0, 1, 30), interval(b, 7, 3, 4, 20)};
    b.baselines = {{7, 20, 4, false}};
    EXPECT_EQ(last_reference_index(b.readings), 3u);
    EXPECT_EQ(validate(b), "");
    b.baselines[0].playtime_minutes = 19;
    EXPECT_EQ(validate(b), invalid);
    b.baselines.clear();
    // Resume floors follow the same rule as baselines: 20 passes, 19 is below the counted minutes.
    b.resume_floors = {{7, 20}};
    EXPECT_EQ(validate(b), "");
    b.resume_floors = {{7, 19}};
    EXPECT_EQ(validate(b), invalid);
    // An empty list of readings yields index 0.
    EXPECT_EQ(last_reference_index({}), 0u);
}

TEST(BackupValidation, FutureDatesAgainstTheClock) {
    Backup b = full_backup();
    app::Instant clock = *app::parse_rfc3339("2024-05-01T14:00:00Z");
    // Moves reading 4's read time and applies only the future-date rule against the given clock.
    auto future_check = [&](const char* read_at, app::Instant now) {
        Backup edited = b;
        edited.readings[4].read_at = read_at;
        return message_of(reject_future_readings(edited, now));
    };
    EXPECT_EQ(future_check("2024-05-02T13:59:00Z", clock), "");                     // 23 h 59 min ahead
    // The 24-hour margin is inclusive; one second past it is refused.
    EXPECT_EQ(future_check("2024-05-02T14:00:00Z", clock), "");                     // exactly 24 h
    EXPECT_EQ(future_check("2024-05-02T14:00:01Z", clock), messages::future_dates);  // 24 h and 1 s
    // A fraction of the clock's second does not move the limit past the whole second.
    EXPECT_EQ(future_check("2024-05-02T14:00:01Z", clock + std::chrono::milliseconds(999)), messages::future_dates);
    // A tracking start beyond the margin is refused too, not only reading times.
    b.tracking_enabled_since = "2024-05-03T00:00:00Z";
    EXPECT_EQ(message_of(reject_future_readings(b, clock)), messages::future_dates);
    // The export does not apply it.
    EXPECT_EQ(validate(b), "");
    // Parsing applies the rule with its own clock, so the same record fails at import.
    EXPECT_EQ(parse(write_backup_text(b), clock), messages::future_dates);
}

// Pairs are (start, end) reading indices: an empty list has no overlap, touching ends do not
// overlap, and crossing ranges do.
TEST(BackupValidation, HasOverlap) {
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_FALSE(has_overlap(Pairs{}));
    EXPECT_FALSE(has_overlap(Pairs{{0, 2}, {2, 3}}));
    EXPECT_TRUE(has_overlap(Pairs{{0, 2}, {1, 3}}));
}

}  // namespace
}  // namespace trelm::backup
