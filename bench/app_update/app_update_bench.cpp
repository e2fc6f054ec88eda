// Verifying a 10 MiB package against its minisign signature, prehashed ("ED", what minisign
// makes by default) and whole ("Ed"); and check_app_update against a loopback feed, from the
// request to the release kept.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <netinet/tcp.h>

#include <thread>

#include "app_update/app_update.h"
#include "minisign_fixture.h"

namespace {

using namespace trelm;

void verify(benchmark::State& state, bool prehashed) {
    testing::MinisignKey key;
    std::vector<unsigned char> package(10u * 1024 * 1024);
    randombytes_buf(package.data(), package.size());
    testing::SignatureParts parts;
    parts.prehashed = prehashed;
    std::string signature = key.sign(package, parts);
    std::string pubkey = key.pubkey();
    for (auto _ : state) {
        auto result = app_update::verify_release_signature(package, pubkey, signature, "0.4.0");
        if (!result.ok()) state.SkipWithError("refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package.size()));
}

void BM_VerifyPrehashed10MiB(benchmark::State& state) { verify(state, true); }
void BM_VerifyWhole10MiB(benchmark::State& state) { verify(state, false); }
BENCHMARK(BM_VerifyPrehashed10MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyWhole10MiB)->Unit(benchmark::kMillisecond);

void BM_CheckRoundTrip(benchmark::State& state) {
    httplib::Server server;
    // The fake writes headers and body apart; with Nagle's rule and delayed acknowledgements a
    // reused connection would wait tens of milliseconds that no real server adds.
    server.set_socket_options([](socket_t socket) {
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string feed = R"({"version": "0.4.0", "notes": "Corrections.", "published": "2026-01-15T12:30:45Z",
        "targets": {"linux-x86_64-deb": {"url": ")" + base + R"(/t.deb", "signature": "c2ln"},
                    "linux-aarch64-deb": {"url": ")" + base + R"(/t.deb", "signature": "c2ln"}}})";
    server.Get("/latest.json", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(feed, "application/json");
    });
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    app_update::AppUpdater updater_state;
    app_update::Updater updater;
    updater.current_version = "0.3.0";
    updater.current = *app_update::parse_semver("0.3.0");
    updater.feed_url = base + "/latest.json";
    updater.machine = platform::machine_name();
    updater.agent = std::make_shared<platform::HttpClient>();
    for (auto _ : state) {
        auto answer = app_update::check_app_update(updater_state, updater);
        if (!answer.ok() || !answer.value()) state.SkipWithError("no release");
    }
    server.stop();
    thread.join();
}
BENCHMARK(BM_CheckRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
