// The whole local scan on a Steam folder of 3 libraries and 5,000 manifests of the usual shape,
// with a cold store (first scan, every row written) and a warm one (the same picture again).
// After the runs, Debian's python3-vdf parses the same 5,000 manifests as a reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "local/local.h"
#include "steam/steam.h"
#include "store/store.h"

namespace {

using namespace trelm;
namespace fs = std::filesystem;

// The manifests are spread over the libraries in turn, and the account's steam_id is both stored
// in the account row and passed to the scan task.
constexpr int manifest_count = 5000;
constexpr int library_count = 3;
constexpr const char* steam_id = "76561197960265729";

// Creates the parent folders first, so manifests deep inside each library's steamapps folder can
// be written in one call.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds one manifest in the VDF text form with app_id in its id, name, install folder, depot
// (app_id + 1) and sizes. The sizes use long long because 1,000,000 × 5,999 = 5,999,000,000 would
// overflow an int.
std::string manifest(int app_id) {
    std::string id = std::to_string(app_id);
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"universe\"\t\t\"1\"\n\t\"LauncherPath\"\t\t\"/usr/lib/steam\"\n"
           "\t\"name\"\t\t\"Jeu numéro " + id + "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Jeu" + id + "\"\n"
           "\t\"LastUpdated\"\t\t\"1712345678\"\n\t\"SizeOnDisk\"\t\t\"" + std::to_string(1000000ll * app_id) + "\"\n"
           "\t\"StagingSize\"\t\t\"0\"\n\t\"buildid\"\t\t\"13579246\"\n\t\"LastOwner\"\t\t\"76561197960265729\"\n"
           "\t\"AutoUpdateBehavior\"\t\t\"0\"\n\t\"AllowOtherDownloadsWhileRunning\"\t\t\"0\"\n"
           "\t\"ScheduledAutoUpdate\"\t\t\"0\"\n\t\"InstalledDepots\"\n\t{\n\t\t\"" + std::to_string(app_id + 1) +
           "\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"7291763840521378124\"\n\t\t\t\"size\"\t\t\"" +
           std::to_string(1000000ll * app_id) + "\"\n\t\t}\n\t}\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"french\"\n"
           "\t}\n\t\"MountedConfig\"\n\t{\n\t\t\"language\"\t\t\"french\"\n\t}\n}\n";
}

// A temporary Steam root plus the libraries disque1 and disque2, with the root's
// libraryfolders.vdf listing all three and the apps each one holds.
struct Fixture {
    fs::path base;
    fs::path root;
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "trelm-scan-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        // canonical resolves any symlink in the temporary path, so the library paths written into
        // libraryfolders.vdf are in resolved form.
        base = fs::canonical(pattern);
        root = base / "Steam";
        std::string list = "\"libraryfolders\"\n{\n";
        for (int l = 0; l < library_count; ++l) {
            // Library 0 is the Steam root itself; the others sit under base/disqueN/SteamLibrary.
            fs::path library = l == 0 ? root : base / ("disque" + std::to_string(l)) / "SteamLibrary";
            list += "\t\"" + std::to_string(l) + "\"\n\t{\n\t\t\"path\"\t\t\"" + library.string() + "\"\n\t\t\"apps\"\n\t\t{\n";
            // Indices are dealt round-robin: library 0 gets 0, 3, … 4,998 (1,667 apps), library 1
            // gets 1,667 apps and library 2 gets 1,666. App ids run from 1000 to 5999.
            for (int i = l; i < manifest_count; i += library_count) {
                int app_id = 1000 + i;
                list += "\t\t\t\"" + std::to_string(app_id) + "\"\t\t\"1\"\n";
                write_file(library / "steamapps" / ("appmanifest_" + std::to_string(app_id) + ".acf"), manifest(app_id));
            }
            fs::create_directories(library / "steamapps" / "common");
            list += "\t\t}\n\t}\n";
        }
        // Only the root's steamapps folder holds the list of libraries.
        write_file(root / "steamapps" / "libraryfolders.vdf", list + "}\n");
    }
    ~Fixture() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

// Built once on first use and shared by every benchmark and by the Python reference.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Deletes the database and its -wal and -shm side files so lock_store starts from an empty store.
// It then inserts the active account with id 2 and points row 1 of steam_local_config at the
// fixture root.
std::shared_ptr<store::SharedStore> fresh_store(const fs::path& db) {
    std::error_code ignored;
    fs::remove(db, ignored);
    fs::remove(db.string() + "-wal", ignored);
    fs::remove(db.string() + "-shm", ignored);
    auto shared = std::make_shared<store::SharedStore>();
    shared->db_path = db;
    auto taken = MUST(store::lock_store(*shared));
    auto account = MUST(taken.connection().prepare("INSERT INTO account (id, source, steam_id, active) VALUES (2, 'steam', ?1, 1)"));
    MUST(account.bind(1, std::string_view(steam_id)));
    MUST(account.run());
    auto config = MUST(taken.connection().prepare("UPDATE steam_local_config SET path = ?1 WHERE id = 1"));
    std::string root = fixture().root.string();
    MUST(config.bind(1, std::string_view(root)));
    MUST(config.run());
    return shared;
}

// Only the walk of the library folders, with no store; the result must have its complete flag set.
void BM_ScanLibraries(benchmark::State& state) {
    std::string root = fixture().root.string();
    for (auto _ : state) {
        auto scan = local::scan_libraries(root, {});
        if (!scan.ok() || !scan->complete) state.SkipWithError("scan not complete");
        benchmark::DoNotOptimize(scan);
    }
}
BENCHMARK(BM_ScanLibraries)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_LocalScanCold(benchmark::State& state) {
    fs::path db = fixture().base / "cold" / "trelm.db";
    steam::SteamSync sync;
    for (auto _ : state) {
        // Recreating the store is left out of the timing, so each timed pass is a first scan that
        // writes every row.
        state.PauseTiming();
        auto shared = fresh_store(db);
        state.ResumeTiming();
        auto status = local::local_scan_task(*shared, sync, steam_id);
        if (!status.ok() || *status != local::LocalScanStatus::Complete) state.SkipWithError("scan not complete");
    }
}
BENCHMARK(BM_LocalScanCold)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_LocalScanWarm(benchmark::State& state) {
    fs::path db = fixture().base / "warm" / "trelm.db";
    steam::SteamSync sync;
    // One untimed scan fills the store, so each timed pass finds the same folder already recorded.
    auto shared = fresh_store(db);
    MUST(local::local_scan_task(*shared, sync, steam_id));
    for (auto _ : state) {
        auto status = local::local_scan_task(*shared, sync, steam_id);
        if (!status.ok() || *status != local::LocalScanStatus::Complete) state.SkipWithError("scan not complete");
    }
}
BENCHMARK(BM_LocalScanWarm)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Reading and parsing the same manifests with python3-vdf, median of five passes.
void python_reference() {
    // When the vdf module is missing, the script prints its own message and exits with 0, so the
    // caller's "introuvable" message appears only when python3 itself fails or the script fails.
    std::string script =
        "import glob, statistics, sys, time\n"
        "try:\n import vdf\nexcept ImportError:\n print('python3-vdf absent: pas de référence'); sys.exit(0)\n"
        "files = glob.glob(sys.argv[1] + '/**/appmanifest_*.acf', recursive=True)\n"
        "runs = []\n"
        "for _ in range(5):\n"
        " t = time.perf_counter()\n"
        " for name in files:\n"
        "  with open(name, encoding='utf-8') as f: vdf.parse(f)\n"
        " runs.append((time.perf_counter() - t) * 1000)\n"
        "print('python3-vdf, %d manifestes : médiane %.1f ms' % (len(files), statistics.median(runs)))\n";
    fs::path file = fixture().base / "reference.py";
    write_file(file, script);
    // Debian's module lives beside Debian's interpreter, whatever python3 comes first in PATH.
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // The paths are wrapped in single quotes so the shell passes each one as a single argument.
    std::string command = python + " '" + file.string() + "' '" + fixture().base.string() + "'";
    // The child process writes to the same stdout, so buffered benchmark output is flushed first
    // to keep the order of lines.
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) std::puts("python3 introuvable: pas de référence");
}

}  // namespace

// Uses its own main instead of BENCHMARK_MAIN so the Python reference runs after every benchmark,
// and it exits with 1 on arguments the library does not recognise.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    python_reference();
    return 0;
}
