// The store lists: a cached view read through the whole dispatcher road (the page calls these on
// every opening of a game page), and the cleaning of a hostile megabyte of description.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/app.h"
#include "media/store_lists.h"

namespace {

using namespace trelm;

// A data and cache folder of its own, with the app's list files written as Trelm writes them.
struct CachedApp {
    // The constructor creates its own temporary folder and points XDG_CACHE_HOME and XDG_DATA_HOME
    // into it before the App is built. It also writes both list files for app 570 under
    // cache/trelm/medias before setup(), so the first command already finds them.
    CachedApp() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-bench-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside pattern's own buffer. If it fails there is
        // no folder to work in, so the process aborts.
        if (!mkdtemp(pattern.data())) std::abort();
        home = pattern;
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        auto medias = home / "cache" / "trelm" / "medias";
        std::filesystem::create_directories(medias);
        // The description is 1000 characters long: 999 'a' followed by one 'z'.
        media::StoredDetails details{1, media::ListOutcome::Ok, std::string(999, 'a') + "z", {"Action", "Aventure"}};
        // The file name's 570 must match the appId that call() sends. Otherwise the view has
        // nothing cached to read.
        std::ofstream(medias / "570-details.list") << media::write_details_record(details);
        std::ofstream(medias / "570-reviews.list")
            << media::write_reviews_record({1, media::ListOutcome::Ok, 8, media::ReviewCounts{150, 12}});
        app = std::make_unique<app::App>(MUST(app::build_app_context(app::embedded_frontend())),
                                         std::make_shared<app::PlatformServices>());
        app->setup();
    }
    // `cached` in read_view is a function static, so this removal runs at program exit rather than
    // between benchmarks.
    ~CachedApp() { std::filesystem::remove_all(home); }

    // Sends one command down the same dispatcher road a page call takes, then blocks on the future
    // until the resolver has answered. If no answer ever comes, get() waits forever.
    app::Json call(const char* command) {
        std::promise<app::Json> answered;
        app::Call call;
        call.command = command;
        call.args = app::Json::parse(R"({"appId":570})");
        call.window = "main";
        // The resolver captures `answered` by reference. That is only sound because call() does
        // not return before get() has seen the value.
        call.resolver = app::Resolver([&](app::Answer answer) { answered.set_value(std::move(answer.value)); });
        app->deliver_call(std::move(call), app::Caller{"main", true});
        return answered.get_future().get();
    }

    std::filesystem::path home;
    std::unique_ptr<app::App> app;
};

void read_view(benchmark::State& state, const char* command, const char* expected_kind) {
    // Built once per process and shared by both benchmarks. Whichever benchmark runs first pays
    // the setup outside its timed loop.
    static CachedApp cached;
    app::Json first = cached.call(command);
    // An answer whose kind is not the expected one means the cache was not used. The run is
    // skipped with the dumped answer instead of timing an error path.
    if (!first.is_object() || first["kind"] != expected_kind) {
        state.SkipWithError(("the cached list did not load: " + first.dump()).c_str());
        return;
    }
    // Each timed iteration covers the whole delivery plus the wait for the answer.
    for (auto _ : state) benchmark::DoNotOptimize(cached.call(command));
}

void BM_GetStoreDetailsCached(benchmark::State& state) { read_view(state, "get_store_details", "available"); }
BENCHMARK(BM_GetStoreDetailsCached)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GetStoreReviewsCached(benchmark::State& state) { read_view(state, "get_store_reviews", "available"); }
BENCHMARK(BM_GetStoreReviewsCached)->Repetitions(5)->ReportAggregatesOnly(true);

// Repeats piece as many whole times as fit in 1048576 bytes. For example, the 6-byte "&#x41;" fits
// 174762 times, giving 1048572 bytes. piece must be non-empty, because an empty piece never makes
// text grow.
std::string megabyte_of(std::string_view piece) {
    std::string text;
    while (text.size() + piece.size() <= 1048576) text += piece;
    return text;
}

// Shortening runs only on text that cleaning accepted. The byte count still uses the full input
// per iteration, so a refusal shows up as fast throughput.
void clean_and_shorten(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto cleaned = media::clean_store_text(text);
        if (cleaned) benchmark::DoNotOptimize(media::shorten_description(*cleaned));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CleanMixedMegabyte(benchmark::State& state) {
    // Each copy of the piece mixes tags, named and numeric entities, a zero-width space, a
    // right-to-left override, tabs, CRLF and a bare '<' in "x<3".
    clean_and_shorten(state, megabyte_of("<p>Un <b>jeu</b> de rôle&nbsp;&amp; d&#8217;action\u200B\t\r\n"
                                         "<a href=\"x\">lien</a> &lt;script&gt; \u202Eé&#xE9;&eacute; x<3 "));
}
BENCHMARK(BM_CleanMixedMegabyte)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CleanSinglePattern(benchmark::State& state) {
    // range(0) from DenseRange(0, 3) picks one pattern, and the label names it in the report. For
    // example, index 1 fills the megabyte with 524288 copies of "<a".
    static const char* patterns[] = {"&", "<a", "<", "&#x41;"};
    state.SetLabel(patterns[state.range(0)]);
    clean_and_shorten(state, megabyte_of(patterns[state.range(0)]));
}
BENCHMARK(BM_CleanSinglePattern)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
