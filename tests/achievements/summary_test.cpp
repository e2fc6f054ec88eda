// The stored achievements summary: what reads, what is refused.
#include <gtest/gtest.h>

#include "achievements/achievements.h"

namespace {

using namespace trelm::achievements;

// Each case pairs a stored text with the expected reading, rendered as "none" or "available U/T/H"
// (unlocked, total, highlight count); a null expectation means the reader must refuse. The table
// shows that the reader takes both the lower-case kinds and the variant names, ignores unknown
// keys in any order, and never compares unlocked with total. It refuses repeated keys, including
// unknown ones inside a highlight, and counts outside 0 to 4294967295 or written with a fraction.
// It also refuses text after the value, a leading byte-order mark and invalid UTF-8.
TEST(AchievementsSummary, ReadsOrRefuses) {
    struct Case {
        const char* text;
        const char* read;  // "none", "available U/T/H" or null for a refusal
        const char* why;
    };
    const Case cases[] = {
        {R"({"kind":"none"})", "none", "no achievements"},
        {R"({"kind":"none","total":5,"x":[1]})", "none", "other keys ignored"},
        {R"({"kind":"NoAchievements"})", "none", "the variant's own name"},
        {R"( {"kind":"available","unlocked":2,"total":5,"highlights":[]} )", "available 2/5/0", "white space"},
        {R"({"total":5,"kind":"available","unlocked":2,"highlights":[],"extra":null})", "available 2/5/0",
         "keys in any order"},
        {R"({"kind":"Achievements","unlocked":0,"total":0,"highlights":[]})", "available 0/0/0",
         "the variant's own name"},
        {R"({"kind":"available","unlocked":7,"total":5,"highlights":[{"name":"a","unlockedAt":null}]})",
         "available 7/5/1", "counts not compared"},
        {R"({"kind":"available","unlocked":4294967295,"total":4294967295,"highlights":[]})",
         "available 4294967295/4294967295/0", "largest counts"},
        {R"({"kind":"available","unlocked":4294967296,"total":5,"highlights":[]})", nullptr, "count past 32 bits"},
        {R"({"kind":"available","unlocked":-1,"total":5,"highlights":[]})", nullptr, "negative count"},
        {R"({"kind":"available","unlocked":1.0,"total":5,"highlights":[]})", nullptr, "fraction"},
        {R"({"kind":"available","unlocked":1,"total":5})", nullptr, "no highlights"},
        {R"({"kind":"available","unlocked":1,"total":5,"highlights":{}})", nullptr, "highlights not a list"},
        {R"({"kind":"available","unlocked":1,"unlocked":2,"total":5,"highlights":[]})", nullptr, "repeated count"},
        {R"({"kind":"none","kind":"none"})", nullptr, "repeated kind"},
        {R"({"kind":"other"})", nullptr, "unknown kind"},
        {R"({"kind":1})", nullptr, "kind not text"},
        {R"({"total":1})", nullptr, "no kind"},
        {R"({"kind":"available","unlocked":1,"total":1,"highlights":[{"description":"d"}]})", nullptr,
         "highlight without name"},
        {R"({"kind":"available","unlocked":1,"total":1,"highlights":[{"name":"a","name":"b"}]})", nullptr,
         "repeated highlight key"},
        {R"({"kind":"available","unlocked":1,"total":1,"highlights":[{"name":"a","x":1,"x":2}]})", nullptr,
         "repeated unknown highlight key"},
        {R"({"kind":"available","unlocked":1,"total":1,"highlights":[{"name":"a","unlockedAt":5}]})", nullptr,
         "date not text"},
        {R"({"kind":"available","unlocked":1,"total":1,"highlights":["a"]})", nullptr, "highlight not an object"},
        {R"({"kind":"none"} x)", nullptr, "text after the value"},
        {"\xEF\xBB\xBF{\"kind\":\"none\"}", nullptr, "byte-order mark"},
        {R"("none")", nullptr, "not an object"},
        {"null", nullptr, "null"},
        {"", nullptr, "empty"},
        {"{\"kind\":\"n\xC3one\"}", nullptr, "invalid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // On a refusal only ok() is checked, so the wording of the error is not pinned by these
        // cases.
        auto read = read_achievements_summary(c.text);
        if (!c.read) {
            EXPECT_FALSE(read.ok());
            continue;
        }
        ASSERT_TRUE(read.ok()) << read.error();
        // A successful read that holds no AchievementProgress keeps "none", so the "none" rows
        // pass only when the other variant was produced; the unlocked 7, total 5 row with one
        // highlight yields "available 7/5/1".
        std::string seen = "none";
        if (auto* progress = std::get_if<AchievementProgress>(&read.value()))
            seen = "available " + std::to_string(progress->unlocked) + "/" + std::to_string(progress->total) + "/" +
                   std::to_string(progress->highlights.size());
        EXPECT_EQ(seen, c.read);
    }
}

// Highlights come back in the stored list order, not sorted by name, so "b" stays first; a null
// description and a missing unlockedAt both read as absent.
TEST(AchievementsSummary, HighlightsKeepTheirOrderAndAbsentFields) {
    auto read = read_achievements_summary(
        R"({"kind":"available","unlocked":2,"total":2,"highlights":[)"
        R"({"unlockedAt":"2024-01-01T00:00:00Z","description":null,"name":"b"},{"name":"a","description":"d"}]})");
    ASSERT_TRUE(read.ok());
    const auto& highlights = std::get<AchievementProgress>(read.value()).highlights;
    ASSERT_EQ(highlights.size(), 2u);
    EXPECT_EQ(highlights[0].name, "b");
    EXPECT_FALSE(highlights[0].description);
    EXPECT_EQ(highlights[0].unlocked_at, "2024-01-01T00:00:00Z");
    EXPECT_EQ(highlights[1].name, "a");
    EXPECT_EQ(highlights[1].description, "d");
    EXPECT_FALSE(highlights[1].unlocked_at);
}

// The value nests 100000 arrays, far deeper than a reader that recursed once per level could
// follow without risking the stack; the test passes only if the read ends in a refusal instead of
// a crash.
TEST(AchievementsSummary, DeepNestingIsRefusedWithoutGrowingTheStack) {
    std::string deep = R"({"kind":"none","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(read_achievements_summary(deep).ok());
}

}  // namespace
