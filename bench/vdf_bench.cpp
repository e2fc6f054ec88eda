// The text KeyValues reader on the largest library list it accepts (16 MiB) and on 5,000
// manifests of the usual shape. Figures are printed as MB/s (10^6 bytes per second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "local/local.h"

namespace {

using namespace trelm::local;

// 64 libraries holding ~99,000 apps in all, as the client writes them (tabs, quoted). With
// `padded`, long labels bring it to 16 MiB inside the 200,000-token limit; without, it is the
// densest list the token limit allows (about 3.5 MB).
std::string big_library_list(bool padded = true) {
    // 16 MiB is 16777216 bytes, the size the padded list is filled to.
    const std::size_t target = 16 * 1024 * 1024;
    std::string apps_text;
    std::string out = "\"libraryfolders\"\n{\n";
    const int libraries = 64;
    // 64 libraries × 1540 apps gives 98560 apps.
    const int apps_per_library = 1540;
    std::string label_unit = "Bibliothèque « jeux » \\\"SSD\\\" n°2 \\t ";
    // `fixed` counts only the library bodies. The paths, labels and braces are covered by the
    // 4096-byte slack subtracted below.
    std::size_t fixed = 0;
    std::vector<std::string> bodies;
    for (int l = 0; l < libraries; ++l) {
        std::string body;
        body += "\t\t\"contentid\"\t\t\"" + std::to_string(4452417738423523440ull + l) + "\"\n";
        body += "\t\t\"totalsize\"\t\t\"" + std::to_string(2000398934016ull + l) + "\"\n";
        body += "\t\t\"update_clean_bytes_tally\"\t\t\"79799785436\"\n";
        body += "\t\t\"time_last_update_verified\"\t\t\"1712345678\"\n";
        body += "\t\t\"apps\"\n\t\t{\n";
        for (int a = 0; a < apps_per_library; ++a) {
            // App ids run contiguously from 10 to 98569 across libraries. Each value is 1000000000
            // + 7919·a.
            body += "\t\t\t\"" + std::to_string(10 + l * apps_per_library + a) + "\"\t\t\"" +
                    std::to_string(1000000000ull + static_cast<unsigned>(a) * 7919u) + "\"\n";
        }
        body += "\t\t}\n";
        fixed += body.size();
        bodies.push_back(std::move(body));
    }
    // The padding is shared equally among the 64 labels. Without padding, per_label is 0, the
    // label loop adds nothing and every label is empty.
    const std::size_t per_label = padded ? (target - fixed - 4096) / libraries : 0;
    for (int l = 0; l < libraries; ++l) {
        std::string label;
        while (label.size() + label_unit.size() < per_label) label += label_unit;
        out += "\t\"" + std::to_string(l) + "\"\n\t{\n";
        out += "\t\t\"path\"\t\t\"/media/disque" + std::to_string(l) + "/SteamLibrary\"\n";
        out += "\t\t\"label\"\t\t\"" + label + "\"\n";
        out += bodies[static_cast<std::size_t>(l)];
        out += "\t}\n";
    }
    out += "}\n";
    // Newlines fill any remaining gap, so the padded list is exactly target bytes long. If the
    // text were already at or over target, it would be left as it is.
    if (padded && out.size() < target) out += std::string(target - out.size(), '\n');
    return out;
}

// Builds one manifest for `id`, with three installed depots numbered id+1 to id+3 of 400000000·d
// bytes each, plus nested UserConfig and MountedConfig blocks.
std::string manifest(std::uint32_t id) {
    std::string s = "\"AppState\"\n{\n";
    s += "\t\"appid\"\t\t\"" + std::to_string(id) + "\"\n";
    s += "\t\"universe\"\t\t\"1\"\n\t\"LauncherPath\"\t\t\"/home/léa/.local/share/Steam/ubuntu12_32/steam\"\n";
    s += "\t\"name\"\t\t\"Jeu numéro " + std::to_string(id) + " : l’aventure\"\n";
    s += "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Jeu " + std::to_string(id) + "\"\n";
    s += "\t\"LastUpdated\"\t\t\"1712345678\"\n\t\"LastPlayed\"\t\t\"1712345999\"\n";
    s += "\t\"SizeOnDisk\"\t\t\"" + std::to_string(1234567890ull + id) + "\"\n";
    s += "\t\"StagingSize\"\t\t\"0\"\n\t\"buildid\"\t\t\"13456789\"\n\t\"LastOwner\"\t\t\"76561197960265729\"\n";
    s += "\t\"UpdateResult\"\t\t\"0\"\n\t\"BytesToDownload\"\t\t\"0\"\n\t\"BytesDownloaded\"\t\t\"0\"\n";
    s += "\t\"AutoUpdateBehavior\"\t\t\"0\"\n\t\"AllowOtherDownloadsWhileRunning\"\t\t\"0\"\n";
    s += "\t\"ScheduledAutoUpdate\"\t\t\"0\"\n";
    s += "\t\"InstalledDepots\"\n\t{\n";
    for (int d = 1; d <= 3; ++d) {
        s += "\t\t\"" + std::to_string(id + d) + "\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"" +
             std::to_string(7123456789012345678ull + d) + "\"\n\t\t\t\"size\"\t\t\"" +
             std::to_string(400000000ull * d) + "\"\n\t\t}\n";
    }
    s += "\t}\n\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"french\"\n\t}\n";
    s += "\t\"MountedConfig\"\n\t{\n\t\t\"language\"\t\t\"french\"\n\t}\n}\n";
    return s;
}

// Reports the bytes of one iteration. kIsIterationInvariantRate multiplies bytes/1e6 by the
// iterations and divides by elapsed time, giving decimal MB/s. For example, 16777216 bytes at 10
// iterations per second shows about 167.8 MB/s.
void set_rate(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ParseVdfText_LibraryList16MiB(benchmark::State& state) {
    const std::string file = big_library_list();
    // The fixture is parsed once, untimed. If it is refused, the benchmark is skipped rather than
    // timing the refusal path.
    if (!parse_vdf_text(file, library_list_limit)) state.SkipWithError("fixture refused");
    for (auto _ : state) benchmark::DoNotOptimize(parse_vdf_text(file, library_list_limit));
    set_rate(state, file.size());
}
BENCHMARK(BM_ParseVdfText_LibraryList16MiB)->Unit(benchmark::kMillisecond);

void BM_ParseLibraryFolders16MiB(benchmark::State& state) {
    const std::string file = big_library_list();
    // Unlike the raw tree read, this read builds the list of libraries from the same file.
    if (!parse_library_folders(file)) state.SkipWithError("fixture refused");
    for (auto _ : state) benchmark::DoNotOptimize(parse_library_folders(file));
    set_rate(state, file.size());
}
BENCHMARK(BM_ParseLibraryFolders16MiB)->Unit(benchmark::kMillisecond);

void BM_ParseVdfText_LibraryListDense(benchmark::State& state) {
    // `false` gives the dense, unpadded list of about 3.5 MB.
    const std::string file = big_library_list(false);
    if (!parse_vdf_text(file, library_list_limit)) state.SkipWithError("fixture refused");
    for (auto _ : state) benchmark::DoNotOptimize(parse_vdf_text(file, library_list_limit));
    set_rate(state, file.size());
}
BENCHMARK(BM_ParseVdfText_LibraryListDense)->Unit(benchmark::kMillisecond);

void BM_ParseLibraryFoldersDense(benchmark::State& state) {
    const std::string file = big_library_list(false);
    if (!parse_library_folders(file)) state.SkipWithError("fixture refused");
    for (auto _ : state) benchmark::DoNotOptimize(parse_library_folders(file));
    set_rate(state, file.size());
}
BENCHMARK(BM_ParseLibraryFoldersDense)->Unit(benchmark::kMillisecond);

void BM_ReadAppManifest5000(benchmark::State& state) {
    std::vector<std::string> manifests;
    std::size_t bytes = 0;
    // The ids are 10, 20, … 49990, and each manifest is read with the id its file name would
    // carry.
    for (std::uint32_t i = 0; i < 5000; ++i) {
        manifests.push_back(manifest(10 + i * 10));
        bytes += manifests.back().size();
    }
    // Every manifest is checked once, untimed, before measuring.
    for (std::uint32_t i = 0; i < 5000; ++i)
        if (!read_app_manifest(manifests[i], 10 + i * 10).ok()) state.SkipWithError("fixture refused");
    for (auto _ : state) {
        // One timed iteration reads all 5000 manifests, so set_rate is given their combined size.
        for (std::uint32_t i = 0; i < 5000; ++i)
            benchmark::DoNotOptimize(read_app_manifest(manifests[i], 10 + i * 10));
    }
    set_rate(state, bytes);
}
BENCHMARK(BM_ReadAppManifest5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
