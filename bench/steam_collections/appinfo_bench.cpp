// Reading store tags from a generated application-info cache shaped like the Steam client's:
// about 200 MB, 60,000 entries from 300 bytes to 1 MiB (appinfo, common with 5 to 20 store tags,
// extended, config, and depots nested up to 6 levels with every value type). The file is written
// to a temporary Steam folder when the run starts, once per version, and removed at the end; the
// page cache is warm. Rate = file size / time. Goals: every entry wanted ≥ 200 MB/s; 10,000
// wanted games spread over the file, the last in its final entry, ≥ 1 GB/s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../bench_common.h"
#include "collections/appinfo.h"
#include "local/test_folders.h"
#include "steam_collections/appinfo_builder.h"

namespace {

using namespace trelm;
using namespace trelm::testing::appinfo;
namespace fs = std::filesystem;

constexpr int entry_count = 60'000;

using bench::Random;

// Most entries are small and a few very large, as in a real cache: log-uniform from 300 bytes
// to 9 KB, and one in a thousand from 256 KiB to 1 MiB.
std::size_t entry_target(Random& random) {
    if (random.below(1000) == 0) return 256 * 1024 + random.below(768 * 1024);
    double unit = static_cast<double>(random.below(1u << 20)) / (1u << 20);
    return static_cast<std::size_t>(300.0 * std::exp(unit * std::log(9'000.0 / 300.0)));
}

void depot_tree(Kv& kv, Random& random, int level, std::uint32_t depot) {
    kv.begin(std::to_string(depot % 20'000 + level));
    kv.text("name", "Contenu de la version " + std::to_string(depot));
    kv.number("maxsize", random.below(1u << 30), 2);
    kv.wide("manifest_gid", random.next(), 7);
    kv.wide("size_delta", random.next(), 10);
    kv.number("ratio", 0x3F800000, 3);
    kv.number("color", random.below(1u << 24), 6);
    kv.number("ptr", random.below(1u << 24), 4);
    if (level < 6) depot_tree(kv, random, level + 1, depot * 7 + 1);
    kv.end();
}

std::string application(Strings* strings, Random& random, std::uint32_t app_id, std::size_t target) {
    Kv kv(strings);
    kv.begin("appinfo").number("appid", app_id, 2);
    kv.begin("common").text("name", "Jeu numéro " + std::to_string(app_id)).text("type", "Game");
    kv.text("oslist", "windows,linux").number("metacritic_score", random.below(100), 2);
    kv.begin("store_tags");
    int tags = 5 + static_cast<int>(random.below(16));
    for (int t = 0; t < tags; ++t) {
        std::uint32_t tag = 1 + random.below(30'000);
        if (t % 2 == 0) kv.text(std::to_string(t), std::to_string(tag));
        else kv.number(std::to_string(t), tag, 2);
    }
    kv.end().begin("category").number("category_2", 1, 2).number("category_22", 1, 2).end();
    kv.end();
    kv.begin("extended").text("developer", "Studio " + std::to_string(app_id % 977)).text("homepage", "https://example.invalid/");
    kv.end();
    kv.begin("config").text("installdir", "Jeu" + std::to_string(app_id)).begin("launch").begin("0");
    kv.text("executable", "jeu.sh").begin("config").text("oslist", "linux").end().end().end().end();
    kv.begin("depots");
    for (std::uint32_t depot = app_id + 1; kv.bytes.size() + 2 < target; ++depot) depot_tree(kv, random, 1, depot);
    kv.end();
    kv.end().end();
    return std::move(kv.bytes);
}

struct CacheFile {
    trelm::testing::TempFolder temp;
    fs::path root;
    std::vector<std::uint32_t> app_ids;  // in file order
    std::uint64_t size = 0;

    explicit CacheFile(int version) : root(temp.path() / "Steam") {
        trelm::testing::make_steam_folder(root);
        fs::create_directories(root / "appcache");

        Strings strings;
        Random random{0x7472656C6Dull};
        std::ofstream out(root / "appcache" / "appinfo.vdf", std::ios::binary);
        std::string head;
        put_u32(head, version == 28 ? collections::appinfo_marker_v28 : collections::appinfo_marker_v29);
        put_u32(head, 1);
        if (version == 29) put_u64(head, 0);
        out << head;
        size = head.size();
        std::string entry;
        for (int n = 0; n < entry_count; ++n) {
            std::uint32_t app_id = 10 + static_cast<std::uint32_t>(n) * 10;
            app_ids.push_back(app_id);
            entry.clear();
            put_entry(entry, {app_id, application(version == 29 ? &strings : nullptr, random, app_id, entry_target(random))});
            out << entry;
            size += entry.size();
        }
        std::string tail;
        put_u32(tail, 0);
        if (version == 29) {
            std::uint64_t table = size + tail.size();
            put_u32(tail, static_cast<std::uint32_t>(strings.list().size()));
            for (const auto& name : strings.list()) tail.append(name).push_back('\0');
            out << tail;
            out.seekp(8);
            std::string offset;
            put_u64(offset, table);
            out << offset;
        } else {
            out << tail;
        }
        size += tail.size();
    }
};

// One file at a time on disk: the benchmarks are registered version by version.
const CacheFile& cache(int version) {
    static std::unique_ptr<CacheFile> held;
    static int held_version = 0;
    if (!held || held_version != version) {
        held.reset();
        held = std::make_unique<CacheFile>(version);
        held_version = version;
    }
    return *held;
}

void run(benchmark::State& state, const CacheFile& file, const std::vector<std::uint32_t>& wanted) {
    collections::AppInfoReading reading{local::SteamEnvironment{}, {}};
    std::size_t found = 0;
    for (auto _ : state) {
        auto tags = collections::load_local_store_tags(file.root.string(), wanted, reading);
        if (!tags) {
            state.SkipWithError("cache unavailable");
            return;
        }
        found = tags->size();
        benchmark::DoNotOptimize(tags);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size));
    state.counters["file_MB"] = static_cast<double>(file.size) / 1e6;
    state.counters["games_found"] = static_cast<double>(found);
}

void every_entry_wanted(benchmark::State& state, int version) {
    const CacheFile& file = cache(version);
    run(state, file, file.app_ids);
}

// Every sixth game from the final entry backwards.
void ten_thousand_spread(benchmark::State& state, int version) {
    const CacheFile& file = cache(version);
    std::vector<std::uint32_t> wanted;
    for (std::size_t n = file.app_ids.size(); wanted.size() < 10'000; n -= 6) wanted.push_back(file.app_ids[n - 1]);
    run(state, file, wanted);
}

}  // namespace

int main(int argc, char** argv) {
    for (int version : {29, 28}) {
        std::string suffix = "/v" + std::to_string(version);
        benchmark::RegisterBenchmark(("appinfo_every_entry_wanted" + suffix).c_str(), every_entry_wanted, version)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        benchmark::RegisterBenchmark(("appinfo_10000_spread" + suffix).c_str(), ten_thousand_spread, version)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
