// Answers as Steam's servers give them: icon addresses in the exact form the schema answers use,
// read with the shipped configuration, and a schema answer that trickles in.
#include <gtest/gtest.h>

#include "../steam/fake_steam.h"
#include "../store/store_fixture.h"
#include "achievements/achievements.h"
#include "media/media.h"

namespace {

using namespace trelm;
using namespace trelm::achievements;

constexpr std::string_view steam_a = "76561197960265729";
constexpr std::string_view web_key = "0123456789ABCDEF0123456789ABCDEF";

// Copied from a schema answer of the Steam Web API (the hashes changed).
const std::string steam_icon =
    "https://steamcdn-a.akamaihd.net/steamcommunity/public/images/apps/440/3e5a6a2e4e1c8c9c3b1b0f0d2e7f9a8b6c5d4e3f.jpg";
const std::string steam_icon_gray =
    "https://steamcdn-a.akamaihd.net/steamcommunity/public/images/apps/440/07d1a0b2c3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8.jpg";

std::string schema_with_icons(const std::string& icon, const std::string& icon_gray) {
    return R"({"game":{"gameName":"Jeu","gameVersion":"12","availableGameStats":{"achievements":[)"
           R"({"name":"TF_PLAY_GAME_EVERYCLASS","defaultvalue":0,"displayName":"Aventurier","hidden":0,)"
           R"("description":"Jouer une partie complète avec chaque classe.","icon":")" + icon +
           R"(","icongray":")" + icon_gray + R"("}]}}})";
}

TEST(SteamShapes, IconsOfTheShippedHostAreKeptAndFetchedFromIt) {
    auto service = make_achievement_service({});
    struct Case {
        const char* why;
        std::string icon;
        std::optional<std::string> kept;
    } const cases[] = {
        {"as Steam writes it", steam_icon, "3e5a6a2e4e1c8c9c3b1b0f0d2e7f9a8b6c5d4e3f.jpg"},
        {"the store's image host", "https://cdn.akamai.steamstatic.com/steamcommunity/public/images/apps/440/"
                                   "3e5a6a2e4e1c8c9c3b1b0f0d2e7f9a8b6c5d4e3f.jpg", std::nullopt},
        {"with the default port", "https://steamcdn-a.akamaihd.net:443/steamcommunity/public/images/apps/440/"
                                  "3e5a6a2e4e1c8c9c3b1b0f0d2e7f9a8b6c5d4e3f.jpg", std::nullopt},
        {"plain http", "http://steamcdn-a.akamaihd.net/steamcommunity/public/images/apps/440/"
                       "3e5a6a2e4e1c8c9c3b1b0f0d2e7f9a8b6c5d4e3f.jpg", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SchemaFetch fetch = decode_schema_answer(200, schema_with_icons(c.icon, steam_icon_gray), web_key, steam_a, 440,
                                                 service->community_base);
        ASSERT_EQ(fetch.kind, SchemaFetch::Kind::Listed);
        ASSERT_EQ(fetch.items.size(), 1u);
        EXPECT_EQ(fetch.items[0].icon, c.kept);
        EXPECT_EQ(fetch.items[0].icon_gray, "07d1a0b2c3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8.jpg");
        EXPECT_TRUE(fetch.complete);
    }
    // The media workers download the icons from the very base the schema check accepted.
    trelm::testing::OpenStore db;
    auto media = media::build_media_shared(std::nullopt, db.shared, nullptr, {});
    EXPECT_EQ(media->steam_images->community_base, service->community_base);
    auto tested = make_achievement_service({{"steamCommunityImages", "http://127.0.0.1:9"}});
    auto tested_media = media::build_media_shared(std::nullopt, db.shared, nullptr, {{"steamCommunityImages", "http://127.0.0.1:9"}});
    EXPECT_EQ(tested_media->steam_images->community_base, tested->community_base);
}

// Faster than the stall limit would stop, slower than the whole-answer limit (shortened here)
// allows: the schema ends as a time-out.
TEST(SteamShapes, ATricklingSchemaAnswerIsATimeout) {
    trelm::testing::OpenStore db;
    trelm::testing::FakeSteam steam;
    AchievementService service;
    service.schema_url = steam.base() + std::string(schema_path);
    service.answer_limit = std::chrono::milliseconds(300);
    trelm::testing::FakeAnswer trickling{200, {}, schema_with_icons(steam_icon, steam_icon_gray)};
    trickling.trickle = std::chrono::milliseconds(50);
    steam.script({trickling});
    SchemaFetch fetch = fetch_achievement_schema(service, db.shared, account::Secret(web_key), steam_a, 440);
    EXPECT_EQ(fetch.kind, SchemaFetch::Kind::Failed);
    EXPECT_EQ(fetch.failure, "timeout");
}

}  // namespace
