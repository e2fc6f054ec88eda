// Hand-written date readers and writers: std::chrono's civil calendar for the arithmetic,
// ASCII tests for every character, std::to_chars-free fixed formats for the output.
#include "app/time.h"

#include <cstdio>
#include <thread>

namespace trelm::app {
namespace {

// The clock system_clock() hands out: the system wall clock cut to microseconds, and a real sleep
// of the calling thread.
class SystemClock final : public Clock {
public:
    Instant now() const override {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
    void sleep_for(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads exactly count ASCII digits from position at; false when the text is too short or a
// character is not a digit, and value may then hold a partial number.
bool digits_at(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!is_digit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days since 1970-01-01, or nothing for a date that does not exist: year_month_day::ok checks the
// month and the day against that month's length with leap years, so 2023-02-29 is refused.
std::optional<std::int64_t> days_of(int year, int month, int day) {
    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date).time_since_epoch().count();
}

struct Civil {
    int year, month, day, hour, minute, second;
};

// Integer division truncates toward zero, so for negative seconds the remainder is moved into
// 0..86399 and one day taken off: -1 gives days -1 and rest 86399, which is 1969-12-31T23:59:59.
Civil civil_of(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
    return Civil{int(date.year()), int(unsigned(date.month())), int(unsigned(date.day())), int(rest / 3600),
                 int(rest / 60 % 60), int(rest % 60)};
}

std::int64_t floor_seconds(Instant instant) {
    return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

// Fixed positions first: the date at 0 to 9, the separator at 10, the time at 11 to 18; a size of
// at least 20 makes all of them and position 19 indexable.
std::optional<PreciseTime> parse_rfc3339_precise(std::string_view text) {
    int year, month, day, hour, minute, second;
    if (text.size() < 20 || !digits_at(text, 0, 4, year) || text[4] != '-' || !digits_at(text, 5, 2, month) ||
        text[7] != '-' || !digits_at(text, 8, 2, day))
        return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    if (!digits_at(text, 11, 2, hour) || text[13] != ':' || !digits_at(text, 14, 2, minute) || text[16] != ':' ||
        !digits_at(text, 17, 2, second))
        return std::nullopt;
    // Second 60 is accepted and simply added, so 23:59:60 lands on the first second of the next
    // day.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    auto days = days_of(year, month, day);
    if (!days) return std::nullopt;

    std::size_t at = 19;
    std::int64_t nanoseconds = 0;
    if (text[at] == '.') {
        ++at;
        std::size_t first = at;
        // Each fraction digit is weighted from 100,000,000 down; after nine digits scale reaches
        // 0, so .5 gives 500,000,000 ns and .123456789123 gives 123,456,789.
        std::int64_t scale = 100'000'000;
        while (at < text.size() && is_digit(text[at])) {
            // Digits past the nanosecond are read and dropped.
            nanoseconds += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        // A dot with no digit after it is refused.
        if (at == first) return std::nullopt;
    }
    // A zone is required; running out of text here means none was given.
    if (at >= text.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        int offset_hour, offset_minute;
        if (!digits_at(text, at + 1, 2, offset_hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits_at(text, at + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59)
            return std::nullopt;
        // The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC and 12:00-05:00 becomes
        // 17:00 UTC.
        offset = (offset_hour * 3600 + offset_minute * 60) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    return PreciseTime{*days * 86400 + hour * 3600 + minute * 60 + second - offset, nanoseconds};
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
    auto precise = parse_rfc3339_precise(text);
    if (!precise) return std::nullopt;
    // Nanoseconds are cut to microseconds by integer division: 123,456,789 ns becomes 123,456 µs,
    // the rest dropped.
    return Instant(std::chrono::seconds(precise->seconds) + std::chrono::microseconds(precise->nanoseconds / 1000));
}

// floor_seconds rounds toward the past, so an instant half a second before the epoch prints
// 1969-12-31T23:59:59Z.
std::string format_rfc3339_seconds(Instant instant) {
    Civil c = civil_of(floor_seconds(instant));
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return text;
}

std::string format_rfc3339_millis(Instant instant) {
    // Floor to milliseconds, then split with the fraction kept in 0..999 for instants before 1970:
    // -1 ms gives seconds -1 and fraction 999.
    auto millis = std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
    std::int64_t seconds = millis / 1000;
    std::int64_t fraction = millis % 1000;
    if (fraction < 0) {
        fraction += 1000;
        seconds -= 1;
    }
    Civil c = civil_of(seconds);
    char text[56];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, static_cast<int>(fraction));
    return text;
}

std::optional<std::string> format_rfc3339_seconds_checked(std::int64_t seconds_since_epoch) {
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
    constexpr std::int64_t first = -62167219200;
    constexpr std::int64_t last = 253402300799;
    // Keeping to these bounds gives the year exactly four digits with no sign in the fixed output
    // form.
    if (seconds_since_epoch < first || seconds_since_epoch > last) return std::nullopt;
    Civil c = civil_of(seconds_since_epoch);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return std::string(text);
}

namespace {

// RFC 2822 reader over a cursor; folding white space is spaces and tabs only.
struct Cursor {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    void skip_space() {
        while (!done() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    // True only when at least one space or tab was consumed, for the places where a separator is
    // mandatory.
    bool space() {
        std::size_t start = at;
        skip_space();
        return at > start;
    }
    bool take(char c) {
        if (done() || text[at] != c) return false;
        ++at;
        return true;
    }
    // Letters only; the view is empty when no letter is at the cursor, which the callers use to
    // tell a name from a number or sign.
    std::string_view word() {
        std::size_t start = at;
        while (!done() && ((text[at] >= 'a' && text[at] <= 'z') || (text[at] >= 'A' && text[at] <= 'Z'))) ++at;
        return text.substr(start, at - start);
    }
    // Between min and max digits.
    bool number(std::size_t min, std::size_t max, int& value, std::size_t* count = nullptr) {
        std::size_t start = at;
        value = 0;
        while (!done() && is_digit(text[at]) && at - start < max) value = value * 10 + (text[at++] - '0');
        if (!done() && is_digit(text[at])) return false;
        if (count) *count = at - start;
        return at - start >= min;
    }
};

// ASCII case-insensitive equality, so names match whatever their case without any locale.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Month 1 to 12 for a three-letter abbreviation in any case; 0 for anything else, which the caller
// refuses.
int month_of(std::string_view name) {
    static constexpr std::string_view names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; ++i)
        if (same_name(name, names[i])) return i + 1;
    return 0;
}

// The weekday is only checked to be a known name; it is never compared with the date it precedes.
bool weekday_name(std::string_view name) {
    static constexpr std::string_view names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    for (auto known : names)
        if (same_name(name, known)) return true;
    return false;
}

// The zone's offset from UTC in seconds.
std::optional<int> zone_offset(std::string_view name) {
    struct Zone {
        std::string_view name;
        int hours;
    };
    // The table holds whole-hour offsets only, so hours times 3600 gives the offset in seconds.
    static constexpr Zone zones[] = {{"ut", 0},   {"utc", 0},  {"gmt", 0},  {"z", 0},    {"est", -5},
                                     {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6},
                                     {"pst", -8}, {"pdt", -7}};
    for (auto& zone : zones)
        if (same_name(name, zone.name)) return zone.hours * 3600;
    return std::nullopt;
}

}  // namespace

std::optional<Instant> parse_rfc2822(std::string_view text) {
    Cursor in{text};
    in.skip_space();
    std::size_t mark = in.at;
    std::string_view first = in.word();
    // A leading word must be a weekday followed by a comma; a digit there means the date starts at
    // once.
    if (!first.empty()) {
        if (!weekday_name(first)) return std::nullopt;
        in.skip_space();
        if (!in.take(',')) return std::nullopt;
        in.skip_space();
    } else {
        in.at = mark;
    }
    // Only second starts at 0, because the seconds field is optional.
    int day, month, year, hour, minute, second = 0;
    if (!in.number(1, 2, day)) return std::nullopt;
    if (!in.space()) return std::nullopt;
    month = month_of(in.word());
    if (month == 0) return std::nullopt;
    if (!in.space()) return std::nullopt;
    std::size_t year_digits = 0;
    if (!in.number(2, 4, year, &year_digits)) return std::nullopt;
    // The obsolete years: two digits below 50 are 20xx, other two- and three-digit years 1900 + n.
    if (year_digits == 2) year += year < 50 ? 2000 : 1900;
    else if (year_digits == 3) year += 1900;
    if (!in.space()) return std::nullopt;
    if (!in.number(2, 2, hour) || !in.take(':') || !in.number(2, 2, minute)) return std::nullopt;
    // A colon after the minutes demands two digits of seconds; without one, seconds stay 0.
    if (in.take(':') && !in.number(2, 2, second)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // At least one space must separate the time from the zone.
    if (!in.space()) return std::nullopt;
    int offset = 0;
    if (!in.done() && (in.text[in.at] == '+' || in.text[in.at] == '-')) {
        bool negative = in.text[in.at] == '-';
        ++in.at;
        int hhmm;
        if (!in.number(4, 4, hhmm)) return std::nullopt;
        if (hhmm % 100 > 59) return std::nullopt;
        // The four digits are read as one number: -0130 gives hhmm 130, that is one hour and
        // thirty minutes, negative, an offset of -5400.
        offset = (hhmm / 100 * 3600 + hhmm % 100 * 60) * (negative ? -1 : 1);
    } else {
        // Without a sign the zone must be a known name; an unknown or missing name refuses the
        // whole date.
        auto zone = zone_offset(in.word());
        if (!zone) return std::nullopt;
        offset = *zone;
    }
    in.skip_space();
    if (!in.done()) return std::nullopt;
    auto days = days_of(year, month, day);
    if (!days) return std::nullopt;
    // Subtracting the offset turns local time into UTC: 10:00 -0500 gives 15:00 UTC.
    std::int64_t seconds = *days * 86400 + hour * 3600 + minute * 60 + second - offset;
    return Instant(std::chrono::seconds(seconds));
}

}  // namespace trelm::app
