/*
 * Tests parse_semver and compare_semver. Parsing accepts exactly three dot-separated numbers with
 * no leading zero, each fitting in 64 bits, then an optional pre-release and build part made of
 * non-empty identifiers from letters, digits and dashes. A prefix, a sign or surrounding space is
 * refused. Ordering follows precedence first, and build metadata then breaks ties.
 */
#include <gtest/gtest.h>

#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

TEST(SemVer, ReadsOnlySemVerTwo) {
    struct Case {
        const char* text;
        bool valid;
        const char* why;
    };
    const Case cases[] = {
        {"0.3.0", true, "plain"},
        {"1.0.0-alpha.1", true, "pre-release"},
        {"1.0.0-0.3.7", true, "numeric pre-release"},
        {"1.0.0-x-y-z.--", true, "dashes in identifiers"},
        {"1.0.0+20130313144700", true, "build"},
        {"1.0.0-beta+exp.sha.5114f85", true, "both"},
        {"1.0.0+001", true, "build digits may lead with zero"},
        {"18446744073709551615.0.0", true, "largest number"},
        {"18446744073709551616.0.0", false, "past 64 bits"},
        {"1.0", false, "two numbers"},
        {"1.0.0.0", false, "four numbers"},
        {"01.0.0", false, "leading zero"},
        {"1.0.0-01", false, "numeric pre-release with leading zero"},
        {"1.0.0-", false, "empty pre-release"},
        {"1.0.0+", false, "empty build"},
        {"1.0.0-a..b", false, "empty identifier"},
        {"1.0.0-é", false, "outside the identifier alphabet"},
        {"v1.0.0", false, "prefix"},
        {" 1.0.0", false, "space"},
        {"1.0.0 ", false, "trailing space"},
        {"-1.0.0", false, "sign"},
        {"", false, "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text << " (" << c.why << ")";
}

// Pre-release sorts below release, numeric identifiers compare as numbers (beta.2 < beta.11) and
// below alphanumeric ones, and a shorter run of identifiers comes first (alpha < alpha.1). After
// that, no build sorts below any build, and builds use the same rules: +2 < +10 < +a < +a.1.
TEST(SemVer, OrdersByPrecedenceThenBuild) {
    // Each version is below the next one.
    const char* ascending[] = {
        "0.3.0-alpha", "0.3.0-alpha.1", "0.3.0-alpha.beta", "0.3.0-beta", "0.3.0-beta.2", "0.3.0-beta.11",
        "0.3.0-rc.1", "0.3.0", "0.3.0+1", "0.3.0+2", "0.3.0+10", "0.3.0+a", "0.3.0+a.1", "0.3.1", "0.10.0",
        "1.0.0", "18446744073709551615.0.0",
    };
    // Each adjacent pair is checked in both directions, so the comparison must be antisymmetric as
    // well as ordered.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto lower = parse_semver(ascending[i]);
        auto higher = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(lower && higher) << ascending[i];
        EXPECT_LT(compare_semver(*lower, *higher), 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(compare_semver(*higher, *lower), 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Identical text, build included, compares equal.
    EXPECT_EQ(compare_semver(*parse_semver("1.2.3-rc.1+b"), *parse_semver("1.2.3-rc.1+b")), 0);
}

}  // namespace
}  // namespace trelm::app_update
