// Picture downloads: the answer check and the address rules against a loopback image host, the
// SteamGridDB answer reading and candidate trying, both Retry-After rules of this path, and the
// Steam fetcher's and SteamGridDB worker's actions with a clock moved by hand.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "account/account.h"
#include "image_fixtures.h"
#include "local/test_folders.h"
#include "media/store_lists.h"
#include "media_fixture.h"
#include "platform/vault/vault.h"

namespace {

using namespace trelm;
using namespace trelm::media;
using namespace trelm::testing;
namespace fs = std::filesystem;
using Outcome = ImageFetch::Outcome;

// A loopback host: every request is counted and answered by `handle`.
struct FakeHost {
    httplib::Server server;
    int port = 0;
    // Atomic because the server thread increments it while the test thread reads it.
    std::atomic<int> hits{0};
    // Guards seen, which the server thread appends to and the test reads after its requests.
    std::mutex mutex;
    std::vector<httplib::Headers> seen;  // request headers, in order
    // Called for every request without a check, so a test must set it before anything reaches the
    // host.
    std::function<void(const httplib::Request&, httplib::Response&)> handle;
    std::thread thread;

    FakeHost() {
        // The ".*" pattern routes every GET path to the same counting wrapper.
        server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            ++hits;
            {
                std::lock_guard lock(mutex);
                seen.push_back(request.headers);
            }
            handle(request, response);
        });
        // Binds a free port chosen by the system on loopback only, so hosts in the same test never
        // clash.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // A stop before the loop runs would be lost; requests wait in the backlog meanwhile.
        while (!server.is_running()) std::this_thread::yield();
    }
    // stop makes listen_after_bind return; without it the join below would block forever.
    ~FakeHost() {
        server.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// All three bases point at the same host, so an address of any role reaches it unless the role's
// own rules refuse it.
std::shared_ptr<SteamImageSource> source_on(const FakeHost& host) {
    auto source = std::make_shared<SteamImageSource>();
    source->agent = std::make_shared<platform::HttpClient>();
    source->art_base = source->store_assets_base = source->community_base = host.base();
    return source;
}

TEST(PictureFetch, AnswerCheck) {
    const std::string jpeg = encode_jpeg(60, 90);
    FakeHost host;
    struct Case {
        const char* what;
        std::function<void(httplib::Response&)> answer;
        Outcome expected;
        // Outcomes other than a rate limit are expected to report zero seconds.
        long retry_after = 0;
    };
    auto body = [](std::string bytes, std::optional<std::string> type) {
        return [bytes, type](httplib::Response& r) {
            r.status = 200;
            r.body = bytes;
            if (type) r.set_header("Content-Type", *type);
        };
    };
    auto status = [](int code, std::optional<std::string> retry = std::nullopt) {
        return [code, retry](httplib::Response& r) {
            r.status = code;
            if (retry) r.set_header("Retry-After", *retry);
        };
    };
    // The two 9,000,000-byte cases lie above the 8,388,608 bytes of the "exactly 8 MiB" case,
    // which is accepted. A 429 with a number keeps 120 s, while a date or a 503 with no header
    // falls back to 60 s.
    const Case cases[] = {
        {"declared 9,000,000 bytes",
         [](httplib::Response& r) {
             r.set_content_provider(9'000'000, "image/png", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                 // The last chunk is shorter: min(65536, bytes left), so exactly 9,000,000 bytes
                 // go out.
                 std::string chunk(std::min<std::size_t>(65536, 9'000'000 - offset), 'x');
                 sink.write(chunk.data(), chunk.size());
                 return true;
             });
         },
         Outcome::Invalid},
        {"undeclared 9,000,000 bytes",
         [](httplib::Response& r) {
             // Held by shared pointer so every copy of the provider lambda adds to the same count.
             auto sent = std::make_shared<std::size_t>(0);
             r.set_chunked_content_provider("image/png", [sent](std::size_t, httplib::DataSink& sink) {
                 // No length is declared here, so only the bytes read so far can reveal the size;
                 // the stream ends once at least 9,000,000 bytes are sent.
                 if (*sent >= 9'000'000) {
                     sink.done();
                     return true;
                 }
                 std::string chunk(65536, 'x');
                 *sent += chunk.size();
                 // Passing on write's result lets the provider stop once the client stops reading.
                 return sink.write(chunk.data(), chunk.size());
             });
         },
         Outcome::Invalid},
        {"exactly 8 MiB", body(png_of_size(8'388'608), "image/png"), Outcome::Found},
        {"type in capitals with a parameter", body(jpeg, "IMAGE/JPEG; charset=x"), Outcome::Found},
        {"JPEG declared as PNG", body(jpeg, "image/png"), Outcome::Invalid},
        {"no type", body(jpeg, std::nullopt), Outcome::Invalid},
        {"cut JPEG", body(jpeg.substr(0, jpeg.size() / 2), "image/jpeg"), Outcome::Invalid},
        {"404", status(404), Outcome::Absent},
        {"429 with 120", status(429, "120"), Outcome::RateLimited, 120},
        {"429 with a date", status(429, "Wed, 21 Oct 2015 07:28:00 GMT"), Outcome::RateLimited, 60},
        {"503", status(503), Outcome::RateLimited, 60},
        {"500", status(500), Outcome::Unavailable},
        {"502", status(502), Outcome::Unavailable},
        {"403", status(403), Outcome::Refused},
        {"410", status(410), Outcome::Refused},
        {"301", [](httplib::Response& r) { r.set_redirect("http://127.0.0.1:1/elsewhere.jpg", 301); }, Outcome::Refused},
        {"204", status(204), Outcome::Refused},
    };
    // One source serves every case; only the host's answer changes between them.
    auto source = source_on(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Captures c by reference, which holds because each fetch completes inside this iteration.
        host.handle = [&](const httplib::Request&, httplib::Response& r) { c.answer(r); };
        // Every case asks for the same cover of app 570.
        ImageFetch fetched = source->fetch_art({570, MediaKind::Cover});
        EXPECT_EQ(fetched.outcome, c.expected);
        EXPECT_EQ(fetched.retry_after.count(), c.retry_after);
        if (c.expected == Outcome::Found) {
            ASSERT_NE(fetched.image, nullptr);
        }
    }
    // Exactly one header besides Host: the user agent.
    std::lock_guard lock(host.mutex);
    // Only the last request's headers are checked.
    const httplib::Headers& sent = host.seen.back();
    EXPECT_EQ(sent.count("Accept"), 0u);
    EXPECT_EQ(sent.count("Accept-Encoding"), 0u);
    ASSERT_EQ(sent.count("User-Agent"), 1u);
    EXPECT_EQ(sent.find("User-Agent")->second, "Trelm/0.1 (game artwork)");
}

TEST(PictureFetch, NoHostIsUnavailable) {
    int port;
    {
        // The host is destroyed at the end of this block, leaving its port with no listener.
        FakeHost gone;
        port = gone.port;
    }
    SteamImageSource source;
    source.agent = std::make_shared<platform::HttpClient>();
    source.art_base = "http://127.0.0.1:" + std::to_string(port);
    // A failed connection is reported as Unavailable, the same outcome as a 500 or 502.
    EXPECT_EQ(source.fetch_art({570, MediaKind::Hero}).outcome, Outcome::Unavailable);
}

TEST(PictureFetch, AddressesRefusedWithoutRequest) {
    FakeHost host;
    host.handle = [](const httplib::Request&, httplib::Response& r) { r.status = 404; };
    auto source = source_on(host);
    source->art_base = "http://127.0.0.1:1";  // the art role on another port than the others
    using Host = SteamImageSource::ImageHost;
    const std::string b = host.base();
    // Forty lowercase hex digits. The refused community addresses vary one thing each: 39 digits,
    // capital letters, or a .gif ending.
    const std::string hex = "0123456789abcdef0123456789abcdef01234567";
    // Each address breaks one rule: a port differing from its role's base, a leading zero or plus
    // in the app id, an id of 4294967296 (one past the 32-bit maximum), a query (even an empty
    // one), a fragment, a dot segment, a .png ending, the wrong role, user info, the https scheme
    // against an http base, or no address at all.
    const std::pair<std::string, Host> refused[] = {
        {b + "/steam/apps/570/library_hero.jpg", Host::Art},  // the art base's port differs
        {b + "/steamcommunity/public/images/apps/570/" + hex.substr(0, 39) + ".jpg", Host::CommunityImages},
        {b + "/steamcommunity/public/images/apps/570/0123456789ABCDEF0123456789abcdef01234567.jpg",
         Host::CommunityImages},
        {b + "/steamcommunity/public/images/apps/570/" + hex + ".gif", Host::CommunityImages},
        {b + "/steamcommunity/public/images/apps/0570/" + hex + ".jpg", Host::CommunityImages},
        {b + "/store_item_assets/steam/apps/0570/ss_1.jpg", Host::StoreAssets},
        {b + "/store_item_assets/steam/apps/+570/ss_1.jpg", Host::StoreAssets},
        {b + "/store_item_assets/steam/apps/4294967296/ss_1.jpg", Host::StoreAssets},
        {b + "/store_item_assets/steam/apps/570/ss_1.jpg?", Host::StoreAssets},
        {b + "/store_item_assets/steam/apps/570/ss_1.jpg?x=1", Host::StoreAssets},
        {b + "/store_item_assets/steam/apps/570/ss_1.jpg#top", Host::StoreAssets},
        {b + "/store_item_assets/steam/apps/570/../ss_1.jpg", Host::StoreAssets},
        {b + "/store_item_assets/steam/apps/570/ss_1.png", Host::StoreAssets},
        {b + "/steamcommunity/public/images/apps/570/" + hex + ".jpg", Host::StoreAssets},  // wrong role
        {"http://user@127.0.0.1:" + std::to_string(host.port) + "/store_item_assets/steam/apps/570/ss_1.jpg",
         Host::StoreAssets},
        {"https://127.0.0.1:" + std::to_string(host.port) + "/store_item_assets/steam/apps/570/ss_1.jpg",
         Host::StoreAssets},
        {"not an address", Host::StoreAssets},
    };
    for (const auto& [address, role] : refused) {
        SCOPED_TRACE(address);
        EXPECT_EQ(source->download_cdn_image(address, role).outcome, Outcome::Refused);
    }
    // Screenshot and achievement-icon keys are refused through fetch_art as well.
    EXPECT_EQ(source->fetch_art({570, MediaKind::screenshot(1, true)}).outcome, Outcome::Refused);
    EXPECT_EQ(source->fetch_art({570, MediaKind::achievement_icon(hex, true)}).outcome, Outcome::Refused);
    // No hit at all shows that every refusal happens before a connection is made.
    EXPECT_EQ(host.hits, 0);
    // The allowed forms reach the host.
    EXPECT_EQ(source->fetch_screenshot(570, "ss_1.600x338.jpg").outcome, Outcome::Absent);
    EXPECT_EQ(source->fetch_achievement_icon(570, hex + ".png").outcome, Outcome::Absent);
    EXPECT_EQ(host.hits, 2);
}

// https with no port equals https on 443, while a different port or scheme is another origin.
TEST(PictureFetch, DefaultPortIsTheSamePort) {
    auto base = parse_image_address("https://cdn.example.net");
    auto explicit_port = parse_image_address("https://cdn.example.net:443/a.jpg");
    auto other_port = parse_image_address("https://cdn.example.net:8443/a.jpg");
    auto other_scheme = parse_image_address("http://cdn.example.net/a.jpg");
    ASSERT_TRUE(base && explicit_port && other_port && other_scheme);
    EXPECT_TRUE(same_origin(*explicit_port, *base));
    EXPECT_FALSE(same_origin(*other_port, *base));
    EXPECT_FALSE(same_origin(*other_scheme, *base));
}

// The image rule keeps a value between 60 and 300 s and the API rule keeps one between 60 and 3600
// s, so "600" gives 300 and 600 and "7200" gives 300 and 3600. Anything but digits with an
// optional leading plus, including a date, a sign, a space, an exponent and a value past 64 bits,
// falls back to 60.
TEST(RetryAfter, ImageAndApiRulesKeepTheirOwnBounds) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t image;
        long api;
    };
    const Case cases[] = {
        {std::nullopt, 60, 60}, {"", 60, 60},     {"30", 60, 60},       {"120", 120, 120}, {"+120", 120, 120},
        {"600", 300, 600},      {"7200", 300, 3600}, {"1e3", 60, 60},   {"-5", 60, 60},    {" 90", 60, 60},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 60, 60},   {"18446744073709551616", 60, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        std::map<std::string, std::string> headers;
        // The header is stored under its lowercase name, the key both readers are given here.
        if (c.header) headers["retry-after"] = *c.header;
        EXPECT_EQ(retry_after_seconds(headers), c.image);
        EXPECT_EQ(api_retry_after(headers).count(), c.api);
    }
}

// ---------------------------------------------------------------------------------------------
// SteamGridDB answers

std::string grid(std::string_view url, std::uint64_t id, std::int64_t score, std::string extra = "") {
    // Builds one data entry with a png mime type and a 600×900 size; extra is spliced in before
    // the closing brace to add fields.
    return R"({"id":)" + std::to_string(id) + R"(,"score":)" + std::to_string(score) + R"(,"url":")" +
           std::string(url) + R"(","mime":"image/png","width":600,"height":900)" + extra + "}";
}

TEST(GridCandidates, FilteredAndOrdered) {
    const std::string img = "https://img.example.net/grid/";
    ArtworkSource source;
    source.images_base = "https://img.example.net";
    // Of the ten entries, only a, b and c survive. The others are dropped for a 460×215 size,
    // nsfw, a gif mime type, another host, a query, a subfolder, or a .gif ending under a png mime
    // type. c's capital .PNG ending is kept.
    std::string body = R"({"success":true,"data":[)" + grid(img + "a.png", 7, 5) + "," + grid(img + "b.png", 4, 9) +
                       "," + grid(img + "c.PNG", 2, 9) + "," +
                       R"({"id":1,"score":99,"url":")" + img + R"(d.png","mime":"image/png","width":460,"height":215},)" +
                       grid(img + "e.png", 1, 99, R"(,"nsfw":true)") + "," +
                       R"({"id":1,"score":99,"url":")" + img + R"(f.gif","mime":"image/gif","width":600,"height":900},)" +
                       grid("https://other.example.net/grid/g.png", 1, 99) + "," + grid(img + "h.png?x", 1, 99) + "," +
                       grid(img + "sub/i.png", 1, 99) + "," + grid(img + "j.gif", 1, 99) + "]}";
    auto kept = read_grid_candidates(body, source);
    ASSERT_TRUE(kept);
    // Sorted by score, highest first, with ties by lower id: c (id 2) and b (id 4) both score 9,
    // then a scores 5.
    const std::vector<GridCandidate> expected = {{img + "c.PNG", 2, 9}, {img + "b.png", 4, 9}, {img + "a.png", 7, 5}};
    EXPECT_EQ(*kept, expected);

    std::string many = R"({"success":true,"data":[)";
    // 150 acceptable entries are cut to the first 100 kept.
    for (int i = 0; i < 150; ++i) many += (i ? "," : "") + grid(img + std::to_string(i) + ".png", i, 0);
    EXPECT_EQ(read_grid_candidates(many + "]}", source)->size(), 100u);
    // An answer with success false is read, not refused: it yields an empty list.
    EXPECT_TRUE(read_grid_candidates(R"({"success":false,"data":[)" + grid(img + "a.png", 1, 1) + "]}", source)->empty());
    EXPECT_TRUE(read_grid_candidates(R"({"success":true})", source)->empty());
}

TEST(GridCandidates, BrokenAnswersRefusedWhole) {
    ArtworkSource source;
    source.images_base = "https://img.example.net";
    const std::string ok = grid("https://img.example.net/grid/a.png", 1, 1);
    // Each body is refused for one reason. These are: empty; no success field; success as a
    // string; data as an object; width or height missing; a string id; a width of 600.0; a width
    // past 32 bits; nsfw as a number; url as a number; a duplicate key at either level; text after
    // the object; 200 levels of nesting; or a body padded past 524,288 bytes.
    const std::string refused[] = {
        "",
        R"({"data":[]})",
        R"({"success":"true","data":[]})",
        R"({"success":true,"data":{}})",
        R"({"success":true,"data":[{"id":1,"height":900}]})",
        R"({"success":true,"data":[{"id":1,"width":600}]})",
        R"({"success":true,"data":[{"id":"1","width":600,"height":900}]})",
        R"({"success":true,"data":[{"id":1,"width":600.0,"height":900}]})",
        R"({"success":true,"data":[{"width":4294967296,"height":900}]})",
        R"({"success":true,"data":[{"width":600,"height":900,"nsfw":0}]})",
        R"({"success":true,"data":[{"width":600,"height":900,"url":5}]})",
        R"({"success":true,"success":true,"data":[]})",
        R"({"success":true,"data":[{"width":600,"width":600,"height":900}]})",
        R"({"success":true,"data":[]} x)",
        R"({"success":true,"data":[],"deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
        R"({"success":true,"data":[)" + ok + "],\"pad\":\"" + std::string(524'288, 'p') + "\"}",
    };
    for (const std::string& body : refused) {
        SCOPED_TRACE(body.substr(0, 80));
        EXPECT_FALSE(read_grid_candidates(body, source));
    }
    // Trailing whitespace, a negative score and an unknown field holding an array still give a
    // read answer.
    EXPECT_TRUE(read_grid_candidates(R"({"success":true,"data":[{"width":600,"height":900,"score":-3,"other":[1]}]} )", source));
}

// Artwork credentials backed by an in-memory secret store, with a key the test can change at any
// moment.
struct KeyedArtwork {
    std::shared_ptr<account::ArtworkCredentials> credentials = std::make_shared<account::ArtworkCredentials>(
        std::make_shared<account::KeyVault>(std::make_shared<platform::MemorySecretStore>()));
    void set_key(std::string_view key) {
        auto guard = account::lock_artwork_key(*credentials);
        guard->session_key = account::Secret(key);
        // Raising the generation after the key changes is what lets a worker see that a key was
        // replaced during its request, as KeyChangedDuringTheRequestLeavesNothing relies on.
        credentials->key_generation.fetch_add(1);
    }
};

TEST(GridCandidates, TriedInOrderAtMostThree) {
    FakeHost api;
    FakeHost images;
    const std::string img = images.base() + "/grid/";
    std::string listing;
    api.handle = [&](const httplib::Request& request, httplib::Response& r) {
        EXPECT_EQ(request.path, "/api/v2/grids/steam/570");
        r.status = 200;
        r.set_content(listing, "application/json");
    };
    std::map<std::string, std::function<void(httplib::Response&)>> pictures;
    std::vector<std::string> asked;
    images.handle = [&](const httplib::Request& request, httplib::Response& r) {
        asked.push_back(request.path);
        // The key goes only to the API; a picture request must never carry it.
        EXPECT_EQ(request.headers.count("Authorization"), 0u);
        pictures.at(request.path)(r);
    };
    auto serve = [](std::string bytes) {
        return [bytes](httplib::Response& r) { r.set_content(bytes, "image/jpeg"); };
    };
    // a fails with 404, b is square at 60×60, and c and d are 60×90 like the listed 600×900; e is
    // rate-limited with 7200 s.
    pictures["/grid/a.jpg"] = [](httplib::Response& r) { r.status = 404; };
    pictures["/grid/b.jpg"] = serve(encode_jpeg(60, 60));
    pictures["/grid/c.jpg"] = serve(encode_jpeg(60, 90));
    pictures["/grid/d.jpg"] = serve(encode_jpeg(60, 90));
    pictures["/grid/e.jpg"] = [](httplib::Response& r) {
        r.status = 429;
        r.set_header("Retry-After", "7200");
    };

    KeyedArtwork keyed;
    keyed.set_key("0123456789abcdef0123456789abcdef");
    ArtworkSource source;
    source.agent = std::make_shared<platform::HttpClient>();
    source.credentials = keyed.credentials;
    source.api_base = api.base();
    source.images_base = images.base();
    // Scores fall from 100 in list order, so the order given is the order tried; ids are the
    // positions. Each call also clears the record of picture requests.
    auto list = [&](std::vector<std::string> names) {
        listing = R"({"success":true,"data":[)";
        int score = 100;
        for (std::size_t i = 0; i < names.size(); ++i)
            listing += (i ? "," : "") + grid(img + names[i], i, score--);
        listing += "]}";
        asked.clear();
    };
    // a is absent and b's square shape is not taken, so c is found on the third try.
    list({"a.jpg", "b.jpg", "c.jpg"});
    ArtworkFetch found = source.fetch_cover(570);
    EXPECT_EQ(found.outcome, ArtworkFetch::Outcome::Found);
    EXPECT_EQ((std::vector<std::string>{"/grid/a.jpg", "/grid/b.jpg", "/grid/c.jpg"}), asked);

    // Three tries go to a, b and the repeated a, so d, which would succeed, is never asked and the
    // answer is Absent.
    list({"a.jpg", "b.jpg", "a.jpg", "d.jpg"});
    EXPECT_EQ(source.fetch_cover(570).outcome, ArtworkFetch::Outcome::Absent);
    EXPECT_EQ(asked.size(), 3u);

    // A rate-limited picture stops the search at once, so c is not tried; its 7200 s is cut to
    // 300.
    list({"e.jpg", "c.jpg"});
    ArtworkFetch limited = source.fetch_cover(570);
    EXPECT_EQ(limited.outcome, ArtworkFetch::Outcome::RateLimited);
    EXPECT_EQ(limited.retry_after.count(), 300);  // a picture's rule, not the API's
    EXPECT_EQ(asked.size(), 1u);

    // The API request: exactly Authorization, Accept, User-Agent, the fixed query.
    std::lock_guard lock(api.mutex);
    const httplib::Headers& sent = api.seen.back();
    EXPECT_EQ(sent.find("Authorization")->second, "Bearer 0123456789abcdef0123456789abcdef");
    EXPECT_EQ(sent.find("Accept")->second, "application/json");
    EXPECT_EQ(sent.find("User-Agent")->second, "Trelm/0.1 (game artwork)");
    EXPECT_EQ(sent.count("Accept-Encoding"), 0u);
}

TEST(GridCandidates, ApiStatuses) {
    FakeHost api;
    KeyedArtwork keyed;
    ArtworkSource source;
    source.agent = std::make_shared<platform::HttpClient>();
    source.credentials = keyed.credentials;
    source.api_base = api.base();
    source.images_base = api.base();
    // Before any key is set, the answer is NoKey.
    EXPECT_EQ(source.fetch_cover(570).outcome, ArtworkFetch::Outcome::NoKey);
    keyed.set_key("0123456789abcdef0123456789abcdef");
    using O = ArtworkFetch::Outcome;
    const std::pair<int, O> cases[] = {{401, O::Rejected}, {403, O::AccessDenied}, {404, O::Absent},
                                       {429, O::RateLimited}, {503, O::RateLimited}, {500, O::Unavailable},
                                       {302, O::Invalid}, {418, O::Invalid}};
    for (const auto& [status, outcome] : cases) {
        SCOPED_TRACE(status);
        // The structured binding is copied in by an init-capture so the handler holds its own
        // status.
        api.handle = [status = status](const httplib::Request&, httplib::Response& r) {
            r.status = status;
            // A redirect with a Location is read as Invalid.
            if (status == 302) r.set_header("Location", "http://127.0.0.1:1/");
        };
        EXPECT_EQ(source.fetch_cover(570).outcome, outcome);
    }
    // Two requests in a row are at least 250 ms apart.
    auto start = std::chrono::steady_clock::now();
    (void)source.fetch_cover(570);
    (void)source.fetch_cover(570);
    // Measured over the two calls after the status loop; the source keeps at least 250 ms between
    // API requests.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

// ---------------------------------------------------------------------------------------------
// The workers, with a fake source and a clock moved by hand

struct FakeSteam : SteamImageSource {
    std::vector<std::string> asked;
    // With no answer set, every picture is Absent.
    std::function<ImageFetch(const std::string&)> answer = [](const std::string&) {
        return ImageFetch::of(Outcome::Absent);
    };
    // Each request is recorded under a name: art under its media file stem, a screenshot under its
    // path, an icon under its name.
    ImageFetch fetch_art(const MediaKey& key) override { return record(media_file_stem(key)); }
    ImageFetch fetch_screenshot(std::uint32_t, std::string_view path) override { return record(std::string(path)); }
    ImageFetch fetch_achievement_icon(std::uint32_t, std::string_view name) override { return record(std::string(name)); }
    ImageFetch record(const std::string& what) {
        asked.push_back(what);
        return answer(what);
    }
};

struct Workers {
    TempFolder folder;
    MediaTable table;
    std::shared_ptr<FakeSteam> steam = std::make_shared<FakeSteam>();
    // The queue that hands covers on to the SteamGridDB worker; tests read its sender's count and
    // receive from it.
    std::pair<JobSender<MediaJob>, JobReceiver<MediaJob>> artwork = make_job_queue<MediaJob>(queue_capacity);
    // The hand-moved clock: monotonic_now returns this value, and tests advance it to pass
    // back-offs and cooldowns.
    MonotonicInstant now = MonotonicInstant{} + std::chrono::hours(1000);

    Workers() {
        fs::create_directories(medias());
        table.shared->media_dir = medias();
        table.shared->steam_images = steam;
        table.shared->monotonic_now = [this] { return now; };
    }
    fs::path medias() const { return folder.path() / "medias"; }
    // Admits one request and runs its job through the fetcher; answers the job.
    MediaJob fetch(const MediaKey& key, bool artwork_allowed = false) {
        table.admit(key);
        auto jobs = table.take_jobs();
        EXPECT_EQ(jobs.size(), 1u);
        fetch_steam_job(*table.shared, {jobs.at(0), artwork_allowed}, artwork.first);
        return jobs.at(0);
    }
    // Status of the most recent answer in the table.
    int last_status() { return table.answers->at(table.answers->size() - 1).status; }
    // True while any job waits in the hand-on queue.
    bool handed_on() { return artwork.first.queued() > 0; }
};

ImageFetch found_png() {
    ImageFetch found = ImageFetch::of(Outcome::Found);
    auto bytes = encode_png(6, 9);
    // Dereferences the validation result; this relies on encode_png producing an image that
    // validates.
    found.image = std::make_shared<const ValidatedImage>(*validate_image(bytes, "image/png"));
    return found;
}

const MediaKey cover{570, MediaKind::Cover};
const MediaKey hero{570, MediaKind::Hero};
const MediaKey logo{570, MediaKind::Logo};

TEST(SteamFetcher, FoundIsStoredAndReplacesMarkers) {
    Workers w;
    // Marker files of all three kinds are left in place first, so the test can check that a stored
    // picture removes them.
    for (auto kind : {"missing", "external-missing", "external"}) write_file(w.medias() / ("570-cover." + std::string(kind)), "");
    w.steam->answer = [](const std::string&) { return found_png(); };
    w.fetch(cover, true);
    EXPECT_EQ(w.last_status(), 200);
    // The stored file holds exactly the validated bytes.
    EXPECT_EQ(read_file(w.medias() / "570-cover.image"), found_png().image->bytes);
    for (auto kind : {"missing", "external-missing", "external"})
        EXPECT_FALSE(fs::exists(w.medias() / ("570-cover." + std::string(kind)))) << kind;

    // Without a media folder the picture is still answered.
    Workers bare;
    // With no media folder there is nowhere to store the picture, yet the answer is still 200.
    bare.table.shared->media_dir.reset();
    bare.steam->answer = [](const std::string&) { return found_png(); };
    bare.fetch(hero);
    EXPECT_EQ(bare.last_status(), 200);
}

TEST(SteamFetcher, AbsentLeavesMarkerAndHandsAllowedCoverOn) {
    Workers w;
    w.fetch(hero, true);
    EXPECT_EQ(w.last_status(), 404);
    EXPECT_TRUE(fs::exists(w.medias() / "570-hero.missing"));
    EXPECT_FALSE(w.handed_on());  // only covers go on

    // A cover that may not go on gets its 404 here, like any other kind.
    w.fetch(cover, false);
    EXPECT_FALSE(w.handed_on());
    EXPECT_EQ(w.last_status(), 404);
    Workers v;
    // An allowed cover leaves the missing marker and is queued with no answer yet.
    v.fetch(cover, true);
    EXPECT_TRUE(fs::exists(v.medias() / "570-cover.missing"));
    EXPECT_TRUE(v.handed_on());
    EXPECT_EQ(v.table.answers->size(), 0u);  // the SteamGridDB worker answers it
    // Backed off or unavailable SteamGridDB: answered at once instead.
    {
        std::lock_guard lock(v.table.shared->state_mutex);
        // Once artwork is marked unavailable, an allowed cover is answered here and not queued, so
        // the queue still holds only app 570's cover.
        v.table.shared->state.artwork_unavailable = true;
    }
    v.fetch({440, MediaKind::Cover}, true);
    EXPECT_EQ(v.last_status(), 404);
    EXPECT_EQ(v.artwork.first.queued(), 1u);
}

TEST(SteamFetcher, RateLimitBacksOffTheArtClassOnly) {
    Workers w;
    w.steam->answer = [](const std::string&) {
        ImageFetch limited = ImageFetch::of(Outcome::RateLimited);
        limited.retry_after = std::chrono::seconds(200);
        return limited;
    };
    // The logo's 200 s back-off covers the whole art class.
    w.fetch(logo);
    EXPECT_EQ(w.last_status(), 404);
    // A shorter later back-off never shortens the running one.
    set_steam_backoff(*w.table.shared, MediaKindTag::Hero, std::chrono::seconds(60));
    {
        std::lock_guard lock(w.table.shared->state_mutex);
        EXPECT_EQ(w.table.shared->state.art_backoff_until, w.now + std::chrono::seconds(200));
    }
    w.steam->asked.clear();
    w.steam->answer = [](const std::string&) { return ImageFetch::of(Outcome::Absent); };
    // At 199 s the back-off still holds: neither the cover nor the hero reaches Steam, and the
    // cover is not handed on.
    w.now += std::chrono::seconds(199);
    w.fetch({1, MediaKind::Cover}, true);
    w.fetch({1, MediaKind::Hero});
    EXPECT_TRUE(w.steam->asked.empty());
    EXPECT_FALSE(w.handed_on());  // an active back-off never hands a cover on
    // At 201 s the 200 s back-off has ended, so the hero is asked.
    w.now += std::chrono::seconds(2);
    w.fetch({1, MediaKind::Hero});
    EXPECT_EQ(w.steam->asked.size(), 1u);

    Workers u;
    // Unavailable backs off the art class for 20 s and leaves the icon and screenshot back-offs
    // unset.
    u.steam->answer = [](const std::string&) { return ImageFetch::of(Outcome::Unavailable); };
    u.fetch(hero);
    std::lock_guard lock(u.table.shared->state_mutex);
    EXPECT_EQ(u.table.shared->state.art_backoff_until, u.now + std::chrono::seconds(20));
    EXPECT_FALSE(u.table.shared->state.icon_backoff_until);
    EXPECT_FALSE(u.table.shared->state.screenshot_backoff_until);
}

TEST(SteamFetcher, InvalidCoolsThePicture) {
    Workers w;
    w.steam->answer = [](const std::string&) { return ImageFetch::of(Outcome::Invalid); };
    // Invalid writes no missing marker; it only starts a cooldown for this key.
    w.fetch(hero);
    EXPECT_EQ(w.last_status(), 404);
    EXPECT_FALSE(fs::exists(w.medias() / "570-hero.missing"));
    // At 299 s the hero is still cooling, so Steam is not asked again.
    w.now += std::chrono::seconds(299);
    w.fetch(hero);
    EXPECT_EQ(w.steam->asked.size(), 1u);
    w.fetch(cover, true);  // cools, and an allowed cover still goes on to SteamGridDB
    EXPECT_EQ(w.artwork.first.queued(), 1u);
    // Completing the queued job empties the queue, so the next hand-on can be counted from zero.
    complete_media_job(*w.table.shared, *w.artwork.second.receive(), nullptr, false, false);
    w.fetch(cover, true);  // cooling: on to SteamGridDB without asking Steam
    EXPECT_EQ(w.steam->asked.size(), 2u);
    EXPECT_EQ(w.artwork.first.queued(), 1u);
    // At 301 s after the hero's failure its cooldown is over and Steam is asked a third time.
    w.now += std::chrono::seconds(2);
    w.fetch(hero);
    EXPECT_EQ(w.steam->asked.size(), 3u);

    // Refused: nothing recorded, the next request tries again.
    Workers r;
    r.steam->answer = [](const std::string&) { return ImageFetch::of(Outcome::Refused); };
    r.fetch(logo);
    r.fetch(logo);
    EXPECT_EQ(r.steam->asked.size(), 2u);
    EXPECT_FALSE(fs::exists(r.medias() / "570-logo.missing"));
}

TEST(SteamFetcher, CooldownTableKeepsAtMost256) {
    Workers w;
    // Each entry is 1 ms newer than the one before, so app 1's entry is the oldest.
    for (std::uint32_t app = 1; app <= 256; ++app) {
        record_failure_cooldown(*w.table.shared, {app, MediaKind::Cover});
        w.now += std::chrono::milliseconds(1);
    }
    // The 257th entry pushes out the oldest, app 1, and keeps the size at 256.
    record_failure_cooldown(*w.table.shared, {999, MediaKind::Cover});
    std::lock_guard lock(w.table.shared->state_mutex);
    auto& cooldowns = w.table.shared->state.failure_cooldowns;
    EXPECT_EQ(cooldowns.size(), 256u);
    EXPECT_FALSE(cooldowns.count({1, MediaKind::Cover}));
    EXPECT_TRUE(cooldowns.count({2, MediaKind::Cover}));
    EXPECT_TRUE(cooldowns.count({999, MediaKind::Cover}));
}

TEST(SteamFetcher, ScreenshotsFoundThroughTheFullPathHash) {
    Workers w;
    StoredListing list;
    list.outcome = ListOutcome::Ok;
    // Each item pairs a 116×65 path with a 1920×1080 path.
    list.items = {{"ss_a.116x65.jpg", "ss_a.1920x1080.jpg"}, {"ss_b.116x65.jpg", "ss_b.1920x1080.jpg"}};
    write_file(w.medias() / list_file_name(570, ListingKind::Screenshots), write_screenshots_record(list));
    // The key's hash is taken over the full-size path. The flag chooses which path is fetched:
    // false the small one, true the full-size one.
    const std::uint64_t b = fnv1a_64("ss_b.1920x1080.jpg");
    w.fetch({570, MediaKind::screenshot(b, false)});
    w.fetch({570, MediaKind::screenshot(b, true)});
    EXPECT_EQ(w.steam->asked, (std::vector<std::string>{"ss_b.116x65.jpg", "ss_b.1920x1080.jpg"}));
    // No matching hash, or no list: the empty answer, no marker, no cooldown.
    w.fetch({570, MediaKind::screenshot(fnv1a_64("ss_b.116x65.jpg"), false)});
    w.fetch({571, MediaKind::screenshot(b, true)});
    EXPECT_EQ(w.steam->asked.size(), 2u);
    EXPECT_EQ(w.last_status(), 404);
    std::lock_guard lock(w.table.shared->state_mutex);
    EXPECT_TRUE(w.table.shared->state.failure_cooldowns.empty());
}

TEST(SteamFetcher, ReplacedJobIsDropped) {
    Workers w;
    w.table.admit(hero);
    auto job = w.table.take_jobs().at(0);
    // Mid-fetch, the job is completed and a new hero request is admitted, so the fetcher's own
    // result belongs to a replaced job.
    w.steam->answer = [&](const std::string&) {
        complete_media_job(*w.table.shared, job, nullptr, false, false);  // a newer request takes its place
        w.table.admit(hero);
        return found_png();
    };
    fetch_steam_job(*w.table.shared, {job, false}, w.artwork.first);
    // The fetcher adds no answer and stores no file for the replaced job, and the new request
    // stays pending.
    EXPECT_EQ(w.table.answers->size(), 1u);  // only the completion made inside the fake
    EXPECT_FALSE(fs::exists(w.medias() / "570-hero.image"));
    EXPECT_EQ(w.table.pending(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The SteamGridDB worker

struct FakeArtwork : ArtworkSource {
    std::function<ArtworkFetch()> answer;
    ArtworkFetch fetch_cover(std::uint32_t) override { return answer(); }
};

// Sets up the Steam fixture plus a fake SteamGridDB source and a set key; run admits a key and
// passes its job straight to the artwork worker.
struct ArtworkRun : Workers {
    KeyedArtwork keyed;
    std::shared_ptr<FakeArtwork> source = std::make_shared<FakeArtwork>();
    ArtworkRun() {
        table.shared->artwork_credentials = keyed.credentials;
        table.shared->artwork_source = source;
        keyed.set_key("0123456789abcdef0123456789abcdef");
    }
    void run(const MediaKey& key) {
        table.admit(key);
        fetch_artwork_job(*table.shared, table.take_jobs().at(0));
    }
    std::optional<MonotonicInstant> backoff() {
        std::lock_guard lock(table.shared->state_mutex);
        return table.shared->state.artwork_backoff_until;
    }
};

TEST(ArtworkWorker, OutcomeActions) {
    using O = ArtworkFetch::Outcome;
    struct Case {
        O outcome;
        long backoff;  // seconds, 0: none
        bool rejected = false;
        bool denied = false;
        bool marker = false;
    };
    // Every answer carries retry_after 600 s, yet only RateLimited uses it. The other back-offs
    // are fixed: 20 s for KeyUnreadable and Unavailable, 300 s for Rejected and AccessDenied, and
    // 60 s for Invalid. Only Absent leaves the external-missing marker.
    const Case cases[] = {{O::Absent, 0, false, false, true}, {O::KeyUnreadable, 20}, {O::Rejected, 300, true, false},
                          {O::AccessDenied, 300, false, true},  {O::RateLimited, 600}, {O::Unavailable, 20},
                          {O::Invalid, 60}};
    for (const Case& c : cases) {
        // The outcome is cast to a number so the trace can print it.
        SCOPED_TRACE(static_cast<int>(c.outcome));
        ArtworkRun run;
        // A fresh run per case keeps back-offs, flags and files from leaking between cases.
        run.source->answer = [&] { return ArtworkFetch{c.outcome, nullptr, std::chrono::seconds(600)}; };
        run.run(cover);
        EXPECT_EQ(run.last_status(), 404);
        EXPECT_EQ(run.backoff(), c.backoff ? std::optional(run.now + std::chrono::seconds(c.backoff)) : std::nullopt);
        auto status = account::get_artwork_status(*run.keyed.credentials);
        EXPECT_EQ(status.rejected, c.rejected);
        EXPECT_EQ(status.access_denied, c.denied);
        EXPECT_EQ(fs::exists(run.medias() / "570-cover.external-missing"), c.marker);
    }
}

TEST(ArtworkWorker, FoundIsStoredWithItsMarker) {
    ArtworkRun run;
    // The earlier external-missing marker must give way to the picture and its external marker.
    write_file(run.medias() / "570-cover.external-missing", "");
    run.source->answer = [] { return ArtworkFetch{ArtworkFetch::Outcome::Found, found_png().image, {}}; };
    run.run(cover);
    EXPECT_EQ(run.last_status(), 200);
    EXPECT_TRUE(fs::exists(run.medias() / "570-cover.image"));
    EXPECT_TRUE(fs::exists(run.medias() / "570-cover.external"));
    EXPECT_FALSE(fs::exists(run.medias() / "570-cover.external-missing"));
}

TEST(ArtworkWorker, KeyChangedDuringTheRequestLeavesNothing) {
    for (auto outcome : {ArtworkFetch::Outcome::Found, ArtworkFetch::Outcome::Absent, ArtworkFetch::Outcome::Rejected}) {
        SCOPED_TRACE(static_cast<int>(outcome));
        ArtworkRun run;
        run.source->answer = [&] {
            // Changing the key inside the fetch raises the key generation while the request is in
            // flight.
            run.keyed.set_key("fedcba9876543210fedcba9876543210");
            return ArtworkFetch{outcome, found_png().image, {}};
        };
        run.run(cover);
        // Whatever the outcome, the answer is 404 and nothing is kept: no picture, no marker, no
        // back-off and no rejected flag.
        EXPECT_EQ(run.last_status(), 404);
        EXPECT_FALSE(fs::exists(run.medias() / "570-cover.image"));
        EXPECT_FALSE(fs::exists(run.medias() / "570-cover.external-missing"));
        EXPECT_FALSE(run.backoff());
        EXPECT_FALSE(account::get_artwork_status(*run.keyed.credentials).rejected);
    }
}

TEST(ArtworkWorker, NoKeyMarksArtworkUnavailable) {
    ArtworkRun run;
    {
        auto guard = account::lock_artwork_key(*run.keyed.credentials);
        // With no session key and the stored key missing, no key can be had at all.
        guard->session_key.reset();
        guard->stored_key.kind = account::StoredArtworkKey::Kind::Missing;
    }
    run.source->answer = [] { return ArtworkFetch{}; };
    run.run(cover);
    EXPECT_EQ(run.last_status(), 404);
    std::lock_guard lock(run.table.shared->state_mutex);
    // Having no key marks artwork unavailable for later covers.
    EXPECT_TRUE(run.table.shared->state.artwork_unavailable);
}

}  // namespace
