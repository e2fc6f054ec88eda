/*
 * Pins the text forms of a media key: the page path parse_media_path accepts, the address
 * media_page_address writes, the cache file stem and name, and achievement icon addresses built
 * from icon file names. The tables show which spellings are refused; the round-trip test checks
 * that each listed kind written out parses back to the same key and that the listed keys get
 * distinct addresses; the last test sorts cache directory entries into classes by suffix.
 */
#include <gtest/gtest.h>

#include "media/media.h"

namespace {

using namespace trelm::media;

// Forty lowercase hex digits, the length an achievement icon name must have.
const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";

TEST(MediaKeys, PathTable) {
    struct Case {
        std::string path;
        std::optional<MediaKey> key;
    };
    // A path is accepted only as slash, decimal app id, slash, kind. The id has no sign or leading
    // zero and runs from 1 to 4294967295, so 0 and 4294967296 fail; kinds are lowercase and not
    // percent-decoded; a screenshot takes exactly 16 lowercase hex digits with an optional exact
    // -full; an icon takes exactly 40 lowercase hex digits and -png or -jpg. Trailing slashes and
    // extra segments fail.
    const std::vector<Case> cases = {
        {"/570/cover", MediaKey{570, MediaKind::Cover}},
        {"/570/hero", MediaKey{570, MediaKind::Hero}},
        {"/4294967295/logo", MediaKey{4294967295u, MediaKind::Logo}},
        {"/570/Cover", {}},
        {"/570/cover/", {}},
        {"/570", {}},
        {"570/cover", {}},
        {"/", {}},
        {"", {}},
        {"/570/", {}},
        {"/0570/hero", {}},
        {"/+570/hero", {}},
        {"/0/hero", {}},
        {"/4294967296/hero", {}},
        {"/-1/hero", {}},
        {"/570/unknown", {}},
        {"/570/%63over", {}},
        {"/570/ach-", {}},
        {"/570/shot-00000000000000ff", MediaKey{570, MediaKind::screenshot(255, false)}},
        {"/570/shot-00000000000000ff-full", MediaKey{570, MediaKind::screenshot(255, true)}},
        {"/570/shot-00000000000000FF", {}},
        {"/570/shot-ff", {}},
        {"/570/shot-00000000000000ff-Full", {}},
        {"/570/shot-00000000000000ff-fulll", {}},
        {"/570/ach-" + hex40 + "-png", MediaKey{570, MediaKind::achievement_icon(hex40, true)}},
        {"/570/ach-" + hex40 + "-jpg", MediaKey{570, MediaKind::achievement_icon(hex40, false)}},
        {"/570/ach-" + hex40.substr(1) + "-png", {}},
        {"/570/ach-" + hex40 + "0-png", {}},
        {"/570/ach-A" + hex40.substr(1) + "-png", {}},
        {"/570/ach-" + hex40 + "-gif", {}},
        {"/570/ach-" + hex40 + "-PNG", {}},
        {"/570/ach-" + hex40, {}},
        {"/570/cover/extra", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parse_media_path(c.path), c.key);
    }
}

TEST(MediaKeys, EveryKindWritesAndParsesBack) {
    const std::vector<MediaKey> keys = {
        {570, MediaKind::Cover},
        {1, MediaKind::Hero},
        {4294967295u, MediaKind::Logo},
        {570, MediaKind::screenshot(0, false)},
        {570, MediaKind::screenshot(UINT64_MAX, true)},
        {570, MediaKind::screenshot(0x00ff00ff00ff00ffull, true)},
        {440, MediaKind::achievement_icon(hex40, true)},
        {440, MediaKind::achievement_icon(std::string(40, 'f'), false)},
    };
    // For each key the address starts with media_origin, the rest parses back to the key, and the
    // cache stem with the app id and a dash in front parses back too.
    for (const MediaKey& key : keys) {
        std::string address = media_page_address(key);
        SCOPED_TRACE(address);
        ASSERT_TRUE(address.starts_with(media_origin));
        EXPECT_EQ(parse_media_path(address.substr(media_origin.size())), key);
        EXPECT_EQ(parse_cache_stem(std::to_string(key.app_id) + "-" + media_file_stem(key)), key);
        for (const MediaKey& other : keys)
            if (!(other == key)) {
                EXPECT_NE(media_page_address(other), address);
            }
    }
    // A screenshot id is written as 16 lowercase hex digits, zero-padded, so 0 and UINT64_MAX take
    // the same width.
    EXPECT_EQ(media_file_stem({570, MediaKind::screenshot(0, false)}), "shot-0000000000000000");
    EXPECT_EQ(media_file_stem({570, MediaKind::screenshot(UINT64_MAX, false)}), "shot-ffffffffffffffff");
    // Four bytes of prefix, 40 hex digits and a four-byte format suffix make 48.
    EXPECT_EQ(media_file_stem({570, MediaKind::achievement_icon(hex40, false)}).size(), 48u);
    EXPECT_EQ(media_page_address({570, MediaKind::Hero}), "http://trelm-media.localhost/570/hero");
}

TEST(MediaKeys, FileNamesAndIconAddresses) {
    // A file path is the cache directory joined with app id, dash, stem and the file kind's
    // extension; without a directory there is no path.
    EXPECT_EQ(media_file_path(std::filesystem::path("/m"), {570, MediaKind::Hero}, file_kind_image),
              std::filesystem::path("/m/570-hero.image"));
    EXPECT_EQ(media_file_path(std::nullopt, {570, MediaKind::Hero}, file_kind_image), std::nullopt);
    EXPECT_EQ(media_file_name({570, MediaKind::screenshot(255, true)}, file_kind_missing),
              "570-shot-00000000000000ff-full.missing");
    EXPECT_EQ(media_file_name({570, MediaKind::Hero}, file_kind_external_missing), "570-hero.external-missing");
    EXPECT_EQ(parse_cache_stem("570-shot-00ff00ff00ff00ff-full"), (MediaKey{570, MediaKind::screenshot(0x00ff00ff00ff00ffull, true)}));
    // A stem must name a media kind after the dash; a listing name or a missing dash is refused.
    EXPECT_EQ(parse_cache_stem("570-details"), std::nullopt);
    EXPECT_EQ(parse_cache_stem("570cover"), std::nullopt);

    // A file name of 40 lowercase hex digits with .jpg or .png becomes an address with the dot
    // turned into a dash; upper-case extensions, wrong lengths, other formats, upper-case hex and
    // app id 0 are refused.
    EXPECT_EQ(achievement_icon_url(570, hex40 + ".jpg"), "http://trelm-media.localhost/570/ach-" + hex40 + "-jpg");
    EXPECT_EQ(achievement_icon_url(570, hex40 + ".png"), "http://trelm-media.localhost/570/ach-" + hex40 + "-png");
    for (const std::string& refused : {hex40 + ".JPG", hex40.substr(1) + ".jpg", hex40 + "0.jpg", hex40 + ".gif",
                                       "A" + hex40.substr(1) + ".png"})
        EXPECT_EQ(achievement_icon_url(570, refused), std::nullopt) << refused;
    EXPECT_EQ(achievement_icon_url(0, hex40 + ".jpg"), std::nullopt);
    EXPECT_EQ(achievement_icon_file_name(hex40, true), hex40 + ".png");
    EXPECT_EQ(achievement_icon_file_name(hex40, false), hex40 + ".jpg");
    // Fixed values for empty and one-byte input, so any change to the hash's constants or byte
    // order fails here.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
}

TEST(MediaKeys, CacheNameClassification) {
    using Class = CacheName::Class;
    struct Case {
        std::string name;
        std::optional<Class> file_class;
    };
    // A name is classified by its suffix: .image, .missing, .external and .external-missing go
    // with media kinds, .list only with listing kinds, and .tmp after such a name and two
    // dot-separated parts marks a temporary file. Leading zeros, a kind with the wrong suffix,
    // capitals, a lone suffix and a non-ASCII byte are refused.
    const std::vector<Case> cases = {
        {"570-cover.image", Class::Image},
        {"570-cover.missing", Class::Missing},
        {"570-cover.external", Class::External},
        {"570-cover.external-missing", Class::ExternalMissing},
        {"570-cover.image.4242.7.tmp", Class::Temporary},
        {"570-details.list", Class::List},
        {"570-reviews.list.4242.7.tmp", Class::Temporary},
        {".cache.lock", {}},
        {"desktop.ini", {}},
        {"570-cover", {}},
        {"570-cover.png", {}},
        {"057-cover.image", {}},
        {"570-reviews.image", {}},
        {"570-cover.list", {}},
        {"570-Cover.image", {}},
        {"x.tmp", {}},
        {".external-missing", {}},
        {"570-cover.\xff", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto name = classify_cache_name(c.name);
        // ASSERT stops at the first name whose acceptance differs, before an empty class is
        // dereferenced.
        ASSERT_EQ(name.has_value(), c.file_class.has_value());
        if (name) {
            EXPECT_EQ(name->file_class, *c.file_class);
        }
    }
    // Accepted names also carry what they name: the listing kind for a list, and the key for a
    // temporary file.
    EXPECT_EQ(classify_cache_name("570-reviews.list")->list, ListingKind::Reviews);
    EXPECT_EQ(classify_cache_name("570-cover.image.1.2.tmp")->key, (MediaKey{570, MediaKind::Cover}));
}

}  // namespace
