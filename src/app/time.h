// Time shared by every subsystem: the UTC clock behind an interface (tests give their own),
// RFC 3339 read and written by hand, and RFC 2822 / HTTP dates read by hand. Nothing here reads
// the process locale, which GTK sets to the user's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::app {

// Microseconds: the clock's useful precision, and room for every year from 0 to 9999.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using Seconds = std::chrono::sys_seconds;

// The wall clock and the plain sleeps of a worker; tests replace both.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

std::shared_ptr<const Clock> system_clock();

// Any RFC 3339 date-time ("T", "t" or a space between date and time; "Z", "z" or a numeric
// offset), taken as the instant it names. The date must exist; a second 60 reads as the next.
std::optional<Instant> parse_rfc3339(std::string_view text);

// The same reading kept to the nanosecond: Unix seconds (rounded down) and the nanoseconds past
// them, for the comparisons a microsecond would blur.
struct PreciseTime {
    std::int64_t seconds;
    std::int64_t nanoseconds;
};
std::optional<PreciseTime> parse_rfc3339_precise(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ", UTC, whole seconds (the fraction is dropped toward the past).
std::string format_rfc3339_seconds(Instant instant);
// "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC, milliseconds (dropped toward the past).
std::string format_rfc3339_millis(Instant instant);
// Years 0 to 9999 only; nothing for an instant outside them.
std::optional<std::string> format_rfc3339_seconds_checked(std::int64_t seconds_since_epoch);

// An RFC 2822 date: optional weekday and comma, day, English month abbreviation, a four-digit
// year (two- and three-digit years as RFC 2822's obsolete form), hours:minutes with optional
// seconds, and a zone (+hhmm / -hhmm, UT, UTC, GMT, Z, and the North American names). Case of
// the names is ignored; comments are not read.
std::optional<Instant> parse_rfc2822(std::string_view text);

}  // namespace trelm::app
