#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/http.h"

namespace trelm::platform {
namespace {

// A loopback server whose handlers the test writes; stopped and joined when it goes.
struct LoopbackServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    ~LoopbackServer() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

TEST(HttpClient, OneClientCarriesSeveralRequestsAtOnce) {
    // Each answer waits until all four requests have arrived: a client serving one caller at a
    // time would never get there.
    constexpr int callers = 4;
    std::mutex mutex;
    std::condition_variable all_in;
    int arrived = 0;
    LoopbackServer fake;
    fake.server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    fake.server.Get("/wait", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        ++arrived;
        all_in.notify_all();
        bool met = all_in.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= callers; });
        response.set_content(met ? "met" : "alone", "text/plain");
    });
    fake.start();

    HttpClient client;
    std::vector<std::string> bodies(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            auto answer = client.get({.url = fake.url("/wait")});
            bodies[i] = answer.ok() ? answer->body : "failed";
        });
    for (auto& thread : threads) thread.join();
    for (const auto& body : bodies) EXPECT_EQ(body, "met");
}

TEST(HttpClient, AnnouncedLengthPastTheLimitReadsNothing) {
    LoopbackServer fake;
    fake.server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(2000, 'x'), "application/octet-stream");
    });
    fake.start();
    HttpClient client;
    struct Case {
        std::size_t limit;
        bool over;
        std::size_t body;
    } cases[] = {{1999, true, 0}, {2000, false, 2000}};
    for (const auto& c : cases) {
        auto answer = client.get({.url = fake.url("/big"), .body_limit = c.limit});
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body_over_limit, c.over) << c.limit;
        EXPECT_EQ(answer->body.size(), c.body) << c.limit;
    }
}

TEST(HttpClient, SendsNoAcceptHeaderWhenAskedAndReportsProgress) {
    LoopbackServer fake;
    std::mutex mutex;
    std::vector<std::string> accepts;
    fake.server.Get("/echo", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        accepts.push_back(request.has_header("Accept") ? request.get_header_value("Accept") : "<none>");
        response.set_content("hello", "text/plain");
    });
    fake.start();
    HttpClient client;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> announced;
    HttpRequest plain{.url = fake.url("/echo"), .default_accept = false};
    plain.progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        last = received;
        announced = total;
    };
    ASSERT_TRUE(client.get(plain).ok());
    ASSERT_TRUE(client.get({.url = fake.url("/echo")}).ok());
    ASSERT_TRUE(client.get({.url = fake.url("/echo"), .headers = {{"Accept", "image/png"}}, .default_accept = false}).ok());
    EXPECT_EQ(accepts, (std::vector<std::string>{"<none>", "*/*", "image/png"}));
    EXPECT_EQ(last, 5u);
    EXPECT_EQ(announced, std::optional<std::uint64_t>(5));
}

}  // namespace
}  // namespace trelm::platform
