// The token reader under the Steam answer decoders: the strict reader's rules on texts where a
// hand-written lexer usually slips, the key found in every token, and repeated members read as
// the tree reader reads them (the last one wins).
#include <gtest/gtest.h>

#include "achievements/achievements.h"
#include "achievements/answer_reader.h"
#include "app/strict_json.h"

namespace {

using namespace trelm;
using namespace trelm::achievements;

// With this limit, 128 nesting levels read and 129 do not: the object plus 127 arrays makes 128.
constexpr std::size_t depth_limit = 129;
// check_answer_text looks for this key and matches it regardless of letter case.
const std::string key = "0123456789abcdef0123456789abcdef";

// nested(n) opens n arrays and closes them, giving n levels.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(AnswerReader, StrictRulesOfTheTreeReader) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool reads;
    };
    // A byte-order mark, an embedded NUL, a trailing form feed, a second value, lone or mismatched
    // surrogate escapes, raw control characters and malformed UTF-8 are all refused.
    const Case cases[] = {
        {R"( {"a":[1,2.5e3,-0,true,false,null,"x",{}],"a":{}} )", true},
        {"", false},
        {"\xEF\xBB\xBF{}", false},  // a byte-order mark
        {"{}\0"s, false},
        {"[\"a\0b\"]"s, false},
        {"{}\f", false},
        {"{} {}", false},
        {R"(["\ud83d\ude00","\u00e9","\u0000","\/"])", true},
        {R"(["\ud83d"])", false},
        {R"(["\ude00"])", false},
        {R"(["\ud83d\u0041"])", false},
        {R"(["\u12G4"])", false},
        {R"(["\q"])", false},
        {"[\"a\tb\"]", false},
        {"[\"\xC3\xA9\xF0\x9F\x98\x80\"]", true},
        {"[\"\x80\"]", false},
        {"[\"\xC0\xAF\"]", false},      // overlong
        {"[\"\xED\xA0\x80\"]", false},  // a surrogate
        {"[\"\xF4\x90\x80\x80\"]", false},
        {"[\"\xE2\x82\"]", false},
        {"[1e308,1.7976931348623157e308,1e-400,0e99999,-0.0e5,18446744073709551616]", true},
        {"[1e309]", false},
        {"[-1.8e308]", false},
        {"[0.00001e314]", false},
        {"[0.00001e313]", true},
        {"[" + std::string(400, '9') + "]", false},
        {"[01]", false},
        {"[1.]", false},
        {"[.5]", false},
        {"[-]", false},
        {"[+1]", false},
        {"[1e]", false},
        {"[1,]", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {"{1:2}", false},
        {"[", false},
        {"[tru]", false},
        {"[nulls]", false},
        {R"({"x":)" + nested(127) + "}", true},  // 128 levels
        {R"({"x":)" + nested(128) + "}", false},
    };
    // Numbers must fit a double. 1e308 reads, while 1e309 and -1.8e308 do not. 0.00001e314 is
    // 1e309 and fails, but 0.00001e313 is 1e308 and reads. Underflow such as 1e-400 reads, while
    // 400 nines overflow. Leading zeros, bare dots, lone signs and trailing commas fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both readers must agree on every text, so the token reader keeps the tree reader's
        // rules.
        EXPECT_EQ(check_answer_text(c.text, depth_limit, key).reads, c.reads);
        EXPECT_EQ(app::parse_strict_json(c.text, {.depth_limit = depth_limit}).has_value(), c.reads);
    }
}

TEST(AnswerReader, KeyInEveryToken) {
    struct Case {
        std::string text;
        bool mentions;
    };
    const Case cases[] = {
        {R"({"a":"x0123456789ABCDEF0123456789ABCDEFy"})", true},
        {R"({"a":[[{"0123456789abcdef0123456789abcdef":1}]]})", true},
        {R"({"a":"\u0030123456789abcdef0123456789abcdef"})", true},
        {R"({"a":"0123456789abcdef\n0123456789abcdef"})", false},
        {R"({"a":"0123456789abcdef","b":"0123456789abcdef"})", false},  // not across tokens
        {R"({"a":1,"b":"0123456789abcdef012345678"})", false},
    };
    // A match can lie anywhere within one string or key, in either case and after escapes are
    // decoded. It never spans two tokens, a 25-character run is too short, and an escaped line
    // break inside the run breaks it.
    for (const Case& c : cases) EXPECT_EQ(check_answer_text(c.text, depth_limit, key).mentions_key, c.mentions) << c.text;
}

TEST(AnswerReader, RepeatedMembersKeepTheLastValue) {
    const std::string list = R"({"availableGameStats":{"achievements":[{"name":"A"}]}})";
    struct Case {
        const char* name;
        std::string body;
        SchemaFetch::Kind kind;
        std::vector<std::string> ids;
    };
    using K = SchemaFetch::Kind;
    // Each repeated member takes its last value. An empty game gives Empty and a string game gives
    // Failed. A list replaced by an object with no list gives Failed, and an appid of 441 followed
    // by 440 matches the requested game.
    const Case cases[] = {
        {"game then an empty game", R"({"game":)" + list + R"(,"game":{}})", K::Empty, {}},
        {"empty game then game", R"({"game":{},"game":)" + list + "}", K::Listed, {"A"}},
        {"game then a string", R"({"game":)" + list + R"(,"game":"x"})", K::Failed, {}},
        {"list then no list", R"({"game":{"availableGameStats":{"achievements":[{"name":"A"}]},"availableGameStats":{}}})",
         K::Failed, {}},
        {"name given twice", R"({"game":{"availableGameStats":{"achievements":[{"name":"A","name":"B"}]}}})", K::Listed,
         {"B"}},
        {"wrong game first", R"({"game":{"appid":441,"appid":440,"availableGameStats":{"achievements":[{"name":"A"}]}}})",
         K::Listed, {"A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SchemaFetch fetch = decode_schema_answer(200, c.body, key, "76561197960265729", 440, shipped_community_images);
        EXPECT_EQ(fetch.kind, c.kind);
        std::vector<std::string> ids;
        for (const SchemaItem& item : fetch.items) ids.push_back(item.id);
        EXPECT_EQ(ids, c.ids);
    }
    // Progress follows the same rule: success false then true counts as success, and achieved 0
    // then 1 counts as achieved.
    ProgressFetch progress = decode_progress_answer(
        200, R"({"playerstats":{"success":false,"success":true,"achievements":[{"apiname":"A","achieved":0,"achieved":1}]}})",
        key, "76561197960265729", 440, app::Instant(std::chrono::seconds(1800000000)));
    ASSERT_EQ(progress.kind, ProgressFetch::Kind::Listed);
    EXPECT_EQ(progress.items.at(0).achieved, true);
}

TEST(AnswerReader, RepeatedKeysRefusedInEveryObjectWhenAsked) {
    // Forty distinct keys let a repeat be placed against the fourth key or against the last one,
    // and both must be caught.
    std::string many = "{";
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const std::string distinct = many + "\"last\":0}";
    const std::string repeated_early = many + "\"k3\":0}";
    const std::string repeated_late = many + "\"k39\":0}";
    struct Case {
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {R"({"a":1,"a":1})", false},
        {R"({"a":1,"\u0061":2})", false},  // the same key once decoded
        {R"([{"a":1},{"a":2}])", true},
        {R"({"a":{"a":{"a":1}},"b":[{"b":1}]})", true},
        {R"({"a":[1,{"x":{"y":1,"y":2}}]})", false},
        {R"({"a":{},"b":{},"a":{}})", false},
        {R"({"a":{"b":1},"b":1})", true},  // a closed object's keys are forgotten
        {distinct, true},
        {repeated_early, false},
        {repeated_late, false},
        {"[" + distinct + "," + distinct + "]", true},
    };
    // With refusal asked, a key repeated in one object is refused even when one spelling is
    // escaped. Equal keys in sibling or nested objects read, and a closed object's keys no longer
    // count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(check_answer_text(c.text, depth_limit, key, true).reads, c.reads);
        EXPECT_EQ(app::parse_strict_json(c.text, {.depth_limit = depth_limit, .refuse_repeated_keys = true}).has_value(),
                  c.reads);
        // Without the flag, every one of these texts reads, repeats included.
        EXPECT_TRUE(check_answer_text(c.text, depth_limit, key).reads);
    }
}

}  // namespace
