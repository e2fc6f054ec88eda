// What the key tests share: a clock that moves only when told, a media service that counts the
// purges it is asked for, and the states of a run with an in-memory secure store.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "account/account.h"
#include "app/dispatcher.h"
#include "media/media.h"
#include "platform/vault/vault.h"
#include "../store/store_fixture.h"

namespace trelm::testing {

// Now is what the test says. An expiry thread's sleep ends when the test has moved the clock
// past its end; each finished check is counted, so a test can wait for it without timing.
class FakeKeyClock final : public account::KeyClock {
public:
    account::KeyInstant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_until(account::KeyInstant until) const override {
        std::unique_lock lock(mutex_);
        moved_.wait(lock, [&] { return now_ >= until; });
    }
    void retry_pause(account::KeyDuration duration) const override {
        std::lock_guard lock(mutex_);
        pauses_.push_back(duration);
    }
    void expiry_checked() const override {
        std::lock_guard lock(mutex_);
        ++checks_;
        moved_.notify_all();
    }

    void advance(account::KeyDuration duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
        moved_.notify_all();
    }
    // Waits until that many expiry checks have been made in all.
    void wait_checks(int count) const {
        std::unique_lock lock(mutex_);
        moved_.wait(lock, [&] { return checks_ >= count; });
    }
    std::vector<account::KeyDuration> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable moved_;
    account::KeyInstant now_ = account::KeyInstant(std::chrono::hours(1000));
    mutable int checks_ = 0;
    mutable std::vector<account::KeyDuration> pauses_;
};

class CountingMedia final : public media::MediaPurges {
public:
    void forget_account_media() override { ++account_media; }
    void forget_missing_artwork() override { ++missing_artwork; }
    std::atomic<int> account_media{0};
    std::atomic<int> missing_artwork{0};
};

inline constexpr const char* key_a = "0123456789abcdef0123456789ABCDEF";
inline constexpr const char* key_b = "fedcba9876543210fedcba9876543210";
inline constexpr const char* steam_a = "76561197960265729";
inline constexpr const char* steam_b = "76561197960265730";

struct Answered {
    bool ok = false;
    app::Json value;
    std::string text() const { return value.dump(); }
};

// The states of one run, as the setup hook would register them, over an in-memory store.
struct KeyRun {
    OpenStore database;
    std::shared_ptr<platform::MemorySecretStore> secure = std::make_shared<platform::MemorySecretStore>();
    std::shared_ptr<FakeKeyClock> clock = std::make_shared<FakeKeyClock>();
    std::shared_ptr<account::KeyVault> vault = std::make_shared<account::KeyVault>(secure);
    std::shared_ptr<CountingMedia> media = std::make_shared<CountingMedia>();
    app::States states;
    std::shared_ptr<app::CommandTable> table = std::make_shared<app::CommandTable>();
    std::shared_ptr<account::Credentials> credentials;
    std::shared_ptr<account::ArtworkCredentials> artwork;

    KeyRun() {
        auto shared = std::make_shared<store::SharedStore>();
        shared->db_path = database.shared.db_path;
        shared->connection = database.shared.connection;
        states.manage(shared);
        credentials = std::make_shared<account::Credentials>(vault, clock);
        artwork = std::make_shared<account::ArtworkCredentials>(vault, clock);
        states.manage(credentials);
        states.manage(artwork);
        states.manage<media::MediaPurges>(media);
        account::register_account_commands(*table);
    }

    // Runs the command on this thread, as a task would, and returns its one answer.
    // Safe from several threads at once.
    Answered call(const std::string& name, app::Json args = app::Json::object()) {
        app::Json ignored;
        return call_keeping(name, std::move(args), ignored);
    }
    // Also hands back the argument object as the command left it.
    Answered call_keeping(const std::string& name, app::Json args, app::Json& args_after) {
        Answered answered;
        app::Call call;
        call.command = name;
        call.args = std::move(args);
        call.resolver = app::Resolver([&](app::Answer answer) {
            answered.ok = answer.ok;
            answered.value = std::move(answer.value);
        });
        const auto* entry = table->find(name);
        if (!entry) {
            ADD_FAILURE() << name << " n’est pas enregistrée";
        } else {
            entry->handler(call, states);
        }
        args_after = std::move(call.args);
        return answered;
    }

    store::StoreLock take() { return database.take(); }
};

inline app::Json error_of(std::string_view kind, std::string_view message) {
    app::Json error = app::Json::object();
    error["kind"] = kind;
    error["message"] = message;
    return error;
}

}  // namespace trelm::testing
