// The strict reader: what it reads back, and every way a text can break it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup_fixture.h"

namespace trelm::backup {
namespace {

using Json = nlohmann::ordered_json;
using testing::full_backup;

// The canonical text of the full fixture, used as the reference in the round-trip checks.
std::string full_text() { return write_backup_text(full_backup()); }
Json full_json() { return Json::parse(full_text()); }
bool reads(const std::string& text) { return read_backup(text).has_value(); }
bool reads_json(const Json& json) { return reads(json.dump()); }

// Puts `raw` where the first occurrence of `marker` is, for what a DOM cannot write.
std::string replaced(std::string text, std::string_view marker, std::string_view raw) {
    // Flags a marker that is not found, so a case never quietly tests the unchanged text.
    auto at = text.find(marker);
    if (at == std::string::npos) ADD_FAILURE() << marker;
    return text.replace(at, marker.size(), raw);
}

TEST(BackupReader, ReadsBackWhatTheWriterWrote) {
    // Reading the writer's text and writing it again must give the same bytes, with nulls and the
    // optional reason kept.
    auto record = read_backup(full_text());
    ASSERT_TRUE(record);
    EXPECT_EQ(write_backup_text(*record), full_text());
    EXPECT_FALSE(record->readings[4].started_at);
    EXPECT_FALSE(record->intervals[2].minutes);
    EXPECT_EQ(record->intervals[1].reason, "failed_reading");
}

TEST(BackupReader, TakesKeysInAnyOrderAndAnyWhiteSpace) {
    // ordered_json keeps insertion order, so inserting the keys from last to first yields a text
    // whose members are in reverse order.
    Json reversed = Json::object();
    Json source = full_json();
    std::vector<std::string> keys;
    for (auto& [key, value] : source.items()) keys.push_back(key);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) reversed[*key] = source[*key];
    // Inside a record too.
    Json interval = Json::object();
    // The first interval's keys are also written in reverse of the writer's order.
    for (auto key : {"reason", "quality", "source", "minutes", "ended_at", "started_at", "end", "start", "app_id"})
        interval[key] = reversed["intervals"][0][key];
    reversed["intervals"][0] = interval;
    auto record = read_backup(" \n\t" + reversed.dump() + "\r\n ");
    ASSERT_TRUE(record);
    // The reader does not depend on key order: writing back what it read gives the canonical text.
    EXPECT_EQ(write_backup_text(*record), full_text());
    // dump() without an indent puts no white space between tokens.
    EXPECT_TRUE(reads(full_json().dump()));  // no white space at all
}

TEST(BackupReader, RequiresEveryKeyEvenTheNullableOnes) {
    // Null is accepted where a value is nullable, and an empty array where a list is expected.
    Json with_null = full_json();
    with_null["tracking_enabled_since"] = nullptr;
    with_null["baselines"] = Json::array();
    EXPECT_TRUE(reads_json(with_null));

    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
    };
    // Cases: missing keys, extra keys, numbers out of range or of the wrong type, nulls where none
    // are allowed, and the wrong kind of container. 4294967296 is 2^32, one past the 32-bit range
    // used for app ids and minutes.
    const Case cases[] = {
        {"no tracking key", [](Json& j) { j.erase("tracking_enabled_since"); }},
        {"no favorites", [](Json& j) { j.erase("favorites"); }},
        {"no resume floors", [](Json& j) { j.erase("resume_floors"); }},
        {"marker without started_at", [](Json& j) { j["readings"][4].erase("started_at"); }},
        {"interval without minutes", [](Json& j) { j["intervals"][0].erase("minutes"); }},
        {"interval without reason", [](Json& j) { j["intervals"][0].erase("reason"); }},
        {"collection without members", [](Json& j) { j["collections"][0].erase("app_ids"); }},
        {"floor without minutes", [](Json& j) { j["resume_floors"][0].erase("playtime_minutes"); }},
        {"extra top-level key", [](Json& j) { j["comment"] = "x"; }},
        {"extra key in a baseline", [](Json& j) { j["baselines"][0]["note"] = 1; }},
        {"extra key in a reading", [](Json& j) { j["readings"][0]["id"] = 1; }},
        {"app id 2^32", [](Json& j) { j["favorites"][0] = 4294967296ull; }},
        {"app id -1", [](Json& j) { j["favorites"][0] = -1; }},
        {"member app id -1", [](Json& j) { j["collections"][0]["app_ids"][0] = -1; }},
        {"minutes 1.5", [](Json& j) { j["baselines"][0]["playtime_minutes"] = 1.5; }},
        {"minutes 2^32", [](Json& j) { j["intervals"][0]["minutes"] = 4294967296ull; }},
        {"missed 0", [](Json& j) { j["baselines"][0]["missed"] = 0; }},
        {"app id as text", [](Json& j) { j["favorites"][0] = "10"; }},
        {"name as number", [](Json& j) { j["collections"][0]["name"] = 5; }},
        {"null read_at", [](Json& j) { j["readings"][0]["read_at"] = nullptr; }},
        {"null interval started_at", [](Json& j) { j["intervals"][0]["started_at"] = nullptr; }},
        {"null favorites", [](Json& j) { j["favorites"] = nullptr; }},
        {"favorites as object", [](Json& j) { j["favorites"] = Json::object(); }},
        {"reading as array", [](Json& j) { j["readings"][0] = Json::array(); }},
        {"null version", [](Json& j) { j["version"] = nullptr; }},
        {"steam id as number", [](Json& j) { j["steam_id"] = 76561197960265729ull; }},
        {"nested list in favorites", [](Json& j) { j["favorites"][0] = Json::array({1}); }},
    };
    // Each case edits a fresh copy, so exactly one defect is tested at a time.
    for (const Case& c : cases) {
        Json json = full_json();
        c.edit(json);
        EXPECT_FALSE(reads_json(json)) << c.name;
    }
}

TEST(BackupReader, RefusesWhatOnlyTheTextShows) {
    const std::string text = full_text();
    // These defects exist only in the text: a parsed DOM would drop a comment or a repeated key
    // and would normalise -0, 3e0, 3.0 and 03. The marker "reading": 3 is the fixture's baseline
    // on reading 3.
    const std::pair<const char*, std::string> cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + text},
        {"line comment", "// sauvegarde\n" + text},
        {"block comment", replaced(text, "\"favorites\"", "/* x */ \"favorites\"")},
        {"second value", text + " {}"},
        {"second object glued", text + "{}"},
        {"repeated top-level key", replaced(text, "\"version\": 1,", "\"version\": 1, \"version\": 1,")},
        {"repeated key in a record", replaced(text, "\"missed\": false", "\"missed\": false, \"missed\": false")},
        {"minus zero", replaced(text, "\"reading\": 3", "\"reading\": -0")},
        {"2^64", replaced(text, "\"reading\": 3", "\"reading\": 18446744073709551616")},
        {"exponent", replaced(text, "\"reading\": 3", "\"reading\": 3e0")},
        {"fraction", replaced(text, "\"reading\": 3", "\"reading\": 3.0")},
        {"leading zero", replaced(text, "\"reading\": 3", "\"reading\": 03")},
        {"lone high surrogate", replaced(text, "\"Vide\"", "\"Vide\\ud800\"")},
        {"lone low surrogate", replaced(text, "\"Vide\"", "\"\\udc00Vide\"")},
        {"broken UTF-8", replaced(text, "\"Vide\"", "\"Vid\xC3\"")},
        {"trailing comma", replaced(text, "\"missed\": false", "\"missed\": false,")},
        {"single quotes", replaced(text, "\"Vide\"", "'Vide'")},
        {"not an object", "[" + text + "]"},
        {"empty text", ""},
    };
    for (const auto& [name, broken] : cases) EXPECT_FALSE(reads(broken)) << name;
    // The largest reading position is 64-bit; a paired surrogate is a character like any other.
    EXPECT_TRUE(reads(replaced(text, "\"reading\": 3", "\"reading\": 18446744073709551615")));
    EXPECT_TRUE(reads(replaced(text, "\"Vide\"", "\"Vide \\ud83d\\ude00\"")));
}

TEST(BackupReader, FollowsTheJsonGrammarToTheByte) {
    const std::string text = full_text();
    const std::pair<const char*, std::string> refused[] = {
        {"NUL after the value", text + std::string("\0{}", 3)},
        {"NUL between members", replaced(text, "\"favorites\"", std::string("\0\"favorites\"", 12))},
        {"raw tab in a string", replaced(text, "\"Vide\"", "\"Vi\tde\"")},
        {"unknown escape", replaced(text, "\"Vide\"", "\"Vi\\xde\"")},
        {"short unicode escape", replaced(text, "\"Vide\"", "\"Vide\\u00e\"")},
        {"non-hex unicode escape", replaced(text, "\"Vide\"", "\"Vide\\u00g9\"")},
        {"high surrogate then a letter escape", replaced(text, "\"Vide\"", "\"\\ud83d\\u0041\"")},
        {"overlong UTF-8", replaced(text, "\"Vide\"", "\"Vide\xC0\xAF\"")},
        {"surrogate written in UTF-8", replaced(text, "\"Vide\"", "\"Vide\xED\xA0\x80\"")},
        {"truncated literal", replaced(text, "\"missed\": false", "\"missed\": fals")},
        {"literal glued to a word", replaced(text, "\"missed\": false", "\"missed\": falsey")},
        {"capital literal", replaced(text, "\"missed\": false", "\"missed\": False")},
        {"plus sign", replaced(text, "\"reading\": 3", "\"reading\": +3")},
        {"bare fraction", replaced(text, "\"reading\": 3", "\"reading\": .3")},
        {"dot without digits", replaced(text, "\"reading\": 3", "\"reading\": 3.")},
        {"exponent without digits", replaced(text, "\"reading\": 3", "\"reading\": 3e")},
        {"lone minus", replaced(text, "\"reading\": 3", "\"reading\": -")},
        {"missing colon", replaced(text, "\"reading\": 3", "\"reading\" 3")},
        {"unquoted key", replaced(text, "\"reading\": 3", "reading: 3")},
        {"unclosed object", text.substr(0, text.size() - 1)},
        {"unclosed string", text.substr(0, text.find("Vide") + 2)},
    };
    // Each of these is refused at the lexical stage, before any record rule is checked.
    for (const auto& [name, broken] : refused) EXPECT_FALSE(scan_backup(broken).lexical_ok) << name;

    // Escapes reach the record decoded; U+FFFD written as itself is a character like any other.
    auto record = read_backup(replaced(text, "\"Vide\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00 \xEF\xBF\xBD\""));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->collections[2].name, "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

TEST(BackupReader, RefusesDeepNestingBeforeBuildingIt) {
    // The generic reading itself fails: a file this deep is not read at all.
    std::string deep = "{\"format\": \"trelm-personal-backup\", \"version\": 1, \"x\": " + std::string(100'000, '[') +
                       std::string(100'000, ']') + "}";
    EXPECT_FALSE(scan_backup(deep).lexical_ok);
    // The outer object counts as one level, so levels - 1 arrays give a total depth of levels. 128
    // passes and 129 fails, so the limit is 128.
    auto nested = [](int levels) {
        return "{\"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(scan_backup(nested(128)).lexical_ok);
    EXPECT_FALSE(scan_backup(nested(129)).lexical_ok);
}

TEST(BackupReader, TellsTheGenericChecksApart) {
    Json other_version = full_json();
    other_version["version"] = 2;
    // Each generic check is judged separately: the format and the top-level object pass while the
    // version fails, and no record is produced.
    other_version["extra"] = true;  // the record is broken too; the version still shows
    BackupScan scan = scan_backup(other_version.dump());
    EXPECT_TRUE(scan.lexical_ok && scan.top_is_object && scan.format_ok);
    EXPECT_FALSE(scan.version_ok);
    EXPECT_FALSE(scan.record);

    // "[1]" is valid JSON, so only the top-level check fails.
    scan = scan_backup("[1]");
    EXPECT_TRUE(scan.lexical_ok);
    EXPECT_FALSE(scan.top_is_object);
    // A numeric format fails format_ok while the version is still judged on its own.
    scan = scan_backup("{\"format\": 1, \"version\": 1}");
    EXPECT_FALSE(scan.format_ok);
    EXPECT_TRUE(scan.version_ok);
}

TEST(BackupWriter, EmptyRecordByteForByte) {
    // The exact layout: two-space indent, fixed key order, null for an unset tracking date and []
    // for empty lists.
    EXPECT_EQ(write_backup_text(testing::empty_backup()),
              "{\n"
              "  \"format\": \"trelm-personal-backup\",\n"
              "  \"version\": 1,\n"
              "  \"steam_id\": \"76561197960265729\",\n"
              "  \"tracking_enabled_since\": null,\n"
              "  \"favorites\": [],\n"
              "  \"collections\": [],\n"
              "  \"readings\": [],\n"
              "  \"baselines\": [],\n"
              "  \"intervals\": [],\n"
              "  \"resume_floors\": []\n"
              "}");
}

// The same record as a document, member by member, as nlohmann would write it.
Json document(const Backup& b) {
    // An absent optional becomes JSON null, matching the writer's nulls.
    auto optional_text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
    // Built with the writer's key order, which ordered_json keeps.
    Json j = {{"format", b.format}, {"version", b.version}, {"steam_id", b.steam_id},
              {"tracking_enabled_since", optional_text(b.tracking_enabled_since)}};
    j["favorites"] = b.favorites;
    j["collections"] = Json::array();
    for (const auto& c : b.collections) j["collections"].push_back({{"name", c.name}, {"app_ids", c.app_ids}});
    j["readings"] = Json::array();
    for (const auto& r : b.readings)
        j["readings"].push_back({{"started_at", optional_text(r.started_at)}, {"read_at", r.read_at},
                                 {"outcome", r.outcome}, {"source", r.source}});
    j["baselines"] = Json::array();
    for (const auto& x : b.baselines)
        j["baselines"].push_back({{"app_id", x.app_id}, {"playtime_minutes", x.playtime_minutes},
                                  {"reading", x.reading}, {"missed", x.missed}});
    j["intervals"] = Json::array();
    for (const auto& i : b.intervals)
        j["intervals"].push_back({{"app_id", i.app_id}, {"start", i.start}, {"end", i.end},
                                  {"started_at", i.started_at}, {"ended_at", i.ended_at},
                                  {"minutes", i.minutes ? Json(*i.minutes) : Json(nullptr)}, {"source", i.source},
                                  {"quality", i.quality}, {"reason", optional_text(i.reason)}});
    j["resume_floors"] = Json::array();
    for (const auto& f : b.resume_floors)
        j["resume_floors"].push_back({{"app_id", f.app_id}, {"playtime_minutes", f.playtime_minutes}});
    return j;
}

TEST(BackupWriter, FullRecordInTheIndentedForm) {
    Backup b = full_backup();
    b.collections[2].name = "Tab\there \\ \x01 \x7f \xC3\xA9 /";  // escapes, DEL and é as they are
    b.baselines[0].reading = 18'446'744'073'709'551'615ull;
    // dump(2) is nlohmann's indented form. The writer must match it byte for byte, escaping \x01
    // and the tab while leaving DEL, é and "/" raw, and printing the largest 64-bit reading in
    // full.
    EXPECT_EQ(write_backup_text(b), document(b).dump(2));
}

}  // namespace
}  // namespace trelm::backup
