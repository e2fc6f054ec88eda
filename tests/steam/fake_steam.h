// A loopback stand-in for the Steam Web API: answers the owned-games path from a script of
// answers and records what each request carried. Runs in the test process on 127.0.0.1.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/time.h"

namespace trelm::testing {

// One scripted reply. The defaults give a 200 with an empty JSON body sent in one piece. trickle
// is checked before truncate_at, so setting both sends the whole body slowly.
struct FakeAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::function<void()> during;  // runs while the request is held, before the answer
    std::size_t truncate_at = std::string::npos;  // announce the whole length, send only this much
    std::chrono::milliseconds trickle{0};         // above 0: the body a byte at a time, this far apart
};

// What the handler recorded for one request. has_key tells an absent header from one sent empty,
// since key is empty in both cases.
struct SeenRequest {
    std::string query;  // the raw query, in order
    std::string key;    // the x-webapi-key header, empty when absent
    bool has_key = false;
};

class FakeSteam {
public:
    FakeSteam() {
        // Every GET path matches. The request is logged and its answer taken while the lock is
        // held. during and the body writing run after the lock is released, so a during callback
        // can call seen(), paths() or script() without deadlocking.
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            FakeAnswer answer;
            {
                std::lock_guard lock(mutex_);
                SeenRequest seen;
                seen.query = raw_query(request.target);
                seen.has_key = request.has_header("x-webapi-key");
                seen.key = request.get_header_value("x-webapi-key");
                paths_.push_back(request.path);
                seen_.push_back(std::move(seen));
                // Scripted answers are used once each, in the order given. Once they run out,
                // every request gets the fallback. That is a default FakeAnswer unless always()
                // has replaced it.
                if (!script_.empty()) {
                    answer = std::move(script_.front());
                    script_.pop_front();
                } else {
                    answer = fallback_;
                }
            }
            if (answer.during) answer.during();
            response.status = answer.status;
            for (auto& [name, value] : answer.headers) response.set_header(name, value);
            if (answer.trickle > std::chrono::milliseconds(0)) {
                auto body = std::make_shared<std::string>(answer.body);
                // The provider is called at each new offset until the announced size is reached.
                // It writes one byte per call and sleeps first, so a 10-byte body with a 5 ms
                // trickle takes about 50 ms.
                response.set_content_provider(body->size(), "application/json",
                                              [body, pause = answer.trickle](std::size_t offset, std::size_t,
                                                                             httplib::DataSink& sink) {
                                                  std::this_thread::sleep_for(pause);
                                                  return sink.write(body->data() + offset, 1);
                                              });
            } else if (answer.truncate_at != std::string::npos) {
                auto body = std::make_shared<std::string>(answer.body);
                std::size_t cut = answer.truncate_at;
                // Content-Length still announces the full size. The first call writes bytes up to
                // cut, and the next call sees offset >= cut and returns false, which ends the
                // response early. For example, with 64 bytes and a cut of 8, the client gets 8
                // bytes of an announced 64.
                response.set_content_provider(body->size(), "application/json",
                                              [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  if (offset >= cut) return false;
                                                  sink.write(body->data() + offset, cut - offset);
                                                  return true;
                                              });
            } else {
                response.set_content(answer.body, "application/json");
            }
        });
        // One request per connection, so that stopping never waits on an idle keep-alive.
        server_.set_keep_alive_max_count(1);
        // Binding before the thread starts means port_ is known once the constructor returns, so
        // base() can be used at once.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return, which the join waits on.
    ~FakeSteam() {
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string owned_games_url() const { return base() + "/IPlayerService/GetOwnedGames/v1/"; }

    // Appends after any answers not yet used, rather than replacing them.
    void script(std::vector<FakeAnswer> answers) {
        std::lock_guard lock(mutex_);
        for (auto& answer : answers) script_.push_back(std::move(answer));
    }
    void always(FakeAnswer answer) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(answer);
    }
    // Returns copies taken under the lock, so a test can read them while the server thread keeps
    // serving.
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    // Returns the text after the first '?' unparsed, keeping the order and encoding as sent.
    // Returns an empty string when there is no '?'.
    static std::string raw_query(const std::string& target) {
        auto mark = target.find('?');
        return mark == std::string::npos ? std::string() : target.substr(mark + 1);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::deque<FakeAnswer> script_;
    FakeAnswer fallback_;
    std::vector<SeenRequest> seen_;
    std::vector<std::string> paths_;
};

// A clock that moves only when told to, or when a worker "sleeps".
class FakeClock final : public app::Clock {
public:
    explicit FakeClock(app::Instant start) : now_(start) {}
    app::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Returns at once, but adds the duration to now and records it. Tests can then check both the
    // waits a worker asked for and the time those waits moved the clock.
    void sleep_for(std::chrono::milliseconds duration) const override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
        now_ += duration;
    }
    void advance(std::chrono::microseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    // Mutable because the const overrides now() and sleep_for() must still lock and update them.
    mutable app::Instant now_;
    mutable std::vector<std::chrono::milliseconds> sleeps_;
};

// Aborts the test process on text parse_rfc3339 rejects, so a mistyped constant cannot quietly
// become some other instant.
inline app::Instant at(std::string_view rfc3339) {
    auto instant = app::parse_rfc3339(rfc3339);
    if (!instant) std::abort();
    return *instant;
}

}  // namespace trelm::testing
