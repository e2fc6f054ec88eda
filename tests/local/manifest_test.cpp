// The application manifest reader on literal manifests, and its field rules one table each.
#include <gtest/gtest.h>

#include "local/local.h"

namespace {

using namespace trelm::local;

// Each name goes through manifest_file_id, and the cases show the prefix and extension matched
// without regard to case, leading zeros read away ("0010" gives 10), and 4294967295 accepted while
// 4294967296 and a sign give no id, so the number must fit an unsigned 32-bit value.
TEST(Manifest, FileNames) {
    struct Case {
        std::string name;
        std::optional<std::uint32_t> id;
        // Only read for names that yield no id: such a name may still look like a manifest
        // ("appmanifest_12a.acf") or not (".acf.tmp", ".vdf", a bare "appmanifest_").
        bool looks_like;
    };
    const std::vector<Case> cases = {
        {"appmanifest_220.acf", 220, true},
        {"AppManifest_220.ACF", 220, true},
        {"appmanifest_0010.acf", 10, true},
        {"appmanifest_4294967295.acf", 4294967295u, true},
        {"appmanifest_0.acf", 0, true},
        {"appmanifest_.acf", std::nullopt, true},
        {"appmanifest_12a.acf", std::nullopt, true},
        {"appmanifest_99999999999.acf", std::nullopt, true},
        {"appmanifest_4294967296.acf", std::nullopt, true},
        {"appmanifest_+1.acf", std::nullopt, true},
        {"appmanifest_10.acf.tmp", std::nullopt, false},
        {"appmanifest_10.vdf", std::nullopt, false},
        {"libraryfolders.vdf", std::nullopt, false},
        {"common", std::nullopt, false},
        {"appmanifest_", std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manifest_file_id(c.name), c.id) << c.name;
        // looks_like_manifest is checked only where no id came out, since a name with an id is a
        // manifest by that fact.
        if (!c.id) { EXPECT_EQ(looks_like_manifest(c.name), c.looks_like) << c.name; }
    }
}

// Wraps a body in a quoted top key and braces, so manifest("appid 220") gives
// "\"AppState\"\n{\nappid 220\n}\n"; top is passed to try other casings or to build a text with no
// AppState block.
std::string manifest(std::string_view body, std::string_view top = "AppState") {
    return "\"" + std::string(top) + "\"\n{\n" + std::string(body) + "\n}\n";
}

// What a successful read must hold; size_invalid is the flag for a SizeOnDisk that is present but
// unreadable, as the "weak fields" case shows with a size one past the signed 64-bit maximum.
struct Expected {
    bool installed;
    std::optional<std::int64_t> size;
    bool size_invalid;
    std::optional<std::string> install_dir;
    std::optional<std::string> name;
};

TEST(Manifest, ReadsOrRefuses) {
    const std::string full =
        "\t\"appid\"\t\t\"220\"\n\t\"universe\"\t\t\"1\"\n\t\"name\"\t\t\"Half-Life 2\"\n"
        "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Half-Life 2\"\n"
        "\t\"SizeOnDisk\"\t\t\"6512345678\"\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"french\"\n\t}";
    // StateFlags 4 means installed, and the size is above 32 bits, so a 32-bit size would fail
    // this case.
    const Expected hl2{true, 6512345678, false, "Half-Life 2", "Half-Life 2"};
    struct Case {
        std::string bytes;
        std::uint32_t file_id;
        std::optional<Expected> expected;  // nothing: "manifeste incomplet"
        const char* why;
    };
    // Refusals come from appid, the AppState block and the duplicated or block-shaped StateFlags,
    // SizeOnDisk and installdir; a bad name, unreadable flags or size and an unacceptable install
    // folder only drop or flag that field, and two names drop only the name.
    const std::vector<Case> cases = {
        {manifest(full), 220, hl2, "real shape"},
        {manifest("APPID 220 NAME \"Half-Life 2\" STATEFLAGS 4 INSTALLDIR \"Half-Life 2\" "
                  "SIZEONDISK 6512345678", "APPSTATE"), 220, hl2, "all capitals"},
        {manifest("appid 220 name \"Half-Life 2\" stateflags 4 installdir \"Half-Life 2\" "
                  "sizeondisk 6512345678", "appstate"), 220, hl2, "all lower case"},
        {manifest("appid 010"), 10, Expected{false, {}, false, {}, {}}, "appid with a leading zero"},
        {manifest("appid 220"), 221, std::nullopt, "appid of another file"},
        {manifest("appid +220"), 220, std::nullopt, "appid with a sign"},
        {manifest("appid \"\""), 220, std::nullopt, "empty appid"},
        {manifest("appid \"220 \""), 220, std::nullopt, "appid and a space"},
        {manifest("appid 4294967296"), 0, std::nullopt, "appid beyond 32 bits"},
        {manifest("appid { }"), 220, std::nullopt, "appid block"},
        {manifest("name x"), 220, std::nullopt, "no appid"},
        {manifest("appid 220 AppID 220"), 220, std::nullopt, "two appid keys"},
        {manifest("appid 220") + manifest("appid 220"), 220, std::nullopt, "two appstate blocks"},
        {"\"AppState\" \"220\"", 220, std::nullopt, "appstate is a text"},
        {"\"Other\" { appid 220 }", 220, std::nullopt, "no appstate"},
        {manifest("appid 220 StateFlags 4 stateflags 4"), 220, std::nullopt, "two StateFlags"},
        {manifest("appid 220 StateFlags { }"), 220, std::nullopt, "StateFlags block"},
        {manifest("appid 220 SizeOnDisk 1 SIZEONDISK 1"), 220, std::nullopt, "two SizeOnDisk"},
        {manifest("appid 220 SizeOnDisk { }"), 220, std::nullopt, "SizeOnDisk block"},
        {manifest("appid 220 installdir a InstallDir a"), 220, std::nullopt, "two installdir"},
        {manifest("appid 220 installdir { }"), 220, std::nullopt, "installdir block"},
        {manifest("appid 220 name a NAME b StateFlags 6"), 220, Expected{true, {}, false, {}, {}},
         "two names only drop the name"},
        {manifest("appid 220 name { } StateFlags 1026"), 220, Expected{false, {}, false, {}, {}},
         "name block dropped, 1026 not installed"},
        {manifest("appid 220 StateFlags -4 SizeOnDisk 9223372036854775808"), 220,
         Expected{false, {}, true, {}, {}}, "weak fields never fail"},
        {manifest("appid 220 StateFlags 4 installdir CON SizeOnDisk 0"), 220,
         Expected{true, 0, false, {}, {}}, "bad install folder is dropped"},
        {manifest("appid 220 installdir \"../../.ssh\" StateFlags 4"), 220,
         Expected{true, {}, false, {}, {}}, "install folder leaving common"},
        {manifest("appid 220 [!$WIN32] StateFlags 4 [$WIN32]"), 220,
         Expected{false, {}, false, {}, {}}, "conditions apply"},
        {manifest("appid 220") + "}", 220, std::nullopt, "brace too many"},
        {manifest("appid 220").substr(0, 20), 220, std::nullopt, "missing closing brace"},
        {manifest("appid 220 name \"\xC3\x28\""), 220, std::nullopt, "invalid UTF-8"},
    };
    for (const Case& c : cases) {
        auto read = read_app_manifest(c.bytes, c.file_id);
        // ASSERT rather than EXPECT: on a mismatch the loop must not go on to dereference an empty
        // expected.
        ASSERT_EQ(read.ok(), c.expected.has_value()) << c.why;
        if (!read.ok()) {
            // Every refusal carries this one text, whatever the cause, so the cases tell refusals
            // apart only by their why.
            EXPECT_EQ(read.error().text, "manifeste incomplet");
            continue;
        }
        const Expected& e = *c.expected;
        EXPECT_EQ(read->installed, e.installed) << c.why;
        EXPECT_EQ(read->size_on_disk, e.size) << c.why;
        EXPECT_EQ(read->size_invalid, e.size_invalid) << c.why;
        EXPECT_EQ(read->install_dir, e.install_dir) << c.why;
        EXPECT_EQ(read->name, e.name) << c.why;
    }
}

// The manifest is padded with spaces to exactly 2 × 1024 × 1024 = 2,097,152 bytes and still read,
// and one byte more is refused, so the limit counts as allowed.
TEST(Manifest, SizeLimit) {
    const std::string body = manifest("appid 10");
    const std::size_t limit = 2 * 1024 * 1024;
    std::string padded = body + std::string(limit - body.size(), ' ');
    ASSERT_EQ(padded.size(), limit);
    EXPECT_TRUE(read_app_manifest(padded, 10).ok());
    EXPECT_FALSE(read_app_manifest(padded + " ", 10).ok());
}

// Installed follows the bit of value 4: 6 = 4 + 2 and 1030 = 1024 + 4 + 2 are installed, 2 and
// 1026 = 1024 + 2 are not; the text must be a plain unsigned 32-bit decimal, leading zeros
// allowed, with no sign or space.
TEST(Manifest, StateFlagsAndSize) {
    for (auto [text, installed] : std::vector<std::pair<std::string, bool>>{
             {"4", true}, {"6", true}, {"1030", true}, {"0004", true}, {"2", false},
             {"1026", false}, {"abc", false}, {"-4", false}, {"", false}, {"4294967296", false},
             {"4294967295", true}, {" 4", false}}) {
        EXPECT_EQ(parse_state_flags(text), installed) << text;
    }
    // The size must be a plain decimal within signed 64 bits: INT64_MAX is read, one more is not,
    // and a sign, a space, a fraction or an exponent all give nothing.
    for (auto [text, size] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
             {"0", 0}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
             {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
             {"+1", std::nullopt}, {"1 ", std::nullopt}, {"1.5", std::nullopt}, {"1e3", std::nullopt}}) {
        EXPECT_EQ(parse_size_on_disk(text), size) << text;
    }
}

// Reserved device names are refused whatever their case and with an extension after them
// ("con.txt", "com1.backup"), while a longer word sharing the stem ("COM10", "NULL", "console",
// "COM0") passes; separators, control bytes, a trailing dot or space and bytes that are not UTF-8
// are refused.
TEST(Manifest, InstallFolderNames) {
    for (std::string accepted : {"Half-Life 2", "Counter-Strike Global Offensive", "COM0", "COM10",
                                 "LPT", "NULL", "console", "CONSOLE", ".hidden", "caf\xC3\xA9",
                                 "COM\xC2\xB9x", "a.b"}) {
        EXPECT_TRUE(validate_install_dir(accepted)) << accepted;
    }
    for (std::string rejected : {"", ".", "..", "name.", "name ", "a/b", "a\\b", "a:b", "a*b",
                                 "a?b", "a\"b", "a<b", "a>b", "a|b", "a\tb", "a\x7f" "b",
                                 "a\xC2\x85" "b", "CON", "con.backup", "con.txt", "Aux", "nul",
                                 "PRN", "clock$", "com1.backup", "Lpt9", "LPT\xC2\xB2",
                                 "COM\xC2\xB3", "\xFF"}) {
        EXPECT_FALSE(validate_install_dir(rejected)) << rejected;
    }
}

// Control characters are removed anywhere, space characters only at the two ends, and inner
// spacing is kept as given; a result that is empty is refused.
TEST(Manifest, CleanNames) {
    const std::string two_fifty_six(256, 'n');
    // 256 two-byte characters, 512 bytes, are kept like 256 single bytes while 257 of those are
    // refused, so the limit counts characters rather than bytes.
    const std::string two_fifty_six_wide = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
        return s;
    }();
    for (auto [text, cleaned] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"\tHalf Life\a ", "Half Life"},
             {"Ha\x01lf\xC2\x9F", "Half"},
             {"\xE3\x80\x80Portal\xC2\xA0", "Portal"},
             {"Portal\xE2\x80\x83 2", "Portal\xE2\x80\x83 2"},
             {two_fifty_six, two_fifty_six},
             {two_fifty_six + "n", std::nullopt},
             {two_fifty_six_wide, two_fifty_six_wide},
             {"  \t\x01  ", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(clean_app_name(text), cleaned) << text;
    }
}

}  // namespace
