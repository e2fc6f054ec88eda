/*
 * Tests read_feed, which turns an update feed document into either a release newer than the
 * running version or an UpdateFailure, and the URL origin check used on download addresses. Most
 * documents are built by feed(), which splices a version, extra keys and a targets object into one
 * JSON text. They are read against running version 0.3.0, mostly for machine x86_64. Malformed
 * content of any part gives UnreadableFeed, a known machine with no entry gives NoTarget, and
 * riscv64 with a newer version gives Unsupported.
 */
#include <gtest/gtest.h>

#include <string>

#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

// Dereferenced without a check; "0.3.0" is among the valid texts in the SemVer tests.
const SemVer current = *parse_semver("0.3.0");

// version is raw JSON, so "4" yields a number, not text; extra is spliced right after it and must
// start with a comma.
std::string feed(std::string version = "\"0.4.0\"", std::string extra = "",
                 std::string targets = R"({"linux-x86_64-deb": {"url": "https://h/t.deb", "signature": "c2ln"}})") {
    return "{\"version\": " + version + extra + ", \"targets\": " + targets + "}";
}

// The whole document is checked even where it is not used: a broken entry for another machine,
// nesting past 128 under an ignored key, bad UTF-8 in notes, or a day that does not exist each
// give UnreadableFeed. Nulls for notes and published are accepted.
TEST(Feed, EachClassOfDocument) {
    struct Case {
        std::string body;
        std::optional<UpdateFailure> failure;  // none: read
        const char* why;
    };
    // 200 openers here and 200 closers below nest far past the limit of 128.
    std::string deep(200, '[');
    const Case cases[] = {
        {feed(), std::nullopt, "a release"},
        {feed("\"0.4.0\"", ", \"notes\": null, \"published\": null"), std::nullopt, "nulls"},
        {feed("\"0.4.0\"", ", \"other\": [1, {\"x\": 2}]"), std::nullopt, "other keys ignored"},
        {"not json", UpdateFailure::UnreadableFeed, "not JSON"},
        {"[1]", UpdateFailure::UnreadableFeed, "not an object"},
        {R"({"targets": {}})", UpdateFailure::UnreadableFeed, "no version"},
        {feed("4"), UpdateFailure::UnreadableFeed, "version not text"},
        {feed("\"0.4\""), UpdateFailure::UnreadableFeed, "version not SemVer"},
        {feed("\"0.4.0\"", ", \"notes\": 3"), UpdateFailure::UnreadableFeed, "notes not text"},
        {feed("\"0.4.0\"", ", \"published\": \"hier\""), UpdateFailure::UnreadableFeed, "date unreadable"},
        {feed("\"0.4.0\"", ", \"published\": \"2026-02-30T00:00:00Z\""), UpdateFailure::UnreadableFeed,
         "no such day"},
        {R"({"version": "0.4.0"})", UpdateFailure::UnreadableFeed, "no targets"},
        {feed("\"0.4.0\"", "", "[]"), UpdateFailure::UnreadableFeed, "targets not an object"},
        {feed("\"0.4.0\"", "", R"({"windows-x86_64": {"url": 1, "signature": "s"}})"), UpdateFailure::UnreadableFeed,
         "another machine's entry broken"},
        {feed("\"0.4.0\"", "", R"({"linux-x86_64-deb": {"url": "https://h/t.deb"}})"), UpdateFailure::UnreadableFeed,
         "no signature"},
        {feed("\"0.4.0\"", "", R"({"linux-x86_64-deb": {"url": "pas une adresse", "signature": "s"}})"),
         UpdateFailure::UnreadableFeed, "URL does not parse"},
        {feed("\"0.4.0\"", "", R"({"linux-aarch64-deb": {"url": "https://h/a.deb", "signature": "s"}})"),
         UpdateFailure::NoTarget, "no entry for this machine"},
        {"{\"version\": \"0.4.0\", \"targets\": {}, \"x\": " + deep + std::string(200, ']') + "}",
         UpdateFailure::UnreadableFeed, "deeper than 128"},
        {"{\"version\": \"0.4.0\", \"notes\": \"\xC3\x28\", \"targets\": {}}", UpdateFailure::UnreadableFeed,
         "not UTF-8"},
    };
    for (const Case& c : cases) {
        auto answer = read_feed(c.body, current, "x86_64");
        // An expected failure must match its kind exactly; a success must carry a release.
        if (c.failure) {
            ASSERT_FALSE(answer.ok()) << c.why;
            EXPECT_EQ(answer.error(), *c.failure) << c.why;
        } else {
            ASSERT_TRUE(answer.ok()) << c.why;
            EXPECT_TRUE(answer->release) << c.why;
        }
    }
}

// Comparison comes before target lookup: a version not newer than 0.3.0 reads as up to date even
// with empty targets and machine riscv64. A pre-release of 0.3.0 is older, while "0.3.0+1" sorts
// above 0.3.0 and counts as a new release.
TEST(Feed, NotNewerIsUpToDateWithoutLookingAtTargets) {
    // Neither this machine's entry nor a usable URL is needed when nothing is newer.
    for (const char* version : {"\"0.3.0\"", "\"0.2.9\"", "\"0.3.0-rc.1\""}) {
        auto answer = read_feed(feed(version, "", "{}"), current, "riscv64");
        ASSERT_TRUE(answer.ok()) << version;
        EXPECT_FALSE(answer->release) << version;
    }
    auto with_build = read_feed(feed("\"0.3.0+1\""), current, "x86_64");
    ASSERT_TRUE(with_build.ok());
    EXPECT_TRUE(with_build->release) << "a build of the running version is newer";
}

TEST(Feed, TargetsAndMachines) {
    std::string both = R"({"linux-x86_64": {"url": "https://h/plain", "signature": "s"},
                           "linux-x86_64-deb": {"url": "https://h/deb", "signature": "s"}})";
    // With both entries present the "-deb" one is chosen for x86_64.
    EXPECT_EQ(read_feed(feed("\"0.4.0\"", "", both), current, "x86_64")->release->url, "https://h/deb");
    std::string plain = R"({"linux-aarch64": {"url": "https://h/arm", "signature": "s"}})";
    // Without a "-deb" entry the plain "linux-<machine>" entry is used.
    EXPECT_EQ(read_feed(feed("\"0.4.0\"", "", plain), current, "aarch64")->release->url, "https://h/arm");
    auto other = read_feed(feed(), current, "riscv64");
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), UpdateFailure::Unsupported);
}

// published is converted to UTC and fractional seconds are dropped: 12:30:45.5+02:00 becomes
// 10:30:45Z. When the UTC year falls outside 0000 to 9999 there is no date, but the release still
// reads: 0000-01-01T00:30+01:00 is 23:30 on the last day of year -1. Notes of white space only,
// no-break space included, become absent; other notes are kept untrimmed.
TEST(Feed, DatesAndNotes) {
    struct Case {
        std::string extra;
        std::optional<std::string> date;
        std::optional<std::string> notes;
    };
    const Case cases[] = {
        {R"(, "published": "2026-01-15T12:30:45.5+02:00")", "2026-01-15T10:30:45Z", std::nullopt},
        {R"(, "published": "0000-01-01T00:30:00+01:00")", std::nullopt, std::nullopt},  // UTC year -1
        {R"(, "published": "9999-12-31T23:30:00-01:00")", std::nullopt, std::nullopt},  // UTC year 10000
        {R"(, "notes": " \n\u00a0\t ")", std::nullopt, std::nullopt},
        {R"(, "notes": "  Corrections.\n")", std::nullopt, "  Corrections.\n"},
    };
    for (const Case& c : cases) {
        auto answer = read_feed(feed("\"0.4.0\"", c.extra), current, "x86_64");
        ASSERT_TRUE(answer.ok() && answer->release) << c.extra;
        EXPECT_EQ(answer->release->date, c.date) << c.extra;
        EXPECT_EQ(answer->release->notes, c.notes) << c.extra;
    }
}

// Origins compare scheme, host and port as parsed: case is folded, a missing default port equals
// the written one (443 for https, 80 for http) and IPv6 hosts keep their brackets. A host that
// only starts with the feed's host, or user info before "@", gives another origin.
TEST(Origin, SchemeHostAndPortAfterTheParser) {
    struct Case {
        const char* feed;
        const char* download;
        bool same;
        const char* why;
    };
    const Case cases[] = {
        {"https://maj.trelm.app/latest.json", "https://maj.trelm.app:443/t.deb", true, "default port written"},
        {"https://maj.trelm.app/latest.json", "HTTPS://MAJ.Trelm.App/t.deb", true, "upper-case scheme and host"},
        {"http://127.0.0.1:8080/latest.json", "http://127.0.0.1:8080/t.deb", true, "loopback with port"},
        {"http://[::1]:8080/latest.json", "http://[::1]:8080/t.deb", true, "bracketed IPv6"},
        {"http://[::1]/latest.json", "http://[::1]:80/t.deb", true, "IPv6 and default port"},
        {"https://maj.trelm.app/latest.json", "https://autre.trelm.app/t.deb", false, "another host"},
        {"https://maj.trelm.app/latest.json", "http://maj.trelm.app/t.deb", false, "http on the same host"},
        {"https://maj.trelm.app/latest.json", "https://maj.trelm.app:8443/t.deb", false, "another port"},
        {"http://[::1]:8080/latest.json", "http://[::2]:8080/t.deb", false, "another IPv6 host"},
        {"https://maj.trelm.app/latest.json", "https://maj.trelm.app.evil.example/t.deb", false, "suffix host"},
        {"https://maj.trelm.app/latest.json", "https://maj.trelm.app@evil.example/t.deb", false, "user info"},
    };
    for (const Case& c : cases) {
        auto feed_origin = url_origin(c.feed);
        auto download_origin = url_origin(c.download);
        ASSERT_TRUE(feed_origin && download_origin) << c.why;
        EXPECT_EQ(same_origin(*feed_origin, *download_origin), c.same) << c.why;
    }
    EXPECT_FALSE(url_origin("pas une adresse"));
    // Length 11 ends the text on the embedded NUL, which a const char* argument would cut off; a
    // NUL inside the URL makes it fail.
    EXPECT_FALSE(url_origin(std::string("https://h/\0x", 11)));
}

}  // namespace
}  // namespace trelm::app_update
