// What the in-process benchmarks share: a fresh data folder with the app set up in it, one call
// through the dispatcher to its answer text, and SQLite alone running a query while reading
// every column (the floor a command's read is compared with); a seeded generator for fixtures.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "store/store.h"

namespace trelm::bench {

struct AppFolder {
    std::filesystem::path folder;
    std::unique_ptr<app::App> app;

    AppFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        setenv("XDG_DATA_HOME", folder.c_str(), 1);
        app = std::make_unique<app::App>(MUST(app::build_app_context(app::embedded_frontend())),
                                         std::make_shared<app::PlatformServices>());
        app->setup();
    }
    ~AppFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path db_path() const { return folder / "trelm" / "trelm.db"; }
    store::StoreLock take_store() const { return MUST(store::lock_store(*app->states().get<store::SharedStore>())); }
};

// The answer text as the headless shell writes it; an error answer ends the run.
inline std::string call_through_dispatcher(app::App& app, std::string_view command, const app::Json& args) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::string> text;
    app::Call call;
    call.command = std::string(command);
    call.args = args;
    call.window = "main";
    call.resolver = app::Resolver(
        [&](app::Answer answer) {
            if (!answer.ok) std::abort();
            std::string written = app::answer_value_text(answer);
            std::lock_guard lock(mutex);
            text = std::move(written);
            done.notify_all();
        },
        app::Resolver::Form::ValueOrText);
    app.deliver_call(std::move(call), app::Caller{"main", true});
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return text.has_value(); });
    return std::move(*text);
}

// Each iteration is one call through the dispatcher; the answer's size is a counter.
inline void run_command_calls(benchmark::State& state, app::App& app, std::string_view command, const app::Json& args) {
    std::size_t bytes = 0;
    for (auto _ : state) bytes = call_through_dispatcher(app, command, args).size();
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// Each iteration binds, steps through every row and touches every column, on a read-only
// connection of its own with the store's page cache size, so both read from memory.
inline void run_query_alone(benchmark::State& state, const std::filesystem::path& db_path, store::Sql sql,
                            int columns, const std::function<void(sqlite3_stmt*)>& bind) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    if (sqlite3_exec(db, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_stmt* query = nullptr;
    auto text = sql.text();
    if (sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &query, nullptr) != SQLITE_OK) std::abort();
    std::int64_t rows = 0;
    for (auto _ : state) {
        bind(query);
        rows = 0;
        std::size_t touched = 0;
        while (sqlite3_step(query) == SQLITE_ROW) {
            for (int column = 0; column < columns; ++column) {
                if (sqlite3_column_type(query, column) == SQLITE_TEXT)
                    touched += static_cast<std::size_t>(sqlite3_column_bytes(query, column));
                else
                    touched += static_cast<std::size_t>(sqlite3_column_int64(query, column));
            }
            ++rows;
        }
        sqlite3_reset(query);
        benchmark::DoNotOptimize(touched);
    }
    state.counters["rows"] = static_cast<double>(rows);
    sqlite3_finalize(query);
    sqlite3_close(db);
}

// splitmix64: the same fixture on every run.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }
};

}  // namespace trelm::bench
