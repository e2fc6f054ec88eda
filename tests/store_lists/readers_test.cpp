// The strict readers: the three answer bodies and the three list-file records, the Retry-After
// reading of the store, the screenshot address checks and the review label rule.
#include <gtest/gtest.h>

#include "media/store_lists.h"

namespace trelm::media {
namespace {

constexpr std::string_view assets = "https://shared.akamai.steamstatic.com";

std::string shot_url(std::string_view rest) {
    return std::string(assets) + "/store_item_assets/steam/apps/10/" + std::string(rest);
}

TEST(StrictJson, NumbersDepthRepeatsAndEncoding) {
    EXPECT_TRUE(read_strict_json("{\"v\":1}", true)->at("v").is_number_unsigned());
    EXPECT_TRUE(read_strict_json("{\"v\":1.0}", true)->at("v").is_number_float());
    EXPECT_TRUE(read_strict_json("{\"v\":1e1}", true)->at("v").is_number_float());
    EXPECT_FALSE(read_strict_json("{\"a\":1,\"a\":2}", true));
    EXPECT_EQ(read_strict_json("{\"a\":1,\"a\":2}", false)->at("a"), 2);
    EXPECT_TRUE(read_strict_json(" \n{}\t ", true));
    EXPECT_FALSE(read_strict_json("{} x", true));
    EXPECT_FALSE(read_strict_json("\xEF\xBB\xBF{}", true));
    EXPECT_FALSE(read_strict_json("{\"a\":\"\xC3\"}", true));
    EXPECT_FALSE(read_strict_json("{\"a\":\"\\ud800\"}", true));
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_TRUE(read_strict_json(deep, true));
    EXPECT_FALSE(read_strict_json("[" + deep + "]", true));
    EXPECT_EQ(json_unsigned(nlohmann::json(10.0), 100), std::nullopt);
    EXPECT_EQ(json_unsigned(nlohmann::json(-1), 100), std::nullopt);
    EXPECT_EQ(json_unsigned(nlohmann::json(101), 100), std::nullopt);
    EXPECT_EQ(json_unsigned(nlohmann::json(100), 100), 100u);
}

TEST(RetryAfterSeconds, Table) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t expected;
    } cases[] = {
        {std::nullopt, 60}, {"", 60},      {"10", 60},   {"120", 120}, {"100000", 300}, {"+90", 90},
        {"+", 60},          {"-", 60},     {"-90", 60},  {"9x", 60},   {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
        {"18446744073709551616", 60},      {"300", 300}, {"60", 60},   {"0061", 61},    {"\x7F", 60},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        if (c.header) headers["retry-after"] = *c.header;
        EXPECT_EQ(retry_after_seconds(headers), c.expected) << c.header.value_or("(none)");
    }
}

TEST(ScreenshotPaths, ValidAndExtracted) {
    EXPECT_TRUE(valid_screenshot_path("ss_1.jpg"));
    EXPECT_TRUE(valid_screenshot_path("abc/ss_1.600x338.jpg"));
    EXPECT_TRUE(valid_screenshot_path(std::string(124, 'a') + ".jpg"));
    for (const std::string& bad : std::vector<std::string>{"", "ss.png", "ss.JPG", "a/b/ss.jpg", ".ss.jpg", "a/.jpg", "/ss.jpg", "a//ss.jpg",
                            "ss-1.jpg", "ss%201.jpg", std::string(125, 'a') + ".jpg"})
        EXPECT_FALSE(valid_screenshot_path(bad)) << bad;

    struct Case {
        std::string url;
        std::optional<std::string> expected;
        const char* why;
    } cases[] = {
        {shot_url("ss_1.jpg"), "ss_1.jpg", "plain"},
        {shot_url("ss_1.1920x1080.jpg?t=1700000000"), "ss_1.1920x1080.jpg", "query dropped"},
        {"HTTPS://shared.akamai.steamstatic.com/store_item_assets/steam/apps/10/ss_1.jpg", "ss_1.jpg", "scheme case"},
        {"http://shared.akamai.steamstatic.com/store_item_assets/steam/apps/10/ss_1.jpg", std::nullopt, "http"},
        {"https://SHARED.akamai.steamstatic.com/store_item_assets/steam/apps/10/ss_1.jpg", std::nullopt, "host case"},
        {"https://shared.akamai.steamstatic.com:443/store_item_assets/steam/apps/10/ss_1.jpg", std::nullopt, "port"},
        {"https://u@shared.akamai.steamstatic.com/store_item_assets/steam/apps/10/ss_1.jpg", std::nullopt, "user"},
        {"https://shared.akamai.steamstatic.com/store_item_assets/steam/apps/11/ss_1.jpg", std::nullopt, "other app"},
        {"https://shared.akamai.steamstatic.com/store_item_assets/steam/apps/100/ss_1.jpg", std::nullopt, "prefix app"},
        {shot_url("ss_1.png"), std::nullopt, "png"},
        {shot_url("ss_1.JPG"), std::nullopt, "JPG"},
        {shot_url("a/b/ss_1.jpg"), std::nullopt, "three segments"},
        {shot_url("ss-1.jpg"), std::nullopt, "dash"},
        {shot_url("ss%31.jpg"), std::nullopt, "percent"},
        {shot_url("ss_1.jpg#x"), std::nullopt, "fragment"},
        {"store_item_assets/steam/apps/10/ss_1.jpg", std::nullopt, "relative"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_screenshot_path(nlohmann::json{{"path_full", c.url}}, "path_full", 10, assets), c.expected) << c.why;
    EXPECT_EQ(extract_screenshot_path(nlohmann::json{{"path_full", 5}}, "path_full", 10, assets), std::nullopt);
    EXPECT_EQ(extract_screenshot_path(nlohmann::json::array(), "path_full", 10, assets), std::nullopt);
    // A test base with a port is compared byte for byte, port included.
    EXPECT_EQ(extract_screenshot_path(nlohmann::json{{"p", "http://127.0.0.1:8080/store_item_assets/steam/apps/10/a.jpg"}},
                                      "p", 10, "http://127.0.0.1:8080"),
              "a.jpg");
    EXPECT_EQ(extract_screenshot_path(nlohmann::json{{"p", "http://127.0.0.1:8081/store_item_assets/steam/apps/10/a.jpg"}},
                                      "p", 10, "http://127.0.0.1:8080"),
              std::nullopt);
}

TEST(Fnv1a, KnownValues) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
}

// ---------------------------------------------------------------------------------------------
// Answers
// ---------------------------------------------------------------------------------------------

using DetailsOutcome = ListingOutcome<StoredDetails>;

TEST(DetailsAnswer, Shapes) {
    struct Case {
        std::string body;
        DetailsOutcome::Kind kind;
        std::optional<ListOutcome> outcome;
        const char* why;
    } cases[] = {
        {R"({"20":{"success":true,"data":{}}})", DetailsOutcome::Invalid, {}, "another app id"},
        {R"({})", DetailsOutcome::Invalid, {}, "empty root"},
        {R"({"10":{"success":false},"11":{"success":false}})", DetailsOutcome::Invalid, {}, "two members"},
        {R"([])", DetailsOutcome::Invalid, {}, "not an object"},
        {R"({"10":{"success":"true"}})", DetailsOutcome::Invalid, {}, "success as text"},
        {R"({"10":{"success":false,"data":5}})", DetailsOutcome::Fetched, ListOutcome::None, "success false"},
        {R"({"10":{"success":true}})", DetailsOutcome::Invalid, {}, "no data"},
        {R"({"10":{"success":true,"data":[]}})", DetailsOutcome::Fetched, ListOutcome::None, "empty data list"},
        {R"({"10":{"success":true,"data":[1]}})", DetailsOutcome::Invalid, {}, "data list"},
        {R"({"10":{"success":true,"data":null}})", DetailsOutcome::Invalid, {}, "data null"},
        {R"({"10":{"success":true,"data":{"steam_appid":10.0}}})", DetailsOutcome::Invalid, {}, "float appid"},
        {R"({"10":{"success":true,"data":{"steam_appid":-10}}})", DetailsOutcome::Invalid, {}, "negative appid"},
        {R"({"10":{"success":true,"data":{"steam_appid":"10"}}})", DetailsOutcome::Invalid, {}, "text appid"},
        {R"({"10":{"success":true,"data":{"steam_appid":11,"short_description":"x"}}})", DetailsOutcome::Fetched,
         ListOutcome::Unusable, "other game"},
        {R"({"10":{"success":true,"data":{"short_description":5}}})", DetailsOutcome::Invalid, {}, "number text"},
        {R"({"10":{"success":true,"data":{"genres":{}}}})", DetailsOutcome::Invalid, {}, "genres object"},
        {R"({"10":{"success":true,"data":{"short_description":"<p></p>","genres":null}}})", DetailsOutcome::Fetched,
         ListOutcome::None, "nothing usable"},
        {R"({"10":{"success":true,"data":{"steam_appid":10,"short_description":"Un jeu"}}})", DetailsOutcome::Fetched,
         ListOutcome::Ok, "description"},
        {"{\"10\":{\"success\":true,\"data\":{\"short_description\":\"\xC3\"}}}", DetailsOutcome::Invalid, {}, "bad UTF-8"},
    };
    for (const auto& c : cases) {
        auto got = read_details_answer(c.body, 10);
        EXPECT_EQ(got.kind, c.kind) << c.why;
        if (c.outcome) {
            ASSERT_TRUE(got.list) << c.why;
            EXPECT_EQ(got.list->outcome, *c.outcome) << c.why;
            if (*c.outcome != ListOutcome::Ok) {
                EXPECT_FALSE(got.list->description) << c.why;
                EXPECT_TRUE(got.list->genres.empty()) << c.why;
            }
        }
    }
    auto full = read_details_answer(
        R"({"10":{"success":true,"data":{"short_description":"<b>Un</b>  jeu","genres":[{"id":"1","description":"Action"},{"description":"Action"}]}}})",
        10);
    ASSERT_TRUE(full.list);
    EXPECT_EQ(*full.list, (StoredDetails{1, ListOutcome::Ok, "Un jeu", {"Action"}}));
}

using ShotsOutcome = ListingOutcome<StoredListing>;

std::string shots_body(const nlohmann::json& screenshots) {
    return nlohmann::json{{"10", {{"success", true}, {"data", {{"screenshots", screenshots}}}}}}.dump();
}

nlohmann::json shot_entry(const std::string& thumb, const std::string& full) {
    return {{"id", 0}, {"path_thumbnail", shot_url(thumb)}, {"path_full", shot_url(full)}};
}

TEST(ScreenshotsAnswer, Shapes) {
    EXPECT_EQ(read_screenshots_answer(R"({"11":{"success":true,"data":{}}})", 10, assets).kind, ShotsOutcome::Invalid);
    EXPECT_EQ(read_screenshots_answer(R"({"10":{"success":false}})", 10, assets).list->outcome, ListOutcome::None);
    EXPECT_EQ(read_screenshots_answer(R"({"10":{"success":true,"data":[]}})", 10, assets).list->outcome, ListOutcome::None);
    EXPECT_EQ(read_screenshots_answer(R"({"10":{"success":true,"data":[1]}})", 10, assets).kind, ShotsOutcome::Invalid);
    EXPECT_EQ(read_screenshots_answer(R"({"10":{"success":true,"data":{}}})", 10, assets).list->outcome, ListOutcome::None);
    EXPECT_EQ(read_screenshots_answer(shots_body(nlohmann::json::array()), 10, assets).list->outcome, ListOutcome::None);
    EXPECT_EQ(read_screenshots_answer(shots_body(nlohmann::json::object()), 10, assets).kind, ShotsOutcome::Invalid);

    nlohmann::json fifteen = nlohmann::json::array();
    for (int i = 0; i < 15; ++i) fifteen.push_back(shot_entry("t.jpg", "f" + std::to_string(i) + ".jpg"));
    auto kept = read_screenshots_answer(shots_body(fifteen), 10, assets);
    ASSERT_EQ(kept.list->items.size(), 12u);
    EXPECT_EQ(kept.list->items[11].full, "f11.jpg");

    nlohmann::json mixed = nlohmann::json::array({shot_entry("a.jpg", "x.png"), shot_entry("a.jpg", "b.jpg"),
                                                  shot_entry("c.jpg", "b.jpg"), nlohmann::json{{"path_full", shot_url("d.jpg")}},
                                                  shot_entry("a.jpg", "e.jpg")});
    auto filtered = read_screenshots_answer(shots_body(mixed), 10, assets);
    EXPECT_EQ(filtered.list->items, (std::vector<StoredShot>{{"a.jpg", "b.jpg"}, {"a.jpg", "e.jpg"}}));
    EXPECT_EQ(filtered.list->outcome, ListOutcome::Ok);

    auto unusable = read_screenshots_answer(shots_body(nlohmann::json::array({shot_entry("a.png", "b.jpg")})), 10, assets);
    EXPECT_EQ(unusable.list->outcome, ListOutcome::Unusable);
    EXPECT_TRUE(unusable.list->items.empty());
}

using ReviewsOutcome = ListingOutcome<StoredReviews>;

std::string summary(const std::string& members) { return R"({"response":{"query_summary":{)" + members + "}}}"; }

TEST(ReviewsAnswer, DecisionTable) {
    const std::string label8 = R"("review_score":8,"review_score_desc":"très positives")";
    struct Case {
        std::string body;
        ReviewsOutcome::Kind kind;
        std::optional<StoredReviews> record;
        const char* why;
    } cases[] = {
        {R"({"response":{}})", ReviewsOutcome::Fetched, StoredReviews{}, "empty response"},
        {R"({"response":[]})", ReviewsOutcome::Invalid, {}, "response not an object"},
        {R"({})", ReviewsOutcome::Invalid, {}, "no response"},
        {R"({"response":{"x":1}})", ReviewsOutcome::Invalid, {}, "no summary"},
        {summary(label8 + R"(,"total_positive":150,"total_negative":12,"total_reviews":162)"), ReviewsOutcome::Fetched,
         StoredReviews{1, ListOutcome::Ok, 8, ReviewCounts{150, 12}}, "all"},
        {summary(R"("review_score":8,"review_score_desc":"Très positives","total_positive":1,"total_negative":0,"total_reviews":1)"),
         ReviewsOutcome::Fetched, StoredReviews{1, ListOutcome::Ok, 8, ReviewCounts{1, 0}}, "capital first letter"},
        {summary(R"("review_score":8,"review_score_desc":"TRÈS POSITIVES","total_positive":1,"total_negative":0,"total_reviews":1)"),
         ReviewsOutcome::Fetched, StoredReviews{1, ListOutcome::Ok, std::nullopt, ReviewCounts{1, 0}}, "capitals throughout"},
        {summary(R"("review_score":8,"review_score_desc":"Very Positive","total_positive":2,"total_negative":1,"total_reviews":3)"),
         ReviewsOutcome::Fetched, StoredReviews{1, ListOutcome::Ok, std::nullopt, ReviewCounts{2, 1}}, "English"},
        {summary(label8 + R"(,"total_positive":0,"total_negative":0,"total_reviews":0)"), ReviewsOutcome::Fetched,
         StoredReviews{}, "no reviews"},
        {summary(label8 + R"(,"total_positive":3,"total_negative":1,"total_reviews":5)"), ReviewsOutcome::Fetched,
         StoredReviews{1, ListOutcome::Ok, 8, std::nullopt}, "inconsistent, label"},
        {summary(R"("review_score":8,"total_positive":3,"total_negative":1,"total_reviews":5)"), ReviewsOutcome::Invalid, {},
         "inconsistent, no label"},
        {summary(R"("review_score":0,"review_score_desc":"très positives")"), ReviewsOutcome::Invalid, {}, "score 0"},
        {summary(R"("review_score":10,"review_score_desc":"très positives")"), ReviewsOutcome::Invalid, {}, "score 10"},
        {summary(R"("review_score":8.0,"review_score_desc":"très positives")"), ReviewsOutcome::Invalid, {}, "score 8.0"},
        {summary(R"("review_score":-8,"review_score_desc":"très positives")"), ReviewsOutcome::Invalid, {}, "negative"},
        {summary(R"("total_positive":4294967295,"total_negative":1,"total_reviews":4294967296)"), ReviewsOutcome::Invalid,
         {}, "past 32 bits"},
    };
    for (const auto& c : cases) {
        auto got = read_reviews_answer(c.body);
        EXPECT_EQ(got.kind, c.kind) << c.why;
        if (c.record) {
            ASSERT_TRUE(got.list) << c.why;
            EXPECT_EQ(*got.list, *c.record) << c.why;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

TEST(DetailsRecord, ReadBackAndRefusals) {
    StoredDetails record{1, ListOutcome::Ok, "Un jeu de rôle", {"Action", "RPG"}};
    EXPECT_EQ(write_details_record(record), R"({"v":1,"outcome":"ok","description":"Un jeu de rôle","genres":["Action","RPG"]})");
    EXPECT_EQ(read_details_record(write_details_record(record)), record);
    EXPECT_EQ(read_details_record(R"({"genres":["A"],"x":[1,{}],"outcome":"ok","v":1})"),
              (StoredDetails{1, ListOutcome::Ok, std::nullopt, {"A"}}));
    EXPECT_TRUE(read_details_record(std::string(R"({"v":1,"outcome":"ok","description":")") + std::string(1000, 'a') +
                                    R"(","genres":[")" + std::string(40, 'g') + R"("]})"));
    const std::string refused[] = {
        R"({"v":2,"outcome":"none","description":null,"genres":[]})",
        R"({"v":1.0,"outcome":"none","description":null,"genres":[]})",
        R"({"v":1e0,"outcome":"none","description":null,"genres":[]})",
        R"({"v":1,"outcome":"ok","description":null,"genres":[]})",
        R"({"v":1,"outcome":"none","description":"x","genres":[]})",
        R"({"v":1,"outcome":"unusable","description":null,"genres":["A"]})",
        R"({"v":1,"outcome":"good","description":null,"genres":[]})",
        R"({"v":1,"outcome":"ok","description":null,"genres":["1","2","3","4","5","6","7","8","9"]})",
        R"({"v":1,"outcome":"ok","description":null,"genres":[")" + std::string(41, 'g') + R"("]})",
        R"({"v":1,"outcome":"ok","description":null,"genres":["A","A"]})",
        R"({"v":1,"outcome":"ok","description":null,"genres":["A "]})",
        R"({"v":1,"outcome":"ok","description":"a  b","genres":[]})",
        R"({"v":1,"outcome":"ok","description":"a\tb","genres":[]})",
        R"({"v":1,"outcome":"ok","description":"a\nb","genres":[]})",
        R"({"v":1,"outcome":"ok","description":")" + std::string(1001, 'a') + R"(","genres":[]})",
        R"({"v":1,"outcome":"ok","description":"x"})",
        R"({"v":1,"v":1,"outcome":"ok","description":"x","genres":[]})",
        R"({"v":1,"outcome":"ok","description":"x","genres":[]} x)",
        R"([1,"ok","x",[]])",
        R"({"v":1,"outcome":{"ok":null},"description":"x","genres":[]})",
    };
    for (const auto& bytes : refused) EXPECT_FALSE(read_details_record(bytes)) << bytes;
}

TEST(ScreenshotsRecord, ReadBackAndRefusals) {
    StoredListing twelve{1, ListOutcome::Ok, {}};
    for (int i = 0; i < 12; ++i) twelve.items.push_back({"t.jpg", "app/f" + std::to_string(i) + ".jpg"});
    EXPECT_EQ(read_screenshots_record(write_screenshots_record(twelve)), twelve);
    EXPECT_EQ(read_screenshots_record(" \n" + write_screenshots_record(twelve) + "\n "), twelve);
    EXPECT_EQ(write_screenshots_record({1, ListOutcome::Ok, {{"a.jpg", "b.jpg"}}}),
              R"({"v":1,"outcome":"ok","items":[{"thumb":"a.jpg","full":"b.jpg"}]})");
    EXPECT_EQ(read_screenshots_record(R"([1,"ok",[["a.jpg","b.jpg"],{"full":"c.jpg","x":0,"thumb":"a.jpg"}]])"),
              (StoredListing{1, ListOutcome::Ok, {{"a.jpg", "b.jpg"}, {"a.jpg", "c.jpg"}}}));
    EXPECT_TRUE(read_screenshots_record(R"({"items":[],"extra":{"a":[]},"outcome":"none","v":1})"));

    auto thirteen = twelve;
    thirteen.items.push_back({"t.jpg", "g.jpg"});
    const std::string refused[] = {
        write_screenshots_record(thirteen),
        R"({"v":1,"outcome":"ok","items":[]})",
        R"({"v":1,"outcome":"none","items":[{"thumb":"a.jpg","full":"b.jpg"}]})",
        R"({"v":2,"outcome":"none","items":[]})",
        R"({"v":1,"outcome":"maybe","items":[]})",
        R"({"v":1,"outcome":"ok","items":[{"thumb":"a.jpg","full":"b.jpg"},{"thumb":"c.jpg","full":"b.jpg"}]})",
        R"({"v":1,"outcome":"ok","items":[{"thumb":"a.jpg","full":"b.jpg","full":"c.jpg"}]})",
        R"({"v":1,"outcome":"ok","outcome":"ok","items":[{"thumb":"a.jpg","full":"b.jpg"}]})",
        R"({"v":1,"outcome":"ok","items":[{"thumb":"a.png","full":"b.jpg"}]})",
        R"({"v":1,"outcome":"ok","items":[{"thumb":"a.jpg"}]})",
        R"({"v":1,"outcome":"none","items":[]}x)",
        R"({"v":1,"outcome":"none"})",
        R"([1,"none"])",
        R"([1,"ok",[["a.jpg","b.jpg","c.jpg"]]])",
    };
    for (const auto& bytes : refused) EXPECT_FALSE(read_screenshots_record(bytes)) << bytes;
}

TEST(ReviewsRecord, ReadBackAndRefusals) {
    StoredReviews full{1, ListOutcome::Ok, 8, ReviewCounts{150, 12}};
    EXPECT_EQ(write_reviews_record(full), R"({"v":1,"outcome":"ok","score":8,"counts":{"positive":150,"negative":12}})");
    EXPECT_EQ(write_reviews_record(StoredReviews{}), R"({"v":1,"outcome":"none","score":null,"counts":null})");
    EXPECT_EQ(read_reviews_record(write_reviews_record(full)), full);
    EXPECT_EQ(read_reviews_record(R"({"v":1,"outcome":"none"})"), StoredReviews{});
    EXPECT_EQ(read_reviews_record(R"([1,"ok",null,[2,1]])"), (StoredReviews{1, ListOutcome::Ok, std::nullopt, ReviewCounts{2, 1}}));
    const std::string refused[] = {
        R"({"v":1,"outcome":"none","score":8,"counts":null})",
        R"({"v":2,"outcome":"none","score":null,"counts":null})",
        R"({"v":1,"outcome":"none","score":null,"counts":null,"x":1})",
        R"({"v":1,"outcome":"ok","score":8,"counts":{"positive":1,"negative":0,"x":1}})",
        R"({"v":1,"outcome":"ok","score":8,"counts":{"positive":1}})",
        R"({"v":1,"outcome":"ok","score":null,"counts":null})",
        R"({"v":1,"outcome":"ok","score":10,"counts":null})",
        R"({"v":1,"outcome":"ok","score":0,"counts":null})",
        R"({"v":1,"outcome":"ok","score":8.0,"counts":null})",
        R"({"v":1,"outcome":"ok","score":null,"counts":{"positive":0,"negative":0}})",
        R"({"v":1,"outcome":"ok","score":null,"counts":{"positive":4294967295,"negative":1}})",
        R"({"v":1,"outcome":"unusable","score":null,"counts":null})",
        R"({"outcome":"none"})",
        R"({"v":1,"outcome":"none","score":null,"counts":null} 1)",
        R"([1,"none",null])",
        R"({"v":1,"v":1,"outcome":"none"})",
    };
    for (const auto& bytes : refused) EXPECT_FALSE(read_reviews_record(bytes)) << bytes;
}

TEST(ReviewsView, PercentAndTotal) {
    auto view = build_reviews_state({1, ListOutcome::Ok, std::nullopt, ReviewCounts{2, 1}}, 0, 0);
    EXPECT_EQ(view["positivePercent"], 66);
    EXPECT_EQ(view["total"], 3);
    EXPECT_EQ(view["label"], nullptr);
    auto labelled = build_reviews_state({1, ListOutcome::Ok, 8, ReviewCounts{1, 2}}, 0, 0);
    EXPECT_EQ(labelled["label"], "très positives");
    EXPECT_EQ(labelled["positivePercent"], 33);
    EXPECT_EQ(labelled.dump(),
              R"({"kind":"available","label":"très positives","positivePercent":33,"total":3,"fetchedAt":"1601-01-01T00:00:00Z","stale":false,"needsRefresh":false,"retryAfter":null,"message":null})");
}

}  // namespace
}  // namespace trelm::media
