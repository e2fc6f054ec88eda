/*
 * Tests parse_strict_json, the reader that the collection readers build on. It accepts exactly one
 * value, with only space, tab, CR and LF around it. It refuses a byte-order mark, NUL bytes,
 * comments, trailing commas, invalid UTF-8, lone surrogate escapes and raw control characters, and
 * it stops at a depth limit even on very deep input. Numbers keep their written text beside an
 * unsigned_integer() view. Objects keep one member per key in first-seen order, where the last
 * value wins unless refuse_repeated_keys is set.
 */
#include <gtest/gtest.h>

#include "app/strict_json.h"

namespace {

using trelm::app::JsonValue;
using trelm::app::parse_strict_json;
using trelm::app::StrictJsonOptions;

// Gives levels arrays nested inside each other; nested(2) is "[[]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(StrictJson, RefusesWhatALenientReaderWouldTake) {
    struct Case {
        std::string text;
        bool reads;
        const char* why;
    };
    const Case cases[] = {
        {"{}", true, "plain"},
        {" \t\r\n{} \t\r\n", true, "JSON white space around"},
        {"\xEF\xBB\xBF{}", false, "byte-order mark"},
        {"{} x", false, "trailing text"},
        {"{}{}", false, "second value"},
        {"{}\f", false, "form feed is not JSON white space"},
        {"{}\xC2\xA0", false, "no-break space after"},
        {"{} // c", false, "comment"},
        {"", false, "empty"},
        {"   ", false, "white space only"},
        {std::string("{}\0", 3), false, "NUL after"},
        {std::string("{}\0x", 4), false, "NUL then junk"},
        {std::string("[\0]", 3), false, "NUL inside"},
        {"[1,]", false, "trailing comma"},
        {"{\"a\":\"\xFF\"}", false, "invalid UTF-8 in a string"},
        {"\"\\ud800\"", false, "lone surrogate escape"},
        {"\"a\tb\"", false, "raw control character"},
        {"01", false, "leading zero"},
        {"NaN", false, "not a JSON number"},
        {"\"é\"", true, "UTF-8 string"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_strict_json(c.text).has_value(), c.reads) << c.why;
}

TEST(StrictJson, StopsAtTheDepthLimit) {
    // 127 nested arrays read and 128 do not; 100000 must fail cleanly, not overflow the stack.
    EXPECT_TRUE(parse_strict_json(nested(127)));
    EXPECT_FALSE(parse_strict_json(nested(128)));
    EXPECT_FALSE(parse_strict_json(nested(100000)));  // no recursion, no crash
    // The text holds four containers, which pass a limit of 5 and fail a limit of 4, so the
    // container depth must stay below depth_limit; "[1]" under 2 and a bare "1" under 1 fit the
    // same rule.
    EXPECT_TRUE(parse_strict_json("[[{\"a\":[1]}]]", StrictJsonOptions{.depth_limit = 5}));
    EXPECT_FALSE(parse_strict_json("[[{\"a\":[1]}]]", StrictJsonOptions{.depth_limit = 4}));
    // Scalars do not count as a level.
    EXPECT_TRUE(parse_strict_json("[1]", StrictJsonOptions{.depth_limit = 2}));
    EXPECT_TRUE(parse_strict_json("1", StrictJsonOptions{.depth_limit = 1}));
}

// text keeps the exact source form, so 2.0, 2e0 and -0 stay distinct from 2. unsigned_integer()
// gives a value only for unsigned digit strings that fit in 64 bits. 2^64 and any sign, fraction
// or exponent give nullopt.
TEST(StrictJson, KeepsTheWrittenFormOfNumbers) {
    struct Case {
        const char* text;
        const char* written;
        std::optional<std::uint64_t> unsigned_value;
    };
    const Case cases[] = {
        {"2", "2", 2},
        {"0", "0", 0},
        {"2.0", "2.0", std::nullopt},
        {"2e0", "2e0", std::nullopt},
        {"2E+0", "2E+0", std::nullopt},
        {"-2", "-2", std::nullopt},
        {"-0", "-0", std::nullopt},
        {"18446744073709551615", "18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", "18446744073709551616", std::nullopt},
        {"-9223372036854775808", "-9223372036854775808", std::nullopt},
    };
    for (const Case& c : cases) {
        auto value = parse_strict_json(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(value->kind, JsonValue::Kind::Number) << c.text;
        EXPECT_EQ(value->text, c.written);
        EXPECT_EQ(value->unsigned_integer(), c.unsigned_value) << c.text;
    }
    // A quoted "2" is a string, so it has no unsigned_integer value.
    auto quoted = parse_strict_json("\"2\"");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->unsigned_integer(), std::nullopt);
}

TEST(StrictJson, RepeatedKeysLastCountsUnlessRefused) {
    // There is one member per key in first-seen order: "a" stays at index 0, but find returns its
    // later value 3.
    auto value = parse_strict_json(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->members.size(), 2u);
    EXPECT_EQ(value->members[0].first, "a");
    EXPECT_EQ(value->find("a")->text, "3");
    EXPECT_EQ(value->find("b")->text, "2");
    EXPECT_EQ(value->find("c"), nullptr);
    EXPECT_FALSE(parse_strict_json(R"({"a":1,"a":1})", StrictJsonOptions{.refuse_repeated_keys = true}));
    // Same key in different objects is no repeat.
    EXPECT_TRUE(parse_strict_json(R"({"a":{"a":1}})", StrictJsonOptions{.refuse_repeated_keys = true}));

    // A wide object goes through its key index: same outcome.
    std::string wide = "{";
    // Forty distinct keys, k0 to k39, followed by repeats of k3 and k39. The count stays 40, k3
    // reads 99 and k39 keeps index 39 while taking the later string value.
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide += "\"k3\":99,\"k39\":\"x\"}";
    auto read = parse_strict_json(wide);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->members.size(), 40u);
    EXPECT_EQ(read->find("k3")->text, "99");
    EXPECT_EQ(read->find("k39")->text, "x");
    EXPECT_EQ(read->members[39].first, "k39");
    EXPECT_FALSE(parse_strict_json(wide, StrictJsonOptions{.refuse_repeated_keys = true}));
}

TEST(StrictJson, BuildsTheTree) {
    auto value = parse_strict_json(R"({"s":"a\u00e9\n","t":true,"n":null,"l":[1,[],{}]})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("s")->text, "a\xC3\xA9\n");
    EXPECT_TRUE(value->find("t")->boolean);
    EXPECT_TRUE(value->find("n")->is_null());
    const JsonValue* list = value->find("l");
    ASSERT_TRUE(list && list->is_array());
    ASSERT_EQ(list->items.size(), 3u);
    EXPECT_TRUE(list->items[1].is_array());
    EXPECT_TRUE(list->items[2].is_object());
}

}  // namespace
