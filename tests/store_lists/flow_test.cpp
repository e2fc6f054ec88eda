// The refresh flow over an in-memory folder and scripted fetchers: what is fetched, what is
// written, and what each failure answers. The HTTP side is covered through trelm-headless.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "media/store_lists.h"

namespace trelm::media {
namespace {

using namespace std::chrono_literals;

// A media folder of its own, removed at the end.
struct TempFolder {
    // mkdtemp replaces the six X characters with a unique name and creates the folder with
    // owner-only permissions.
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-lists-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    // Returns an empty string when the file does not exist.
    std::string read(const std::string& name) const {
        std::ifstream in(path / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool has(const std::string& name) const { return std::filesystem::exists(path / name); }
    std::filesystem::path path;
};

// Answers the scripted outcome; can hold every call until released.
template <typename Stored>
class ScriptedFetcher : public ListingFetcher<Stored> {
public:
    // The call is counted before it waits, so a test can see that a fetch has started while it is
    // still held.
    ListingOutcome<Stored> fetch_listing(std::uint32_t) override {
        ++calls;
        // Every held call waits on the same shared future, so a single set_value on held releases
        // them all.
        if (hold) release.wait();
        return answer;
    }
    ListingOutcome<Stored> answer;
    std::atomic<int> calls{0};
    bool hold = false;
    std::promise<void> held;
    // Initialized after held, since members are built in order of declaration.
    std::shared_future<void> release = held.get_future().share();
};

struct Fixture {
    Fixture() {
        listings.shared = build_media_shared(folder.path, store::SharedStore{}, nullptr, {});
        // Both kinds get their own scripted fetcher and message table, so each test sets answers
        // and compares messages by index.
        listings.details.fetcher = details;
        listings.details.messages = &details_messages;
        listings.screenshots.fetcher = screenshots;
        listings.screenshots.messages = &screenshots_messages;
    }
    TempFolder folder;
    std::shared_ptr<ScriptedFetcher<StoredDetails>> details = std::make_shared<ScriptedFetcher<StoredDetails>>();
    std::shared_ptr<ScriptedFetcher<StoredListing>> screenshots = std::make_shared<ScriptedFetcher<StoredListing>>();
    StoreListings listings;
};

// The first field is written as "v":1 in the stored file checked below.
const StoredDetails game{1, ListOutcome::Ok, "Un jeu", {"Action"}};

TEST(ListingFlow, FetchWriteThenAFreshViewAsksNothing) {
    Fixture f;
    f.details->answer = ListingOutcome<StoredDetails>::fetched(game);
    // The call is not forced, so a fetch happens only because nothing has been cached yet.
    auto first = details_listing_task(f.listings, 10, false);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value()["kind"], "available");
    EXPECT_EQ(first.value()["stale"], false);
    // Pins the exact stored text, including key order and the version field.
    EXPECT_EQ(f.folder.read("10-details.list"),
              R"({"v":1,"outcome":"ok","description":"Un jeu","genres":["Action"]})");
    auto second = details_listing_task(f.listings, 10, false);
    // The second, unforced call answers the cached view without fetching, so calls stays at 1.
    EXPECT_EQ(second.value(), load_details_state(f.listings, 10));
    EXPECT_EQ(f.details->calls, 1);
    // Forced, it asks again.
    ASSERT_TRUE(details_listing_task(f.listings, 10, true).ok());
    EXPECT_EQ(f.details->calls, 2);
}

TEST(ListingFlow, FailuresAnswerTheCachedViewWithTheirMessage) {
    Fixture f;
    // An invalid answer yields an error view asking for a refresh, with no retryAfter, and nothing
    // is written.
    f.details->answer = {ListingOutcome<StoredDetails>::Invalid};
    auto invalid = details_listing_task(f.listings, 10, true);
    EXPECT_EQ(invalid.value()["kind"], "error");
    EXPECT_EQ(invalid.value()["message"], details_messages[3]);
    EXPECT_EQ(invalid.value()["needsRefresh"], true);
    EXPECT_EQ(invalid.value()["retryAfter"], nullptr);
    EXPECT_FALSE(f.folder.has("10-details.list"));

    // A network failure holds details and screenshots back 20 s.
    f.details->answer = {ListingOutcome<StoredDetails>::Network};
    auto network = details_listing_task(f.listings, 10, true);
    EXPECT_EQ(network.value()["message"], details_messages[2]);
    EXPECT_NE(network.value()["retryAfter"], nullptr);
    // Another app and another kind, yet it is refused with screenshots_messages[0] without calling
    // its fetcher.
    auto shots = screenshots_listing_task(f.listings, 20, true);
    EXPECT_EQ(shots.value()["kind"], "error");
    EXPECT_EQ(shots.value()["message"], screenshots_messages[0]);
    EXPECT_EQ(f.screenshots->calls, 0);
}

TEST(ListingFlow, ARateLimitKeepsTheCachedListAndHoldsBackForItsDuration) {
    Fixture f;
    f.details->answer = ListingOutcome<StoredDetails>::fetched(game);
    ASSERT_TRUE(details_listing_task(f.listings, 10, false).ok());
    std::string before = f.folder.read("10-details.list");
    ListingOutcome<StoredDetails> limited{ListingOutcome<StoredDetails>::RateLimited};
    // Holds back for 120 seconds.
    limited.back_off_seconds = 120;
    f.details->answer = limited;
    auto now = app::system_clock()->now();
    auto answer = details_listing_task(f.listings, 10, true).value();
    EXPECT_EQ(answer["kind"], "available");
    EXPECT_EQ(answer["description"], "Un jeu");
    EXPECT_EQ(answer["message"], details_messages[1]);
    auto until = app::parse_rfc3339(answer["retryAfter"].get<std::string>());
    ASSERT_TRUE(until);
    // The lower bound is floored to seconds, allowing a second of slack for the whole-second
    // timestamp. The upper bound allows for a slow run.
    EXPECT_GE(*until, std::chrono::floor<std::chrono::seconds>(now + 119s));
    EXPECT_LE(*until, now + 180s);
    // The rate limit keeps the cached file untouched and the view still "available", now carrying
    // message 1.
    EXPECT_EQ(f.folder.read("10-details.list"), before);
}

TEST(ListingFlow, OneFetchForFiveRefreshesOfOneApp) {
    Fixture f;
    f.details->answer = ListingOutcome<StoredDetails>::fetched(game);
    f.details->hold = true;
    std::vector<std::future<app::CommandResult<app::Json>>> refreshes;
    // The first refresh is started alone and waits inside the held fetch before the others begin,
    // so they find a fetch in flight.
    refreshes.push_back(std::async(std::launch::async, [&] { return details_listing_task(f.listings, 10, true); }));
    while (f.details->calls == 0) std::this_thread::yield();
    for (int i = 0; i < 4; ++i)
        refreshes.push_back(std::async(std::launch::async, [&] { return details_listing_task(f.listings, 10, true); }));
    while (f.listings.details.gate->waiting() < 4) std::this_thread::yield();
    f.details->held.set_value();
    for (auto& refresh : refreshes) {
        auto view = refresh.get();
        ASSERT_TRUE(view.ok());
        EXPECT_EQ(view.value()["kind"], "available");
        EXPECT_EQ(view.value()["message"], nullptr);
    }
    // Five forced refreshes of app 10 made a single fetch, and all got the fetched view with no
    // message.
    EXPECT_EQ(f.details->calls, 1);
}

TEST(ListingFlow, AFifthAppIsRefusedAndAppZeroIsInvalid) {
    Fixture f;
    f.details->answer = ListingOutcome<StoredDetails>::fetched(game);
    f.details->hold = true;
    std::vector<std::future<app::CommandResult<app::Json>>> refreshes;
    // Four different apps are held in their fetches at the same time.
    for (std::uint32_t app = 1; app <= 4; ++app)
        refreshes.push_back(std::async(std::launch::async, [&, app] { return details_listing_task(f.listings, app, true); }));
    while (f.details->calls < 4) std::this_thread::yield();
    // A fifth app is refused with SyncInProgress while four fetches are in flight.
    auto fifth = details_listing_task(f.listings, 5, true);
    ASSERT_FALSE(fifth.ok());
    EXPECT_EQ(fifth.error().kind, app::ErrorKind::SyncInProgress);
    EXPECT_EQ(fifth.error().message, details_messages[5]);
    f.details->held.set_value();
    for (auto& refresh : refreshes) EXPECT_TRUE(refresh.get().ok());

    // App 0 is refused as InvalidAppId even though it is forced.
    auto zero = details_listing_task(f.listings, 0, true);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind, app::ErrorKind::InvalidAppId);
    EXPECT_EQ(zero.error().message, details_messages[6]);
}

TEST(ListingViews, StalenessSpans) {
    // 86400 seconds times 10,000,000 ticks per second, so one tick is 100 ns.
    const FileTicks day = 86400LL * 10'000'000;
    const FileTicks fetched = 100 * day;
    // A view counts as stale here only when both stale and needsRefresh are true.
    auto stale = [&](const app::Json& view) { return view["stale"].get<bool>() && view["needsRefresh"].get<bool>(); };
    // An Ok details listing is fresh one hour before seven days and stale at exactly seven days.
    EXPECT_FALSE(stale(build_details_state(game, fetched, fetched + 7 * day - 3600LL * 10'000'000)));
    EXPECT_TRUE(stale(build_details_state(game, fetched, fetched + 7 * day)));
    StoredDetails none{1, ListOutcome::None, std::nullopt, {}};
    // A None outcome goes stale after a single day instead of seven.
    EXPECT_FALSE(stale(build_details_state(none, fetched, fetched + day - 1)));
    EXPECT_TRUE(stale(build_details_state(none, fetched, fetched + day)));
    // A clock earlier than the fetch time also counts as stale.
    EXPECT_TRUE(stale(build_details_state(game, fetched, fetched - 1)));
    EXPECT_TRUE(stale(build_reviews_state(StoredReviews{}, fetched, fetched + day)));
    // Screenshots are still fresh at six days.
    EXPECT_FALSE(stale(build_screenshots_state({1, ListOutcome::Ok, {{"a.jpg", "b.jpg"}}}, 10, fetched, fetched + 6 * day)));
}

TEST(ListingViews, KeyOrdersAndAddresses) {
    Fixture f;
    // Comparing the dump text also fixes the key order, not only the values.
    EXPECT_EQ(load_details_state(f.listings, 10).dump(),
              R"({"kind":"unloaded","description":null,"genres":[],"fetchedAt":null,"stale":false,"needsRefresh":true,"retryAfter":null,"message":null})");
    EXPECT_EQ(load_screenshots_state(f.listings, 10).dump(),
              R"({"kind":"unloaded","items":[],"fetchedAt":null,"stale":false,"needsRefresh":true,"retryAfter":null,"message":null})");
    auto view = build_screenshots_state({1, ListOutcome::Ok, {{"a.jpg", "b.jpg"}}}, 570, 0, 0);
    // 16 hex digits plus the terminating NUL. %016llx zero-pads and uses lowercase.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(fnv1a_64("b.jpg")));
    std::string hash = digits;
    // Item 0's addresses are built from the fnv1a_64 hash of "b.jpg", with the app id 570 in the
    // path. The full image adds "-full".
    EXPECT_EQ(view["items"][0]["thumbnail"], "http://trelm-media.localhost/570/shot-" + hash);
    EXPECT_EQ(view["items"][0]["full"], "http://trelm-media.localhost/570/shot-" + hash + "-full");
}

}  // namespace
}  // namespace trelm::media
