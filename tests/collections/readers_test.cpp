// The pure readers of the collections: the dynamic rule, the stored lists and catalog, the two
// fingerprints, names and collection ids.
#include <gtest/gtest.h>

#include "collections/collections.h"

namespace {

using namespace trelm;
using collections::TagFilter;

// Runs the text through the strict JSON reader first, so text that reader refuses yields nullopt
// before parse_filter_spec sees it; each case therefore tests both layers through one call.
std::optional<TagFilter> rule(std::string_view text) {
    auto value = app::parse_strict_json(text);
    if (!value) return std::nullopt;
    return collections::parse_filter_spec(*value);
}

// Builds a JSON array of count groups, each empty with bAcceptUnion false except index 4, which
// gets the given options and union flag. For example, groups("[7]") gives four empty groups then
// {"bAcceptUnion":true,"rgOptions":[7]}. With count below 5 no group receives the options, which
// is how the three-group case gets no tags.
std::string groups(std::string_view fifth_options, bool fifth_union = true, int count = 5) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        // Index 4 is the only slot the accepted cases put tag options into; options placed in the
        // sole group 0 are refused further down.
        if (i == 4)
            out += std::string(R"({"bAcceptUnion":)") + (fifth_union ? "true" : "false") + R"(,"rgOptions":)" +
                   std::string(fifth_options) + "}";
        else
            out += R"({"bAcceptUnion":false,"rgOptions":[]})";
    }
    return out + "]";
}

// Splices each argument in verbatim as raw JSON, in a fixed key order. Callers therefore supply
// their own quotes (search defaults to the two-character text ""), and extra must start with a
// comma to add a key.
std::string rule_text(std::string_view filter_groups, std::string_view version = "2", std::string_view search = "\"\"",
                 std::string_view suggestions = "{}", std::string_view extra = "") {
    return std::string(R"({"nFormatVersion":)") + std::string(version) + R"(,"strSearchText":)" +
           std::string(search) + R"(,"setSuggestions":)" + std::string(suggestions) + R"(,"filterGroups":)" +
           std::string(filter_groups) + std::string(extra) + "}";
}

// Builds consecutive ids from from; id_list(1, 3) gives "[1,2,3]" and a count of 0 gives "[]". It
// is used to land exactly on the 1000-option bound and one past it.
std::string id_list(int from, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(from + i);
    return out + "]";
}

TEST(FilterSpec, AcceptsOnlyTheTagFamily) {
    // The ids come back sorted ascending ({19,7} becomes {7,19}), and union_flag follows the fifth
    // group's bAcceptUnion.
    auto accepted = rule(rule_text(groups("[19,7]")));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->tag_ids, (std::vector<std::uint32_t>{7, 19}));
    EXPECT_TRUE(accepted->union_flag);

    // Only three groups means no fifth group, so the ids are empty and the flag reads false even
    // though true was passed.
    auto no_tags = rule(rule_text(groups("[]", true, 3)));
    ASSERT_TRUE(no_tags);
    EXPECT_TRUE(no_tags->tag_ids.empty());
    EXPECT_FALSE(no_tags->union_flag);

    // The top of the unsigned 32-bit range is accepted here, while 0 is refused below.
    auto all_tags = rule(rule_text(groups("[4294967295,1]", false)));
    ASSERT_TRUE(all_tags);
    EXPECT_EQ(all_tags->tag_ids, (std::vector<std::uint32_t>{1, 4294967295u}));
    EXPECT_FALSE(all_tags->union_flag);

    // Exactly 1000 options and nine groups are accepted; 1001 options and ten groups are among the
    // refused cases.
    ASSERT_TRUE(rule(rule_text(groups(id_list(1, 1000)))));
    EXPECT_TRUE(rule(rule_text(groups("[7]", true, 9))));
    // Key order and white space are free; a repeated key keeps its last value.
    EXPECT_TRUE(rule(R"({ "filterGroups" : [{"rgOptions":[],"bAcceptUnion":true}], "setSuggestions":{},
                       "strSearchText":"", "nFormatVersion":3, "nFormatVersion":2 })"));

    struct Case {
        std::string text;
        const char* why;
    };
    // Each entry breaks one rule of an otherwise valid text. Ids must be distinct, nonzero,
    // unquoted unsigned 32-bit integers with no fraction, exponent or sign. The version must be
    // written as the integer 2, the search text must be the empty string, and suggestions must be
    // an empty object. Listed keys may be neither missing nor extra, at the top level or in a
    // group.
    const Case refused[] = {
        {rule_text(groups("[7,7]")), "repeated id"},
        {rule_text(groups("[0]")), "id 0"},
        {rule_text(groups("[4294967296]")), "id past 32 bits"},
        {rule_text(groups("[7.0]")), "fraction"},
        {rule_text(groups("[7e0]")), "exponent"},
        {rule_text(groups("[-7]")), "negative"},
        {rule_text(groups("[\"7\"]")), "quoted id"},
        {rule_text(groups(id_list(1, 1001))), "1001 options"},
        {rule_text(R"([{"bAcceptUnion":true,"rgOptions":[7]}])"), "options in group 0"},
        {rule_text("[]"), "no group"},
        {rule_text(groups("[]", true, 10)), "ten groups"},
        {rule_text(groups("[7]"), "2.0"), "version 2.0"},
        {rule_text(groups("[7]"), "2e0"), "version 2e0"},
        {rule_text(groups("[7]"), "-2"), "version -2"},
        {rule_text(groups("[7]"), "\"2\""), "version as text"},
        {rule_text(groups("[7]"), "3"), "version 3"},
        {rule_text(groups("[7]"), "2", "\"x\""), "search text"},
        {rule_text(groups("[7]"), "2", "null"), "search text null"},
        {rule_text(groups("[7]"), "2", "\"\"", R"({"a":1})"), "a suggestion"},
        {rule_text(groups("[7]"), "2", "\"\"", "[]"), "suggestions as array"},
        {rule_text(groups("[7]"), "2", "\"\"", "{}", R"(,"x":null)"), "extra top-level key"},
        {R"({"nFormatVersion":2,"strSearchText":"","filterGroups":[{"bAcceptUnion":true,"rgOptions":[]}]})",
         "missing setSuggestions"},
        {rule_text(R"([{"bAcceptUnion":true,"rgOptions":[],"x":1}])"), "extra group key"},
        {rule_text(R"([{"rgOptions":[]}])"), "missing bAcceptUnion"},
        {rule_text(R"([{"bAcceptUnion":1,"rgOptions":[]}])"), "bAcceptUnion written 1"},
        {rule_text(R"([{"bAcceptUnion":true}])"), "missing rgOptions"},
        {rule_text(R"([{"bAcceptUnion":true,"rgOptions":{}}])"), "rgOptions object"},
        {rule_text(R"([[]])"), "group not an object"},
        {"[]", "not an object"},
    };
    for (const Case& c : refused) EXPECT_FALSE(rule(c.text)) << c.why;
}

TEST(Fingerprints, GamesVectorsAndRuleEscapes) {
    EXPECT_EQ(collections::games_fingerprint({}), "0:cbf29ce484222325");
    std::vector<std::uint32_t> ten{10}, ten_twenty{10, 20};
    EXPECT_EQ(collections::games_fingerprint(ten), "1:8cf02ed2fbe7719f");
    EXPECT_EQ(collections::games_fingerprint(ten_twenty), "2:5efe4de5d94063bb");

    EXPECT_EQ(collections::rule_fingerprint("{\"a\":1}", "[5]", "[]"), R"(["{\"a\":1}","[5]","[]"])");
    EXPECT_EQ(collections::rule_fingerprint(std::string_view("\b\f\n\r\t\x01\x1f\\", 8), "\x7f", "é\xE2\x80\xA8"),
              "[\"\\b\\f\\n\\r\\t\\u0001\\u001f\\\\\",\"\x7f\",\"é\xE2\x80\xA8\"]");
    EXPECT_EQ(collections::rule_fingerprint(std::string_view("\0", 1), "", ""), R"(["\u0000","",""])");
}

// Order, duplicates and 0 are kept, and outer JSON white space is allowed. Items that are out of
// range, fractional, negative, quoted, nested or null are refused. So are trailing text, a
// byte-order mark, a non-array and empty input.
TEST(StoredLists, AppIdListsAndCounts) {
    EXPECT_EQ(collections::parse_app_id_list(" [5,0,5,4294967295] "),
              (std::vector<std::uint32_t>{5, 0, 5, 4294967295u}));
    EXPECT_EQ(collections::parse_app_id_list("[]"), std::vector<std::uint32_t>{});
    for (const char* refused : {"[4294967296]", "[5.0]", "[-1]", "[\"5\"]", "[5] x", "\xEF\xBB\xBF[5]", "{}", "[[5]]",
                                "[null]", ""})
        EXPECT_FALSE(collections::parse_app_id_list(refused)) << refused;
    // Duplicates each count; an absent list and one that fails to parse both count as 0.
    EXPECT_EQ(collections::count_app_ids(std::string("[5,5]")), 2u);
    EXPECT_EQ(collections::count_app_ids(std::nullopt), 0u);
    EXPECT_EQ(collections::count_app_ids(std::string("[5,")), 0u);
}

// Keys are written in ascending numeric order, so "9" comes before "19" unlike in string order.
// Quotes and newlines in names are escaped, and reading the text back gives an equal catalog.
TEST(TagCatalog, BothWays) {
    collections::TagCatalog catalog{{19, "Coop"}, {9, "Aventure \"RPG\"\n"}, {4294967295u, ""}, {0, "é"}};
    std::string text = collections::write_tag_catalog_json(catalog);
    EXPECT_EQ(text, R"({"0":"é","9":"Aventure \"RPG\"\n","19":"Coop","4294967295":""})");
    EXPECT_EQ(collections::parse_tag_catalog_json(text), catalog);
    EXPECT_EQ(collections::write_tag_catalog_json({}), "{}");

    // The repeated key "19" is held once and keeps its last value "c".
    auto repeated = collections::parse_tag_catalog_json(R"( {"19":"a","9":"b","19":"c"} )");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, (collections::TagCatalog{{9, "b"}, {19, "c"}}));
    // Keys must be non-empty plain decimal numbers within 32 bits, with no sign, fraction or
    // leading zero. Values must be strings, and the text must be exactly one object.
    for (const char* refused : {R"({"x":"a"})", R"({"-1":"a"})", R"({"4294967296":"a"})", R"({"1":1})",
                                R"({"1":null})", R"({"":"a"})", R"({"1.0":"a"})", R"({"07":"a"})", "[]",
                                R"({"1":"a"} {})"})
        EXPECT_FALSE(collections::parse_tag_catalog_json(refused)) << refused;
}

// True only when some id is missing from the known set; an empty list, or one whose ids are all
// known however often repeated, gives false.
TEST(UndecidedSet, NewIdsOnly) {
    std::set<std::uint32_t> known{5, 7};
    std::vector<std::uint32_t> none, old{7, 5, 5}, fresh{5, 9};
    EXPECT_FALSE(collections::has_new_undecided(none, known));
    EXPECT_FALSE(collections::has_new_undecided(old, known));
    EXPECT_TRUE(collections::has_new_undecided(fresh, known));
}

// Names are trimmed of White_Space at both ends, as listed in the cases. Format characters such as
// U+200B, U+FEFF, U+180E and direction marks are kept. Any control character left (C0, DEL, C1) is
// refused, as is an empty result. The trimmed name may hold at most 120 Unicode scalar values,
// whatever their byte width or whether they combine.
TEST(CollectionName, UnicodeTrimLengthAndControls) {
    const std::string e_acute = "\xC3\xA9";                // é, two bytes
    const std::string four_byte = "\xF0\x9F\x8E\xAE";      // 🎮
    const std::string combining = "e\xCC\x81";             // e + U+0301: two scalar values
    auto repeat = [](const std::string& unit, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += unit;
        return out;
    };
    struct Case {
        std::string name;
        std::optional<std::string> stored;
        const char* why;
    };
    const Case cases[] = {
        {"  Jeux  ", "Jeux", "spaces"},
        {"\t\n\v\f\r Jeux\xC2\x85\xC2\xA0", "Jeux", "C0 white space and NEL, NBSP"},
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "Jeux\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
         "Jeux", "the other White_Space characters"},
        {"Jeux\xE2\x80\xA8" "Coop", "Jeux\xE2\x80\xA8" "Coop", "line separator inside is kept"},
        {"\xE2\x80\x8F" "Jeux", "\xE2\x80\x8F" "Jeux", "direction mark kept"},
        {"\xE2\x80\x8BJeux", "\xE2\x80\x8BJeux", "U+200B is not white space"},
        {"\xEF\xBB\xBFJeux", "\xEF\xBB\xBFJeux", "U+FEFF is not white space"},
        {"\xE1\xA0\x8EJeux", "\xE1\xA0\x8EJeux", "U+180E is not white space"},
        {"\x1CJeux", std::nullopt, "U+001C is a control, not white space"},
        {"Jeux\tCoop", std::nullopt, "tab inside"},
        {"Jeux\nCoop", std::nullopt, "line feed inside"},
        {"Jeux\x7F", std::nullopt, "DEL"},
        {"Jeux\xC2\x80", std::nullopt, "C1 U+0080"},
        {"Jeux\xC2\x9F" "a", std::nullopt, "C1 U+009F"},
        {"", std::nullopt, "empty"},
        {"   \xE3\x80\x80 ", std::nullopt, "white space only"},
        {repeat(e_acute, 120), repeat(e_acute, 120), "120 accented"},
        {repeat(e_acute, 121), std::nullopt, "121 accented"},
        {repeat(four_byte, 120), repeat(four_byte, 120), "120 four-byte"},
        {repeat(four_byte, 121), std::nullopt, "121 four-byte"},
        {repeat(combining, 60), repeat(combining, 60), "60 combined letters are 120 scalar values"},
        {repeat(combining, 60) + "e", std::nullopt, "121 scalar values"},
        {" " + repeat("a", 120) + " ", repeat("a", 120), "length after the trim"},
    };
    // Every refusal must carry kind InvalidCollection and the shared invalid_name message,
    // whichever rule was broken.
    for (const Case& c : cases) {
        auto result = collections::validate_collection_name(c.name);
        EXPECT_EQ(result.ok(), c.stored.has_value()) << c.why;
        // The stored value is compared only when both sides expect success, so an ok() mismatch
        // reported above never dereferences an empty expectation.
        if (result.ok() && c.stored) {
            EXPECT_EQ(result.value(), *c.stored) << c.why;
        }
        if (!result.ok()) {
            EXPECT_EQ(result.error().kind, app::ErrorKind::InvalidCollection);
            EXPECT_EQ(result.error().message, collections::messages::invalid_name);
        }
    }
}

// One optional sign, then ASCII digits with leading zeros allowed, and "-0" reads as 0. Values
// outside int64 are rejected, as are surrounding blanks, exponents, hex, empty or sign-only text
// and non-ASCII digits.
TEST(CollectionId, SignedDecimalOnly) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> id;
    };
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-12", -12},
        {"0012", 12},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"abc", std::nullopt},
        {"\xD9\xA1", std::nullopt},  // Arabic-Indic digit one
    };
    for (const Case& c : cases) EXPECT_EQ(collections::parse_collection_id(c.text), c.id) << c.text;
}

}  // namespace
