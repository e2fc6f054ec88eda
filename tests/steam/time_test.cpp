/*
 * Checks the time helpers of app/time.h against fixed tables: the RFC 3339 reader on accepted and
 * refused texts, the RFC 3339 writers' rounding toward the past and their year bound, and the RFC
 * 2822 reader used for HTTP dates. Each case pairs a text with the instant it must give, or with
 * nullopt when the text must be refused.
 */
#include <gtest/gtest.h>

#include "app/time.h"

namespace trelm::app {
namespace {

// floor, unlike a plain cast, rounds instants before 1970 toward the past, e.g. -0.5 ms gives -1.
std::int64_t ms_since_epoch(Instant instant) {
    return std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
}

TEST(Rfc3339, ReadsEveryFormItShouldAndNothingElse) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> ms;  // since 1970
    };
    // Lower-case t and z and a space separator are accepted; an offset is subtracted, so
    // 02:00+02:00 and 23:00-01:00 of the previous day both give 0.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00.123Z", 123},
        {"1970-01-01t00:00:01z", 1000},
        {"1970-01-01 00:00:01Z", 1000},
        {"1970-01-01T02:00:00+02:00", 0},  // offset names the same instant
        {"1969-12-31T23:00:00-01:00", 0},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
        {"2024-02-30T00:00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00", std::nullopt},   // no zone
        {"2024-01-01T00:00:00.Z", std::nullopt},  // empty fraction
        {"2024-01-01T00:00:00Z ", std::nullopt},
        {"2024-01-01T00:00:00+0200", std::nullopt},
        {"+2024-01-01T00:00:00Z", std::nullopt},
        {"２024-01-01T00:00:00Z", std::nullopt},  // full-width digit
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto read = parse_rfc3339(c.text);
        // ASSERT stops the case before *c.ms is read when the reader accepted a text it should
        // have refused.
        ASSERT_EQ(read.has_value(), c.ms.has_value());
        if (read) {
            EXPECT_EQ(ms_since_epoch(*read), *c.ms);
        }
    }
}

TEST(Rfc3339, WritesWholeSecondsAndMillisecondsTowardThePast) {
    // 1709164800999 ms plus 900 µs is 00:00:00.9999 on 2024-02-29; both writers cut the extra
    // digits rather than round, giving :00 and .999.
    Instant instant = Instant(std::chrono::milliseconds(1709164800999) + std::chrono::microseconds(900));
    EXPECT_EQ(format_rfc3339_seconds(instant), "2024-02-29T00:00:00Z");
    EXPECT_EQ(format_rfc3339_millis(instant), "2024-02-29T00:00:00.999Z");
    // One millisecond before the epoch floors to 23:59:59 of the previous day, not to 00:00:00.
    Instant before_epoch = Instant(std::chrono::milliseconds(-1));
    EXPECT_EQ(format_rfc3339_seconds(before_epoch), "1969-12-31T23:59:59Z");
    EXPECT_EQ(format_rfc3339_millis(before_epoch), "1969-12-31T23:59:59.999Z");
    // 253402300799 is the last second of year 9999; one second more reaches year 10000, which the
    // checked writer refuses.
    EXPECT_EQ(format_rfc3339_seconds_checked(253402300799), "9999-12-31T23:59:59Z");
    EXPECT_EQ(format_rfc3339_seconds_checked(253402300800), std::nullopt);  // year 10000
}

TEST(Rfc2822, ReadsHttpDatesAndTheUsualZones) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> seconds;
    };
    // 784111777 is 1994-11-06T08:49:37Z; the EST case is five hours behind it, and the UT case
    // without seconds gives 37 s less, 784111740.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"sun, 06 nov 1994 08:49:37 gmt", 784111777},
        {"06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 6 Nov 1994 08:49:37 +0000", 784111777},
        {"Sun, 06 Nov 1994 10:49:37 +0200", 784111777},
        {"Sun, 06 Nov 1994 03:49:37 EST", 784111777},
        {"Sun, 06 Nov 1994 08:49 UT", 784111740},
        {"Sun, 06 Nov 94 08:49:37 GMT", 784111777},  // obsolete two-digit year
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850 form
        {"Sun Nov  6 08:49:37 1994", std::nullopt},        // asctime form
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 XYZ", std::nullopt},
        {"+3", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto read = parse_rfc2822(c.text);
        ASSERT_EQ(read.has_value(), c.seconds.has_value());
        if (read) {
            // Flooring to whole seconds compares the instant without any fraction.
            EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*read).time_since_epoch().count(), *c.seconds);
        }
    }
}

}  // namespace
}  // namespace trelm::app
