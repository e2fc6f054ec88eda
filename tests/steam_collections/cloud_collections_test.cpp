// The reader of the Steam client's collections file: what it accepts, how it normalises, and
// every limit at the limit and one past it.
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collections/steam_collections.h"

namespace trelm::collections {
namespace {

using nlohmann::json;
using Ids = std::vector<std::uint32_t>;

// The element of a collection as the Steam client writes it; `value` is the collection value.
json element(std::string_view id, json fields) {
    // The first member is the full key, "user-collections." followed by the id; the object repeats
    // it under "key" unless the case supplied its own, so cases can make the two disagree ("key
    // differs") or leave it out (uc-4 in AcceptedEntries).
    std::string key = "user-collections." + std::string(id);
    if (!fields.contains("key")) fields["key"] = key;
    // The reader takes the collection value only as a string holding JSON, and "value not a
    // string" is refused, so a JSON value is dumped to text here. A string passes untouched, which
    // lets cases hand in broken text such as "{" or a leading byte-order mark.
    if (fields.contains("value") && !fields["value"].is_string()) fields["value"] = fields["value"].dump();
    // Exactly two members, key then object; the refused cases show that one or three members make
    // the whole file fail.
    return json::array({key, fields});
}

// All four fields are present by default because a value lacking one of them, as in "removed
// missing", is refused.
json value_of(std::string_view id, std::string_view name = "Jeux", json added = json::array(),
              json removed = json::array()) {
    return {{"id", id}, {"name", name}, {"added", added}, {"removed", removed}};
}

// With no value given, the value's id is the element's own id, since "value id differs" is
// refused. The version is a decimal string because a numeric version is refused.
json live(std::string_view id, std::string_view version = "1", json value = nullptr) {
    return element(id, {{"version", version}, {"value", value.is_null() ? value_of(id) : value}});
}

// Compact serialisation with nothing before or after the array; the byte-order mark and
// trailing-text cases add bytes to this on purpose.
std::string file_of(std::initializer_list<json> elements) { return json(elements).dump(); }

// nullopt means the whole file was refused; an accepted file with nothing to keep gives an empty
// vector instead.
std::optional<std::vector<SteamCollectionEntry>> read(const std::string& text) { return read_cloud_collections(text); }

// Each case holds one fault and the whole file is refused, even when it also carries the valid
// element `fine`: one bad collection element spoils the read rather than being skipped.
TEST(CloudCollections, RefusedFiles) {
    json fine = live("uc-1");
    struct Case {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty array", "[]"},
        {"not an array", R"({"a":1})"},
        {"byte-order mark", "\xEF\xBB\xBF" + file_of({fine})},
        {"text after the array", file_of({fine}) + " x"},
        {"second array", file_of({fine}) + "[]"},
        {"no collection element", file_of({json::array({"other", 1})})},
        {"element of one member", file_of({fine, json::array({"user-collections.uc-2"})})},
        {"element of three members", file_of({fine, json::array({"a", 1, 2})})},
        {"element whose first member is not a string", file_of({fine, json::array({1, "x"})})},
        {"element that is not an array", file_of({fine, "x"})},
        {"same id twice", file_of({fine, live("uc-1", "2")})},
        {"favorite twice", file_of({live("favorite"), live("favorite")})},
        {"srm- without a version", file_of({fine, element("srm-1", {})})},
        {"uc- alone", file_of({live("uc-")})},
        {"from-tag- alone", file_of({live("from-tag-")})},
        {"Hidden", file_of({live("Hidden")})},
        {"another id", file_of({live("mine")})},
        {"id with a C0 control", file_of({live("uc-\x01")})},
        {"id with DEL", file_of({live("uc-\x7F")})},
        {"id with a C1 control", file_of({live("uc-\xC2\x85")})},
        {"empty id", file_of({fine, live("")})},
        {"second member not an object", file_of({json::array({"user-collections.uc-2", "x"})})},
        {"key differs", file_of({element("uc-1", {{"key", "user-collections.uc-2"}, {"version", "1"}, {"value", value_of("uc-1")}})})},
        {"key not a string", file_of({element("uc-1", {{"key", 1}, {"version", "1"}, {"value", value_of("uc-1")}})})},
        {"version 41 digits", file_of({live("uc-1", std::string(41, '1'))})},
        {"empty version", file_of({live("uc-1", "")})},
        {"version with a letter", file_of({live("uc-1", "1a")})},
        {"version a number", file_of({element("uc-1", {{"version", 1}, {"value", value_of("uc-1")}})})},
        {"is_deleted not a boolean", file_of({element("uc-1", {{"version", "1"}, {"is_deleted", 1}})})},
        {"no value", file_of({element("uc-1", {{"version", "1"}})})},
        {"value not a string", file_of({element("uc-1", {{"version", "1"}, {"value", 1}})})},
        {"value not JSON", file_of({element("uc-1", {{"version", "1"}, {"value", "{"}})})},
        {"value an array", file_of({element("uc-1", {{"version", "1"}, {"value", "[]"}})})},
        {"value with a byte-order mark", file_of({element("uc-1", {{"version", "1"}, {"value", "\xEF\xBB\xBF" + value_of("uc-1").dump()}})})},
        {"value id differs", file_of({live("uc-1", "1", value_of("uc-2"))})},
        {"value without id", file_of({live("uc-1", "1", {{"name", "x"}, {"added", json::array()}, {"removed", json::array()}})})},
        {"name of spaces", file_of({live("uc-1", "1", value_of("uc-1", " \u3000 "))})},
        {"name with a tab inside", file_of({live("uc-1", "1", value_of("uc-1", "a\tb"))})},
        {"name not a string", file_of({live("uc-1", "1", {{"id", "uc-1"}, {"name", 1}, {"added", json::array()}, {"removed", json::array()}})})},
        {"added [0]", file_of({live("uc-1", "1", value_of("uc-1", "x", json::parse("[0]")))})},
        {"added [1.0]", file_of({element("uc-1", {{"version", "1"}, {"value", R"({"id":"uc-1","name":"x","added":[1.0],"removed":[]})"}})})},
        {"added [1e0]", file_of({element("uc-1", {{"version", "1"}, {"value", R"({"id":"uc-1","name":"x","added":[1e0],"removed":[]})"}})})},
        {"added [-1]", file_of({live("uc-1", "1", value_of("uc-1", "x", json::parse("[-1]")))})},
        {"added [\"1\"]", file_of({live("uc-1", "1", value_of("uc-1", "x", json::parse(R"(["1"])")))})},
        {"added 4294967296", file_of({live("uc-1", "1", value_of("uc-1", "x", json::parse("[4294967296]")))})},
        {"added not an array", file_of({live("uc-1", "1", value_of("uc-1", "x", 1))})},
        {"removed missing", file_of({live("uc-1", "1", {{"id", "uc-1"}, {"name", "x"}, {"added", json::array()}})})},
        {"filterSpec on hidden", file_of({live("hidden", "1", [] { json v = value_of("hidden"); v["filterSpec"] = json::object(); return v; }())})},
        {"filterSpec not an object", file_of({live("uc-1", "1", [] { json v = value_of("uc-1"); v["filterSpec"] = json::array(); return v; }())})},
    };
    for (const Case& c : cases) EXPECT_FALSE(read(c.text)) << c.why;
}

TEST(CloudCollections, AcceptedEntries) {
    // The added list is expected back as {1, 3, 2147483647}. The repeated 3 collapses to one and
    // the order becomes ascending. 2147483648 and 4294967295 are dropped without refusing the
    // file, whereas 4294967296 and -1 in the refused table do refuse it. The name loses its outer
    // spaces and the no-break space.
    json dynamic = value_of("from-tag-x", "  Par étiquette\u00A0 ", json::parse("[3, 1, 3, 2147483648, 4294967295, 2147483647]"),
                            json::parse("[2]"));
    dynamic["filterSpec"] = json::parse(R"({"b":1,"a":{"d":[1,{"z":1.0,"y":"é"}],"c":null},"e":[]})");
    // Of the eleven elements, the two without the collection prefix, favorite, partner-1 and the
    // deleted srm-1 are accepted but dropped; the six kept come back in file order. partner-1 has
    // no value at all and still does not refuse the file.
    std::string text = file_of({
        json::array({"other-prefix.uc-9", "anything"}),
        json::array({"user-collections", 1}),  // shorter than the prefix
        live("favorite"),
        element("partner-1", {{"version", "1"}}),
        element("srm-1", {{"version", "2"}, {"is_deleted", true}}),
        live("hidden", "007"),
        live("uc-1", "12", value_of("uc-1", "Mes jeux", json::parse("[5]"))),
        element("uc-2", {{"version", "3"}, {"is_deleted", true}}),
        element("uc-3", {{"version", "4"}, {"is_deleted", false}, {"value", value_of("uc-3")}}),
        live("from-tag-x", "5", dynamic),
        [] {
            json e = live("uc-4", "6", value_of("uc-4", "Vide"));
            // Dropping the "key" member and adding an unknown field are both tolerated, unlike a
            // "key" that disagrees or is not a string.
            e[1].erase("key");
            e[1]["extra"] = {{"ignored", true}};
            return e;
        }(),
    });
    auto entries = read(text);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 6u);
    const auto& e = *entries;
    EXPECT_EQ(e[0].id, "hidden");
    // The version is kept as its text, leading zeros included; ordering versions is left to
    // compare_steam_versions, which treats "007" as equal to "7".
    EXPECT_EQ(e[0].version, "007");
    EXPECT_FALSE(e[0].deleted);
    EXPECT_EQ(e[1].id, "uc-1");
    EXPECT_EQ(e[1].name, "Mes jeux");
    EXPECT_EQ(e[1].added, Ids{5});
    EXPECT_FALSE(e[1].dynamic());
    EXPECT_EQ(e[2].id, "uc-2");
    // A deleted element needs no value; id and version are all it carries.
    EXPECT_TRUE(e[2].deleted);
    EXPECT_EQ(e[2].version, "3");
    EXPECT_EQ(e[3].id, "uc-3");
    EXPECT_FALSE(e[3].deleted);
    EXPECT_EQ(e[4].id, "from-tag-x");
    EXPECT_EQ(e[4].name, "Par étiquette");
    EXPECT_EQ(e[4].added, (Ids{1, 3, 2147483647}));
    EXPECT_EQ(e[4].removed, Ids{2});
    EXPECT_EQ(e[4].filter_spec, R"({"a":{"c":null,"d":[1,{"y":"é","z":1.0}]},"b":1,"e":[]})");
    EXPECT_EQ(e[5].id, "uc-4");

    // A file whose only collection element is ignored yields an empty list rather than a refusal.
    // A file with no user-collections element at all ("no collection element") is refused.
    EXPECT_EQ(read(file_of({live("favorite")})), std::vector<SteamCollectionEntry>{}) << "only ignored entries";
    json empty_rule = value_of("uc-5");
    // An empty object still marks the entry as dynamic: the presence of filterSpec decides, not
    // its content, and it is stored as "{}".
    empty_rule["filterSpec"] = json::object();
    auto rule = read(file_of({live("uc-5", "1", empty_rule)}));
    ASSERT_TRUE(rule);
    EXPECT_EQ((*rule)[0].filter_spec, "{}");
    EXPECT_TRUE((*rule)[0].dynamic());
}

TEST(CloudCollections, RepeatedKeysTakeTheLastValue) {
    // Keys are duplicated both in the outer object and inside the value text. The reader keeps the
    // last one each time (version 2, name b, added [2]) instead of refusing.
    std::string text = R"([["user-collections.uc-1",{"version":"1","version":"2","value":)"
                       R"("{\"id\":\"uc-1\",\"name\":\"a\",\"name\":\"b\",\"added\":[1],\"added\":[2],\"removed\":[]}"}]])";
    auto entries = read(text);
    ASSERT_TRUE(entries);
    EXPECT_EQ((*entries)[0].version, "2");
    EXPECT_EQ((*entries)[0].name, "b");
    EXPECT_EQ((*entries)[0].added, Ids{2});
}

// Each limit holds at its value and refuses one past it.
TEST(CloudCollections, Limits) {
    // At depth 127 the file is the outer array, the element, its object and 124 nested empty
    // arrays in the "deep" field. The value is dumped twice so it sits in the object as a JSON
    // string, and its own nesting does not count here.
    auto nested_file = [](std::size_t depth) {
        // outer array 1, element 2, its object 3, then arrays down to `depth`
        std::string deep = std::string(depth - 3, '[') + std::string(depth - 3, ']');
        return R"([["user-collections.uc-1",{"version":"1","deep":)" + deep + R"(,"value":)" +
               json(value_of("uc-1").dump()).dump() + "}]]";
    };
    auto nested_value = [](std::size_t depth) {
        // The value object counts as level 1, so depth 127 puts 126 nested arrays under "d". This
        // nesting is measured inside the value text, apart from the file's.
        std::string deep = std::string(depth - 1, '[') + std::string(depth - 1, ']');
        return file_of({element("uc-1", {{"version", "1"}, {"value", R"({"id":"uc-1","name":"x","added":[],"removed":[],"d":)" + deep + "}"}})});
    };
    auto elements = [](std::size_t count) {
        // The favorite element gives the file its one collection element. Every further member is
        // a two-member array without the prefix, which is ignored but still counted toward the
        // element limit.
        std::string text = "[" + live("favorite").dump();
        for (std::size_t n = 1; n < count; ++n) text += R"(,["a",0])";
        return text + "]";
    };
    auto list = [](std::size_t count) {
        json added = json::array();
        // Values cycle through 1 to 1000, so none is zero and many repeat; the limit applies to
        // the raw list length, before repeats collapse.
        for (std::size_t n = 0; n < count; ++n) added.push_back(n % 1000 + 1);
        return file_of({live("uc-1", "1", value_of("uc-1", "x", added))});
    };
    // "uc-" is three bytes, so the padding makes the whole id exactly `bytes` long: 253 letters at
    // the 256 limit.
    auto id_of = [](std::size_t bytes) { return file_of({live("uc-" + std::string(bytes - 3, 'i'))}); };
    auto name_of = [](std::size_t scalars) {
        std::string name;
        // Each repetition appends one four-byte sequence, so the limit counts scalar values, not
        // bytes: 1024 of them make a 4096-byte name that is still accepted.
        for (std::size_t n = 0; n < scalars; ++n) name += "\xF0\x9F\x8E\xAE";
        return file_of({live("uc-1", "1", value_of("uc-1", name))});
    };
    auto version_of = [](std::size_t digits) { return file_of({live("uc-1", std::string(digits, '9'))}); };
    auto sized = [](std::size_t bytes) {
        std::string text = file_of({live("uc-1")});
        // Trailing spaces pad the file to exactly `bytes` bytes; whitespace after the array is
        // accepted, unlike " x". `bytes` must be at least the unpadded size.
        return text + std::string(bytes - text.size(), ' ');
    };
    struct Case {
        const char* what;
        std::function<std::string(std::size_t)> make;
        std::size_t limit;
    } cases[] = {
        {"file depth", nested_file, 127},
        {"value depth", nested_value, 127},
        {"elements", elements, 50'000},
        {"list values", list, 200'000},
        {"id bytes", id_of, 256},
        {"name scalar values", name_of, 1024},
        {"version digits", version_of, 40},
        {"file bytes", sized, 16 * 1024 * 1024},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(read(c.make(c.limit))) << c.what << " at the limit";
        EXPECT_FALSE(read(c.make(c.limit + 1))) << c.what << " one past it";
    }
}

// Versions compare as decimal numbers of any length. Leading zeros are ignored, so "0010" beats
// "9". The 40-digit and 20-digit cases lie beyond the 64-bit range, and the result still follows
// their numeric order.
TEST(CloudCollections, CompareVersions) {
    struct Case {
        std::string_view a, b;
        std::strong_ordering order;
    } cases[] = {
        {"007", "7", std::strong_ordering::equal},
        {"000", "0", std::strong_ordering::equal},
        {"10", "9", std::strong_ordering::greater},
        {"9", "10", std::strong_ordering::less},
        {"0010", "9", std::strong_ordering::greater},
        {"1234567890123456789012345678901234567891", "1234567890123456789012345678901234567890",
         std::strong_ordering::greater},
        {"99999999999999999999", "100000000000000000000", std::strong_ordering::less},
        {"5", "5", std::strong_ordering::equal},
    };
    for (const Case& c : cases) EXPECT_EQ(compare_steam_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

}  // namespace
}  // namespace trelm::collections
