// What the key tests share: a clock that moves only when told, a media service whose purges are
// counted, and the states of a run with an in-memory secure store.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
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

// A media service over a private cache folder, without worker threads. Each purge finds one
// sentinel file of its own and is refused its deletion, so the count of refused deletions is
// the count of purges.
class CountingMedia {
public:
    explicit CountingMedia(const store::SharedStore& store) {
        char pattern[] = "/tmp/trelm-purges-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        shared->media_dir = folder;
        shared->store = store;
        service->shared_state = shared;
        for (const char* name : {icon_sentinel, artwork_sentinel}) {
            if (!platform::cache::write_atomic(folder / name, "").ok()) std::abort();
        }
        platform::cache::set_removal_fault([this](const std::filesystem::path& path) {
            if (path.filename() == icon_sentinel) ++account_media;
            if (path.filename() == artwork_sentinel) ++missing_artwork;
            return EBUSY;
        });
    }
    ~CountingMedia() {
        platform::cache::set_removal_fault({});
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    CountingMedia(const CountingMedia&) = delete;
    CountingMedia& operator=(const CountingMedia&) = delete;

    static constexpr const char* icon_sentinel = "1-ach-0123456789abcdef0123456789abcdef01234567-png.image";
    static constexpr const char* artwork_sentinel = "1-cover.external-missing";
    std::filesystem::path folder;
    std::shared_ptr<media::MediaShared> shared = std::make_shared<media::MediaShared>();
    std::shared_ptr<media::MediaService> service = std::make_shared<media::MediaService>();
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
    std::shared_ptr<CountingMedia> media;
    app::States states;
    std::shared_ptr<app::CommandTable> table = std::make_shared<app::CommandTable>();
    std::shared_ptr<account::Credentials> credentials;
    std::shared_ptr<account::ArtworkCredentials> artwork;

    KeyRun() {
        auto shared = std::make_shared<store::SharedStore>();
        shared->db_path = database.shared.db_path;
        shared->connection = database.shared.connection;
        states.manage(shared);
        media = std::make_shared<CountingMedia>(*shared);
        credentials = std::make_shared<account::Credentials>(vault, clock);
        artwork = std::make_shared<account::ArtworkCredentials>(vault, clock);
        states.manage(credentials);
        states.manage(artwork);
        states.manage(media->service);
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
