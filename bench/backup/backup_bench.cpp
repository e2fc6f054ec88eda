// The personal backup in process, on a large library (10,000 games, 2,000 favourites, 100
// collections holding 20,000 members, 5,000 readings, 9,000 baselines, 49,000 intervals, 1,000
// floors; about 15 MB as a file): the export from its read transaction to the file on disk (the
// dialog answered at once), the preview and the restore of that file, and the preview of the
// largest file accepted (32 MiB of the same kind of history).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "backup/backup.h"
#include "platform/dialog/dialog.h"
#include "store/store.h"

namespace {

using namespace trelm;
using backup::Backup;

// Builds one large personal backup record, restores it into a temporary store, and keeps both its
// text and a second text padded to the largest accepted size. The benchmarks then time the export,
// preview and restore on that store, followed by each stage alone. One Fixture, built lazily by
// fixture() outside any timed loop, is shared by every benchmark. Restores rewrite the same record
// into the same account on every iteration.
constexpr const char* steam_id = "76561197960265729";

std::string stamp(int index) {
    // Index n is n half-hours after the start of 2020, so stamp(3) is 2020-01-01T01:30:00Z; the
    // parse result is dereferenced without a check.
    return app::format_rfc3339_seconds(*app::parse_rfc3339("2020-01-01T00:00:00Z") + std::chrono::minutes(30 * index));
}

// Game 0 maps to app id 10 and game 9,999 to app id 100,000.
std::uint32_t app_id(int game) { return static_cast<std::uint32_t>(10 + game * 10); }

// The same history as the headless round trip's library, for `games` games.
Backup library(int games, int readings) {
    Backup b;
    b.format = "trelm-personal-backup";
    b.version = 1;
    b.steam_id = steam_id;
    b.tracking_enabled_since = stamp(0);
    // Every fifth game is a favourite, which gives 2,000 favourites for 10,000 games.
    for (int g = 0; g < games / 5; ++g) b.favorites.push_back(app_id(g * 5));
    for (int c = 0; c < 100; ++c) {
        backup::BackupCollection collection{"Collection " + std::to_string(c), {}};
        // For 10,000 games, m * 50 stays below 10,000, so each collection's 200 members are
        // distinct; the sort that follows leaves them in ascending order.
        for (int m = 0; m < 200; ++m) collection.app_ids.push_back(app_id((c * 97 + m * 50) % games));
        std::sort(collection.app_ids.begin(), collection.app_ids.end());
        b.collections.push_back(std::move(collection));
    }
    // Only the first reading is the reference; all the others are measured.
    for (int r = 0; r < readings; ++r) b.readings.push_back({stamp(r), stamp(r), r == 0 ? "reference" : "measured", "steam-web-api"});
    int floor_games = games / 10;
    for (int g = 0; g < games; ++g) {
        // The modulus keeps base + 5 below the reading count (at most 4,994 of 5,000), so every
        // interval and baseline refers to an existing reading.
        int base = g % (readings - 10);
        // The last tenth of the games get four intervals and a resume floor; the rest get five
        // intervals and a baseline. With 10,000 games that is 9,000 × 5 + 1,000 × 4 = 49,000
        // intervals.
        int count = g >= games - floor_games ? 4 : 5;
        std::uint32_t total = 0;
        for (int j = 0; j < count; ++j) {
            std::uint32_t minutes = 1 + static_cast<std::uint32_t>((g + j) % 30);
            total += minutes;
            bool continuous = j % 3 != 0;
            // Minutes run from 1 to 30; intervals with j = 0 and j = 3 are interrupted with reason
            // "gap", and the others are continuous with no reason.
            b.intervals.push_back({app_id(g), static_cast<std::uint64_t>(base + j), static_cast<std::uint64_t>(base + j + 1),
                                   stamp(base + j), stamp(base + j + 1), minutes, "steam-web-api",
                                   continuous ? "continuous" : "interrupted",
                                   continuous ? std::nullopt : std::optional<std::string>("gap")});
        }
        // The baseline adds g % 7 minutes to the interval total and points at reading base + 5,
        // just after the last interval; a floor adds 3 minutes.
        if (count == 5)
            b.baselines.push_back({app_id(g), total + static_cast<std::uint32_t>(g % 7), static_cast<std::uint64_t>(base + 5), g % 2 == 1});
        else
            b.resume_floors.push_back({app_id(g), total + 3});
    }
    return b;
}

struct Fixture {
    std::filesystem::path folder;
    store::SharedStore store;
    std::string text;     // the library's file
    std::string largest;  // 32 MiB exactly

    Fixture() {
        // mkdtemp replaces the XXXXXX in place, so the buffer holds the new folder's name
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-bench-backup-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        std::filesystem::create_directories(folder / "out");
        store.db_path = folder / "trelm.db";
        {
            auto taken = MUST(store::lock_store(store));
            MUST(taken.connection().execute_batch(
                "INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', '76561197960265729', 1)"));
        }
        Backup record = library(10'000, 5'000);
        text = backup::write_backup_text(record);
        {
            auto taken = MUST(store::lock_store(store));
            MUST(backup::restore_backup(taken.connection(), record, steam_id));
        }
        // Starting at 21,000 games with 10,000 readings, the loop removes 250 games at a time
        // until the text fits within max_backup_bytes.
        for (int games = 21'000;; games -= 250) {
            largest = backup::write_backup_text(library(games, 10'000));
            if (largest.size() <= backup::max_backup_bytes) break;
        }
        // Trailing spaces pad the text to exactly the limit, so the preview reads the largest file
        // size accepted.
        largest.resize(backup::max_backup_bytes, ' ');
    }
    // Cleanup errors are ignored so the destructor cannot throw.
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// A function-local static, so the expensive setup runs on first use, outside any timed loop.
Fixture& fixture() {
    static Fixture f;
    return f;
}

app::Instant now() { return app::system_clock()->now(); }

void BM_Export(benchmark::State& state) {
    Fixture& f = fixture();
    auto dialog = platform::scripted_save_dialog({std::nullopt, f.folder / "out"});
    // The expected file name is computed once from the time before the loop.
    std::filesystem::path written = f.folder / "out" / backup::proposed_backup_name(now());
    for (auto _ : state) {
        auto result = backup::export_personal_backup(f.store, *dialog, "main", steam_id, now());
        if (!result.ok() || !result.value()) state.SkipWithError("export refusée");
        // The written file is deleted with timing paused, so each export starts with an empty out
        // folder and the deletion is not counted.
        state.PauseTiming();
        std::filesystem::remove(written);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Preview(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto preview = backup::preview_personal_backup(f.store, f.text, steam_id, now());
        if (!preview.ok()) state.SkipWithError(preview.error().message.c_str());
    }
    // Throughput is reported against the file size, which is also kept as a counter.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
    state.counters["file_bytes"] = static_cast<double>(f.text.size());
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restore(benchmark::State& state) {
    Fixture& f = fixture();

    // Each iteration restores the same text into an account that already holds it.
    for (auto _ : state) {
        auto revision = backup::restore_personal_backup(f.store, f.text, steam_id, now());
        if (!revision.ok()) state.SkipWithError(revision.error().message.c_str());
    }
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewLargest(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto preview = backup::preview_personal_backup(f.store, f.largest, steam_id, now());
        if (!preview.ok()) state.SkipWithError(preview.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.largest.size()));
}
BENCHMARK(BM_PreviewLargest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Where the time goes: the reading alone, the checks alone, the writer alone, the file writing
// alone (its two flushes wait on the disk, which a shared machine makes vary), the export's read
// transaction alone, and the restore's transaction alone (on a record read beforehand).
namespace {
void BM_ReadOnly(benchmark::State& state) {
    Fixture& f = fixture();
    // Times only the scan of the file's text, with no checks and no store.
    for (auto _ : state) benchmark::DoNotOptimize(backup::scan_backup(f.text));
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ValidateOnly(benchmark::State& state) {
    Fixture& f = fixture();
    // The record is read once, unchecked, so the loop times validation alone.
    auto record = *backup::read_backup(f.text);
    for (auto _ : state) benchmark::DoNotOptimize(backup::validate_backup(record, steam_id));
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_WriteOnly(benchmark::State& state) {
    Fixture& f = fixture();
    auto record = *backup::read_backup(f.text);
    for (auto _ : state) benchmark::DoNotOptimize(backup::write_backup_text(record));
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileOnly(benchmark::State& state) {
    Fixture& f = fixture();
    std::filesystem::path written = f.folder / "out" / "seule.json";
    for (auto _ : state) {
        if (!backup::write_backup_file(written.string(), f.text).ok()) state.SkipWithError("écriture refusée");
        state.PauseTiming();
        std::filesystem::remove(written);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FileOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportReadOnly(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // The store lock is taken inside the loop, so its cost is counted with the read
        // transaction.
        auto taken = MUST(store::lock_store(f.store));
        benchmark::DoNotOptimize(backup::read_account_backup(taken.connection(), steam_id));
    }
}
BENCHMARK(BM_ExportReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreDbOnly(benchmark::State& state) {
    Fixture& f = fixture();
    auto record = *backup::read_backup(f.text);
    for (auto _ : state) {
        auto taken = MUST(store::lock_store(f.store));
        benchmark::DoNotOptimize(backup::restore_backup(taken.connection(), record, steam_id));
    }
}
BENCHMARK(BM_RestoreDbOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
