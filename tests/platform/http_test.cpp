/*
 * Tests HttpClient against an httplib server on loopback: several requests at once on one client,
 * a body limit judged from the announced length, the default Accept header and progress reports,
 * skipping the body of a non-200 answer, and the whole-request time limit. Each test registers
 * handlers on a LoopbackServer, starts it, and checks the fields of the answer that client.get
 * returns.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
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
        // bind_to_any_port picks a free port and returns it; url() builds every request address
        // from it.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // stop makes listen_after_bind return, which lets the join finish.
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
    // Eight workers let all four blocked handlers run together. With fewer than four, the blocked
    // handlers would keep the last request from arriving, and each would answer "alone" after 20
    // s.
    fake.server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    fake.server.Get("/wait", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        ++arrived;
        all_in.notify_all();
        // The predicate form returns false only if 20 s pass before all four have arrived.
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
            // Each thread writes only its own slot, and the slots are read only after every join.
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
    // Progress is set on this first request only, so the checks on last and announced see its 5
    // bytes of "hello" and the 5 announced in its length.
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

// The body of a refusal is held back until the client has returned: a client that waited for it
// would only get it when the server gives up waiting.
TEST(HttpClient, AFailedAnswerEndsWithItsHeaders) {
    constexpr std::size_t eight_mib = 8u * 1024 * 1024;
    std::mutex mutex;
    std::condition_variable returned_changed;
    bool returned = false;
    bool body_waited_for = false;
    LoopbackServer fake;
    fake.server.Get("/missing", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        // Eight MiB are announced. The first chunk waits up to 10 s for the client to have
        // returned, so a client that read the body would record body_waited_for.
        response.set_content_provider(eight_mib, "application/octet-stream",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset == 0) {
                                              std::unique_lock lock(mutex);
                                              if (!returned_changed.wait_for(lock, std::chrono::seconds(10),
                                                                             [&] { return returned; }))
                                                  body_waited_for = true;
                                          }
                                          const std::string piece(64 * 1024, 'x');
                                          // Pieces are 64 KiB, and the last one is trimmed to the
                                          // bytes left before eight MiB.
                                          return sink.write(piece.data(), std::min(piece.size(), eight_mib - offset));
                                      });
    });
    fake.start();
    HttpClient client;
    std::uint64_t progressed = 0;
    HttpRequest request{.url = fake.url("/missing")};
    request.body_limit = eight_mib;
    request.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) { progressed = received; };
    request.body_of_200_only = true;
    auto answer = client.get(request);
    {
        std::lock_guard lock(mutex);
        returned = true;
    }
    returned_changed.notify_all();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 404);
    EXPECT_TRUE(answer->body_skipped);
    EXPECT_EQ(answer->body, "");
    EXPECT_FALSE(answer->body_failure);
    // The body was never read, so progress was never called.
    EXPECT_EQ(progressed, 0u);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(body_waited_for) << "the request waited for the body of a 404";
}

TEST(HttpClient, TheWholeRequestLimitCutsATricklingAnswer) {
    std::atomic<bool> done{false};
    LoopbackServer fake;
    // A byte at once, then one every 2 s: never slow enough for the stall limit.
    fake.server.Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        // A chunked answer with no length: "[" at once, then each later chunk after up to 100 × 20
        // ms = 2 s. The 300 ms total limit ends the read after the status has arrived.
        response.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
            for (int i = 0; offset > 0 && i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return !done && sink.write("[", 1);
        });
    });
    fake.start();
    HttpClient client;
    HttpRequest request{.url = fake.url("/slow")};
    request.total_limit = std::chrono::milliseconds(300);
    auto answer = client.get(request);
    // done stops the provider's loop and its writes, so the server can stop and join without
    // finishing the trickle.
    done = true;
    ASSERT_TRUE(answer.ok());  // the status came before the limit
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body_failure, HttpFailure::Timeout);
}

}  // namespace
}  // namespace trelm::platform
