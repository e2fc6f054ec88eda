// The reader of the Steam client's application-info cache, on files built byte by byte in both
// versions of the format inside a fixture Steam folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "collections/appinfo.h"
#include "local/test_folders.h"
#include "steam_collections/appinfo_builder.h"

namespace trelm::collections {
namespace {

namespace fs = std::filesystem;
using namespace trelm::testing;
using namespace trelm::testing::appinfo;

using Tags = std::vector<std::uint32_t>;
using Body = std::function<void(Kv&)>;

// Each test runs once per format version, 28 or 29, with its own temporary Steam folder; the one
// Strings table is filled by kv() while data is built and then written by write(), so version 29
// key indexes match the file's table.
class AppInfoFile : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { make_steam_folder(root); }

    int version() const { return GetParam(); }
    // A null table makes the builder write keys inline, as version 28 does.
    Kv kv() { return Kv(version() == 29 ? &strings : nullptr); }

    // appinfo → common → store_tags holding `tags`, beside a few items the reader skips.
    std::string game(const Body& tags) {
        Kv data = kv();
        data.begin("appinfo").number("appid", 10).begin("common").text("name", "Jeu").begin("store_tags");
        tags(data);
        data.end().wide("size", 12345, 7).end().begin("extended").text("developer", "x").end().end().end();
        return data.bytes;
    }
    std::string game_with(const Body& whole) {
        Kv data = kv();
        whole(data);
        return data.bytes;
    }

    fs::path file() const { return root / "appcache" / "appinfo.vdf"; }
    // The version is always taken from the test parameter, overriding whatever the layout says.
    void write(const std::vector<Entry>& entries, FileLayout layout = {}) {
        layout.version = version();
        write_file(file(), appinfo_file(entries, strings, layout));
    }

    // after_entries is passed to the reader as a hook, which FileRewrittenDuringTheReading uses to
    // change the file while it is being read.
    std::optional<LocalStoreTags> load(const Tags& wanted, std::function<void()> after_entries = {}) {
        AppInfoReading reading{local::SteamEnvironment{}, std::move(after_entries)};
        return load_local_store_tags(root.string(), wanted, reading);
    }

    // One game per row, app ids from 100 in row order, all wanted; a row without tags must not
    // be recorded.
    struct Row {
        std::string why;
        std::string data;
        std::optional<Tags> tags;
    };
    // Row n becomes app 100+n; a row with tags must appear with exactly those ids, and a row
    // without must be absent from the map.
    void expect_rows(const std::vector<Row>& rows) {
        std::vector<Entry> entries;
        Tags wanted;
        for (std::uint32_t n = 0; n < rows.size(); ++n) {
            entries.push_back({100 + n, rows[n].data});
            wanted.push_back(100 + n);
        }
        write(entries);
        auto tags = load(wanted);
        ASSERT_TRUE(tags);
        for (std::uint32_t n = 0; n < rows.size(); ++n) {
            auto at = tags->find(100 + n);
            if (rows[n].tags) {
                // ASSERT stops before at->second is read on the end iterator.
                ASSERT_NE(at, tags->end()) << rows[n].why;
                EXPECT_EQ(at->second, *rows[n].tags) << rows[n].why;
            } else {
                EXPECT_EQ(at, tags->end()) << rows[n].why;
            }
        }
    }

    TempFolder temp;
    fs::path root = temp.path() / "Steam";
    Strings strings;
};

INSTANTIATE_TEST_SUITE_P(Versions, AppInfoFile, ::testing::Values(28, 29),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// App 5 is not wanted and 99 is absent, so neither appears; for app 10, text, type 4 and type 6
// values 19, 7, 19 and 42 come out sorted and deduplicated as {7, 19, 42}.
TEST_P(AppInfoFile, ReadsTheStoreTagsOfWantedGamesOnly) {
    write({{5, game([](Kv& t) { t.text("0", "3"); })},
           {10, game([](Kv& t) { t.text("0", "19").text("1", "7").number("2", 19, 4).number("3", 42, 6); })},
           {20, game([](Kv& t) { t.text("0", "1"); })}});
    auto tags = load({10, 20, 99});
    ASSERT_TRUE(tags);
    EXPECT_EQ(*tags, (LocalStoreTags{{10, {7, 19, 42}}, {20, {1}}}));
}

// A text tag may carry one plus sign and leading zeros; zero, a minus sign, spaces, a value above
// 4294967295 or any non-digit drops the whole game, not just the tag.
TEST_P(AppInfoFile, StringTagValues) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> tag;
    } cases[] = {
        {"7", 7}, {"+7", 7}, {"007", 7}, {"4294967295", 4294967295u},
        {"", {}}, {"+", {}}, {"++7", {}}, {"-7", {}}, {"7 ", {}}, {" 7", {}}, {"0", {}}, {"4294967296", {}},
        {"7a", {}}, {"\xC3\xA9", {}},
    };
    std::vector<Row> rows;
    for (const Case& c : cases)
        rows.push_back({std::string(c.text), game([&](Kv& t) { t.text("x", c.text); }),
                        c.tag ? std::optional<Tags>(Tags{*c.tag}) : std::nullopt});
    expect_rows(rows);
}

// Each listed value type, and a type 2 zero, drops its own game only, as the last row, read after
// them, shows.
TEST_P(AppInfoFile, ValuesThatSpoilOneGameOnly) {
    expect_rows({
        {"u32 zero", game([](Kv& t) { t.number("0", 0, 2); }), {}},
        {"float tag", game([](Kv& t) { t.number("0", 1, 3); }), {}},
        {"u64 tag", game([](Kv& t) { t.wide("0", 1, 7); }), {}},
        {"i64 tag", game([](Kv& t) { t.wide("0", 1, 10); }), {}},
        {"type 5", game([](Kv& t) { t.number("0", 1, 5); }), {}},
        {"type 9", game([](Kv& t) { t.number("0", 1, 9); }), {}},
        {"type 12", game([](Kv& t) { t.number("0", 1, 12); }), {}},
        {"the game after them", game([](Kv& t) { t.text("0", "5"); }), Tags{5}},
    });
}

TEST_P(AppInfoFile, TheTreeAroundTheTags) {
    auto data = [&](const Body& body) { return game_with(body); };
    // Tags{} expects a game recorded with no tags, {} expects it absent; a common block alone is
    // enough to record a game.
    expect_rows({
        {"common without store_tags",
         data([](Kv& d) { d.begin("appinfo").begin("common").text("name", "x").end().end().end(); }), Tags{}},
        {"empty store_tags",
         data([](Kv& d) { d.begin("appinfo").begin("common").begin("store_tags").end().end().end().end(); }), Tags{}},
        {"no common", data([](Kv& d) { d.begin("appinfo").begin("extended").end().end().end(); }), {}},
        {"Common upper-case", data([](Kv& d) { d.begin("appinfo").begin("Common").end().end().end(); }), {}},
        {"common at the top",
         data([](Kv& d) { d.begin("common").begin("store_tags").text("0", "3").end().end().end(); }), {}},
        {"store_tags outside common",
         data([](Kv& d) {
             // store_tags directly under appinfo is not counted, yet the later common still
             // records the game with no tags.
             d.begin("appinfo").begin("store_tags").text("0", "3").end().begin("common").end().end().end();
         }),
         Tags{}},
        {"store_tags deeper",
         data([](Kv& d) {
             // store_tags below another block inside common is not counted.
             d.begin("appinfo").begin("common").begin("x").begin("store_tags").text("0", "3");
             d.end().end().end().end().end();
         }),
         Tags{}},
        {"a type 3 or 10 value outside the tags is skipped",
         data([](Kv& d) {
             // Types 3 and 10 are skipped outside store_tags without dropping the game, whereas
             // inside store_tags they drop it.
             d.begin("appinfo").number("f", 1, 3).wide("w", 1, 10).begin("common").begin("store_tags");
             d.text("0", "3").end().end().end().end();
         }),
         Tags{3}},
        {"several appinfo, common and store_tags add up",
         data([](Kv& d) {
             // Tags from every appinfo, common and store_tags block are gathered and deduplicated:
             // 3, 9 and 3 again give {3, 9}.
             d.begin("appinfo").begin("common").begin("store_tags").text("0", "3").end().end().end();
             d.begin("appinfo").begin("common").begin("store_tags").number("0", 9, 6).end();
             d.begin("store_tags").text("0", "3").end().end().end().end();
         }),
         Tags{3, 9}},
        {"bytes after the top-level end are ignored",
         data([](Kv& d) { d.begin("appinfo").begin("common").end().end().end().byte(99).byte(5); }), Tags{}},
        {"no end marker", data([](Kv& d) { d.begin("appinfo").begin("common").end().end(); }), {}},
        {"key runs off the end", data([](Kv& d) { d.byte(0).byte('a'); }), {}},
        {"value runs off the end", data([](Kv& d) { d.item(2, "x").byte(1); }), {}},
        {"nothing at all", "", {}},
    });
}

TEST_P(AppInfoFile, NestingAndTagLimits) {
    // levels counts blocks below the top: 32 is accepted and 33 drops game 2.
    auto nested = [&](int levels) {
        Kv d = kv();
        d.begin("appinfo").begin("common");  // levels 1 and 2 below the top
        for (int level = 3; level <= levels; ++level) d.begin("deep");
        for (int level = 1; level <= levels; ++level) d.end();
        d.end();
        return d.bytes;
    };
    // count distinct numeric tags; repeat adds a text tag "1" duplicating id 1.
    auto many = [&](int count, bool repeat) {
        return game([=](Kv& t) {
            for (int id = 1; id <= count; ++id) t.number("t", static_cast<std::uint32_t>(id), 2);
            if (repeat) t.text("t", "1");
        });
    };
    write({{1, nested(32)}, {2, nested(33)}, {3, many(1000, false)}, {4, many(1000, true)}, {5, many(999, true)}});
    auto tags = load({1, 2, 3, 4, 5});
    ASSERT_TRUE(tags);
    EXPECT_TRUE(tags->contains(1));
    EXPECT_FALSE(tags->contains(2));
    ASSERT_TRUE(tags->contains(3));
    EXPECT_EQ(tags->at(3).size(), 1000u);
    // The limit is on tag items, not distinct ids: game 4's 1001st item is a duplicate and still
    // drops it, while 999 plus a duplicate gives 999 ids.
    EXPECT_FALSE(tags->contains(4)) << "a 1001st id, even a repeated one";
    EXPECT_EQ(tags->at(5).size(), 999u);
}

// A later entry for the same app replaces the earlier one: the broken 7 is replaced by the fixed
// 7, and the second 8 wins with {2}.
TEST_P(AppInfoFile, EntriesOfTheSameGameAndEarlyStop) {
    Entry broken{7, game_with([](Kv& d) { d.begin("appinfo"); })};
    Entry first{8, game([](Kv& t) { t.text("0", "1"); })};
    Entry second{8, game([](Kv& t) { t.text("0", "2"); })};
    Entry fixed{7, game([](Kv& t) { t.text("0", "3"); })};
    // Size 59 is below the 60 bytes every entry must hold, so reaching this entry makes the whole
    // file unusable.
    Entry short_entry{9, "", 59};
    Entry bare{6, ""};  // exactly 60 bytes: no key-value data
    write({bare, broken, first, second, fixed, short_entry});
    // Every wanted game is found before the short entry, which is never reached.
    auto tags = load({7, 8});
    ASSERT_TRUE(tags);
    EXPECT_EQ(*tags, (LocalStoreTags{{7, {3}}, {8, {2}}}));
    EXPECT_FALSE(load({6, 7}).has_value()) << "6 is never recorded, so the short entry is read";
}

// An empty wanted list still reads the header: a valid file gives an empty map, while a wrong
// marker or, in version 29, a string count past the file's end gives nullopt.
TEST_P(AppInfoFile, EmptyWantedListStillChecksTheHeader) {
    write({{10, game([](Kv&) {})}});
    EXPECT_EQ(load({}), LocalStoreTags{});
    write({{10, game([](Kv&) {})}}, {.marker = 0x07564427});
    EXPECT_FALSE(load({}));
    if (version() == 29) {
        write({{10, game([](Kv&) {})}}, {.string_count = 1000});
        EXPECT_FALSE(load({})) << "the table runs off the end of the file";
    }
}

// Each fault spoils the whole file, even with a good entry for app 10 after it.
TEST_P(AppInfoFile, UnusableFiles) {
    Entry good{10, game([](Kv& t) { t.text("0", "1"); })};
    struct Case {
        const char* why;
        std::vector<Entry> entries;
        FileLayout layout;
    } cases[] = {
        {"version 27", {good}, {.marker = 0x07564427}},
        {"a later version", {good}, {.marker = 0x0756442A}},
        {"size 59", {{5, "", 59}, good}, {}},
        {"entry past the end", {{5, "", 0x10000}, good}, {}},
        {"no terminator", {{5, "", 60}}, {.terminator = false}},
    };
    for (const Case& c : cases) {
        write(c.entries, c.layout);
        EXPECT_FALSE(load({10})) << c.why;
    }
    // An empty list gives a bare header, whose first 6 bytes are too few for the marker and
    // universe fields.
    write({}, {});
    std::string bytes = read_file(file());
    write_file(file(), bytes.substr(0, 6));
    EXPECT_FALSE(load({10})) << "short header";
    write_file(file(), "");
    EXPECT_FALSE(load({10})) << "empty file";
}

// repeat is a second "store_tags" at position 3; the block keyed by it has its tag 4 ignored,
// since only position 2, the first occurrence, names store_tags, leaving {10, {5}}.
TEST(AppInfoVersion29, StringTable) {
    TempFolder temp;
    make_steam_folder(temp.path());
    auto load = [&](const std::string& bytes, const Tags& wanted = {10}) {
        write_file(temp.path() / "appcache" / "appinfo.vdf", bytes);
        return load_local_store_tags(temp.path().string(), wanted, {local::SteamEnvironment{}, {}});
    };
    Strings strings;
    strings.append("appinfo");
    strings.append("common");
    strings.append("store_tags");
    std::uint32_t repeat = strings.append("store_tags");
    // A 65,536-byte name is accepted in the table, while one byte more is refused below.
    strings.append(std::string(65536, 'k'));
    Kv data(&strings);
    data.begin("appinfo").begin("common").begin(Key::at(repeat)).text("0", "4").end();
    data.begin("store_tags").text("0", "5").end().end().end().end();
    std::vector<Entry> entries{{10, data.bytes}};
    EXPECT_EQ(load(appinfo_file(entries, strings)), (LocalStoreTags{{10, {5}}}))
        << "only the first occurrence of a name counts";

    std::string file = appinfo_file(entries, strings);
    std::uint64_t table = 0;
    // Reads the header's little-endian table offset from bytes 8 to 15, so the cases can set the
    // true offset explicitly beside wrong ones.
    for (int at = 15; at >= 8; --at) table = table << 8 | static_cast<std::uint8_t>(file[at]);
    struct Case {
        const char* why;
        FileLayout layout;
        bool usable;
    } cases[] = {
        {"offset 15", {.table_offset = 15}, false},
        {"offset 16", {.table_offset = 16}, false},  // the entries would pass into the table
        {"offset at the file size", {.table_offset = file.size()}, false},
        {"offset past the file size", {.table_offset = file.size() + 100}, false},
        {"the real offset", {.table_offset = table}, true},
        {"4,000,001 strings", {.string_count = 4'000'001}, false},
        {"fewer strings than written", {.string_count = 3}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(load(appinfo_file(entries, strings, c.layout)).has_value(), c.usable) << c.why;

    Strings too_long;
    too_long.append(std::string(65537, 'k'));
    // Even with nothing wanted, a table holding a 65,537-byte string makes the file unusable.
    EXPECT_FALSE(load(appinfo_file({}, too_long), {})) << "a string of 65,537 bytes";
}

// Calls the walk directly; 0, 1 and 2 are the positions at which appinfo, common and store_tags
// are appended, and the tag key at position 77, beyond the table, is still read as tag 9.
TEST(AppInfoWalk, IndexedKeysAndDirectCalls) {
    AppInfoKeyMode mode{AppInfoKeyMode::Kind::Indexed, 0, 1, 2};
    Strings strings;
    strings.append("appinfo");
    strings.append("common");
    strings.append("store_tags");
    Kv data(&strings);
    data.begin("appinfo").begin("common").begin("store_tags").text(Key::at(77), "9").end().end().end().end();
    std::vector<std::uint8_t> bytes(data.bytes.begin(), data.bytes.end());
    std::size_t position = 0;
    TagWalkOutput output;
    ASSERT_TRUE(read_appinfo_store_tags(bytes, position, mode, WalkState::Root, 0, output));
    // A successful walk leaves position just past the final end marker.
    EXPECT_EQ(position, bytes.size());
    EXPECT_TRUE(output.common_seen);
    EXPECT_EQ(output.tags, Tags{9});

    // Without the names in the table, nothing is recognised.
    position = 0;
    output = {};
    // With every position empty, the walk still succeeds but matches no block.
    ASSERT_TRUE(read_appinfo_store_tags(bytes, position, {AppInfoKeyMode::Kind::Indexed, {}, {}, {}},
                                        WalkState::Root, 0, output));
    EXPECT_FALSE(output.common_seen);
    // A depth above the limit is refused before anything is read.
    position = 0;
    EXPECT_FALSE(read_appinfo_store_tags(bytes, position, mode, WalkState::Root, 33, output));
}

// SetUp writes one version 29 file where app 10 has tag 3 and keeps its bytes so a test can
// restore the file between cases.
class AppInfoChain : public ::testing::Test {
protected:
    void SetUp() override {
        make_steam_folder(root);
        Strings strings;
        Kv data(&strings);
        data.begin("appinfo").begin("common").begin("store_tags").text("0", "3").end().end().end().end();
        bytes = appinfo_file({{10, data.bytes}}, strings);
        write_file(root / "appcache" / "appinfo.vdf", bytes);
    }
    std::optional<LocalStoreTags> load(std::function<void()> after_entries = {}) {
        return load_local_store_tags(root.string(), Tags{10}, {local::SteamEnvironment{}, std::move(after_entries)});
    }

    TempFolder temp;
    fs::path root = temp.path() / "Steam";
    fs::path cache = root / "appcache" / "appinfo.vdf";
    std::string bytes;
};

TEST_F(AppInfoChain, ReachedThroughALinkedSteamFolder) {
    // A symlinked Steam folder itself is followed.
    fs::create_directory_symlink(root, temp.path() / "linked");
    auto tags = load_local_store_tags((temp.path() / "linked").string(), Tags{10}, {local::SteamEnvironment{}, {}});
    EXPECT_EQ(tags, (LocalStoreTags{{10, {3}}}));
}

// A symlinked cache file or appcache folder, a FIFO, a missing appcache and an absent Steam folder
// each give nullopt.
TEST_F(AppInfoChain, LinksAndSpecialFilesAreRefused) {
    fs::rename(cache, temp.path() / "real.vdf");
    fs::create_symlink(temp.path() / "real.vdf", cache);
    EXPECT_FALSE(load()) << "linked file";
    fs::remove(cache);
    ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
    EXPECT_FALSE(load()) << "FIFO, refused without waiting";
    fs::remove(cache);
    fs::rename(root / "appcache", temp.path() / "appcache");
    fs::create_directory_symlink(temp.path() / "appcache", root / "appcache");
    EXPECT_FALSE(load()) << "linked appcache";
    fs::remove(root / "appcache");
    EXPECT_FALSE(load()) << "no appcache";
    EXPECT_FALSE(load_local_store_tags(std::nullopt, Tags{10}, {local::SteamEnvironment{}, {}})) << "no Steam folder";
}

TEST_F(AppInfoChain, FileRewrittenDuringTheReading) {
    EXPECT_FALSE(load([&] {
        std::ofstream out(cache, std::ios::binary | std::ios::app);
        out << "x";
    })) << "new size";
    write_file(cache, bytes);
    EXPECT_FALSE(load([&] {
        // The first entry leaves the access time as it is, and the second sets only the last-write
        // time to 1,000,000,000 s and 123 ns, so the size stays the same.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
        ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), times, 0), 0);
    })) << "new last-write time, same size";
    write_file(cache, bytes);
    // A new file renamed into place leaves the reading on the old, whole one.
    EXPECT_TRUE(load([&] {
        write_file(root / "appcache" / "appinfo.vdf.new", "other");
        fs::rename(root / "appcache" / "appinfo.vdf.new", cache);
    }));
}

TEST_F(AppInfoChain, FileSizeLimit) {
    // Sparse files: a valid header, then zeros, whose first u32 ends the list at once.
    for (auto [size, usable] : {std::pair{appinfo_file_limit, true}, std::pair{appinfo_file_limit + 1, false}}) {
        Strings none;
        std::string header = appinfo_file({}, none, {.version = 28});
        write_file(cache, header);
        ASSERT_EQ(::truncate(cache.c_str(), static_cast<off_t>(size)), 0);
        EXPECT_EQ(load().has_value(), usable) << size;
    }
}

TEST_F(AppInfoChain, EntryCountLimit) {
    // 2,000,000 entries of 68 bytes; app 7 is the 1,999,999th, app 8 the 2,000,000th.
    std::string file;
    file.reserve(8 + 2'000'000ull * 68 + 4);
    put_u32(file, appinfo_marker_v28);
    put_u32(file, 1);
    Kv common(nullptr);
    common.begin("appinfo").begin("common").end().end().end();
    Entry filler{100, ""};
    // Apps 7 and 8 get a common block with no store_tags, so when reachable they are recorded with
    // an empty tag list.
    for (std::uint32_t n = 1; n <= 2'000'000; ++n) {
        if (n == 1'999'999) put_entry(file, {7, common.bytes});
        else if (n == 2'000'000) put_entry(file, {8, common.bytes});
        else put_entry(file, filler);
    }
    put_u32(file, 0);
    write_file(cache, file);
    auto options = AppInfoReading{local::SteamEnvironment{}, {}};
    // Frees the roughly 136 MB buffer before the three loads.
    file.clear();
    file.shrink_to_fit();
    EXPECT_EQ(load_local_store_tags(root.string(), Tags{7}, options), (LocalStoreTags{{7, {}}}));
    // App 8, the 2,000,000th entry, is refused even though it is wanted, and a search for the
    // absent app 9 also runs into that entry and fails.
    EXPECT_FALSE(load_local_store_tags(root.string(), Tags{8}, options)) << "even the last one wanted";
    EXPECT_FALSE(load_local_store_tags(root.string(), Tags{9}, options)) << "absent";
}

}  // namespace
}  // namespace trelm::collections
