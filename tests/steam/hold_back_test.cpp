/*
 * Tests the Steam hold-back. A stored end counts as active only when it is strictly after now and
 * at most one hour ahead. The end computed from a Retry-After header is capped at that hour, and
 * the stored value only moves later. StoredHoldBack pairs a fresh store with a FakeClock, so
 * record_retry_after and retry_after_active can be driven step by step and the stored text read
 * back.
 */
#include <gtest/gtest.h>

#include "../store/store_fixture.h"
#include "fake_steam.h"
#include "steam/steam.h"

namespace trelm::steam {
namespace {

using testing::at;
using testing::FakeClock;

// Carries milliseconds, so cases can probe one millisecond on either side of it.
const app::Instant now = at("2026-03-01T12:00:00.250Z");

TEST(HoldBack, IsActiveOnlyWithinTheNextHour) {
    struct Case {
        std::optional<std::string> stored;
        bool active;
    };
    // Active means now < end <= now + 3600 s. An end equal to now is inactive and one exactly an
    // hour ahead is active. An offset form naming the same instant as now is also inactive, so
    // instants are compared, not text.
    const Case cases[] = {
        {"2026-03-01T12:00:00.250Z", false},  // exactly now
        {"2026-03-01T12:00:00.251Z", true},
        {"2026-03-01T13:00:00.250Z", true},   // now + 3600 s
        {"2026-03-01T13:00:01.250Z", false},  // now + 3601 s: the clock moved back, ignored
        {"2026-03-01T14:00:00.250+02:00", false},  // the same instant as now
        {"2026-03-01T14:10:00+02:00", true},
        {"2026-03-01T11:59:59Z", false},
        {"not a date", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.stored);
        EXPECT_EQ(hold_back_active_at(*c.stored, now), c.active);
    }
}

TEST(HoldBack, EndFollowsTheHeader) {
    using std::chrono::seconds;
    struct Case {
        std::optional<std::string> header;
        app::Instant end;
    };
    // With no header the end is 60 s ahead. Plain digits are seconds capped at 3600, even when too
    // large for any integer. A sign, dot, space, control byte, non-ASCII byte or empty value falls
    // back to 60 s. A date within the hour is used as it is, even in the past; a later one is
    // capped. The dash-separated date form falls back to 60 s.
    const Case cases[] = {
        {std::nullopt, now + seconds(60)},
        {"120", now + seconds(120)},
        {"0", now},
        {"7200", now + seconds(3600)},
        {"123456789012345678901234567890", now + seconds(3600)},
        {"9223372036854776", now + seconds(3600)},
        {"+3", now + seconds(60)},  // a sign: not seconds, not a date
        {"-3", now + seconds(60)},
        {"1.5", now + seconds(60)},
        {" 120", now + seconds(60)},
        {"", now + seconds(60)},
        {"12\x7f", now + seconds(60)},
        {"120\xc3\xa9", now + seconds(60)},
        {"Sun, 01 Mar 2026 12:10:00 GMT", at("2026-03-01T12:10:00Z")},
        {"Sun, 01 Mar 2026 14:00:00 GMT", now + seconds(3600)},
        {"Sun, 01 Mar 2026 11:00:00 GMT", at("2026-03-01T11:00:00Z")},  // past: kept as it is
        {"Sunday, 01-Mar-26 12:10:00 GMT", now + seconds(60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? *c.header : "(none)");
        EXPECT_EQ(hold_back_end(c.header, now), c.end);
    }
}

struct StoredHoldBack : ::testing::Test {
    testing::OpenStore store;
    FakeClock clock{now};

    std::optional<std::string> stored() {
        auto lock = store.take();
        return MUST(read_retry_after(lock.connection()));
    }
};

TEST_F(StoredHoldBack, OnlyEverMovesLater) {
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_TRUE(retry_after_active(store.shared, clock).ok());
    // A 600 s wait is stored with the clock's milliseconds kept. The later 30 s wait and the past
    // date both end before it, so the stored text stays the same.
    ASSERT_TRUE(record_retry_after(store.shared, std::string("600"), clock).ok());
    EXPECT_EQ(stored(), "2026-03-01T12:10:00.250Z");
    EXPECT_EQ(retry_after_active(store.shared, clock).error(), SteamFailure::RateLimited);
    ASSERT_TRUE(record_retry_after(store.shared, std::string("30"), clock).ok());
    EXPECT_EQ(stored(), "2026-03-01T12:10:00.250Z");  // a shorter wait never shortens it
    ASSERT_TRUE(record_retry_after(store.shared, std::string("Sun, 01 Mar 2026 11:00:00 GMT"), clock).ok());
    EXPECT_EQ(stored(), "2026-03-01T12:10:00.250Z");
    // Ten minutes on, now equals the stored end, which no longer counts as active.
    clock.advance(std::chrono::minutes(10));
    EXPECT_TRUE(retry_after_active(store.shared, clock).ok());  // the end is exactly now
}

TEST_F(StoredHoldBack, AnEndTooFarAheadIsIgnoredButNotReplaced) {
    {
        auto lock = store.take();
        // Writes the store directly to plant an end two hours ahead, which record_retry_after
        // never produces from a header.
        testing::exec(lock.connection(), "UPDATE steam_request_state SET retry_after = '2026-03-01T14:00:00.000Z'");
    }
    EXPECT_TRUE(retry_after_active(store.shared, clock).ok());
    // A missing header gives now + 60 s, which is earlier than the stored end, so nothing is
    // written even though that end is currently ignored.
    ASSERT_TRUE(record_retry_after(store.shared, std::nullopt, clock).ok());
    EXPECT_EQ(stored(), "2026-03-01T14:00:00.000Z");
    // After 61 minutes the same end is less than an hour ahead and counts as active again.
    clock.advance(std::chrono::minutes(61));
    EXPECT_EQ(retry_after_active(store.shared, clock).error(), SteamFailure::RateLimited);
}

TEST(HoldBackStore, WithoutADatabaseBothReportUnavailable) {
    // A default SharedStore has no database. Both calls report Unavailable and write a line to
    // stderr, which is checked by its prefix.
    store::SharedStore no_path;
    FakeClock clock{now};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(retry_after_active(no_path, clock).error(), SteamFailure::Unavailable);
    EXPECT_EQ(record_retry_after(no_path, std::nullopt, clock).error(), SteamFailure::Unavailable);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("trelm : base locale : "), std::string::npos) << err;
}

}  // namespace
}  // namespace trelm::steam
