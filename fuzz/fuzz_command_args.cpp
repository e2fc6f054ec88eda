// A fuzzed JSON object given to one of the commands, on the whole road a page call takes: the
// access check, the dispatcher and the command's own decoding. The vault is in memory and the
// store lives in a fresh temporary folder; every outside address points at a closed port.
#include <sodium.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"

namespace {

using namespace trelm::app;

App* the_app = nullptr;
std::string temporary_root;

void remove_root() {
    std::error_code ignored;
    std::filesystem::remove_all(temporary_root, ignored);
}

void start() {
    char folder[] = "/tmp/trelm-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    std::string root = folder;
    temporary_root = root;
    std::atexit(remove_root);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    unsetenv("STEAM_ROOT");
    // No request may leave the machine, even from a service with no test address.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(proxy, "http://127.0.0.1:9", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    if (sodium_init() < 0) std::abort();
    auto platform = std::make_shared<PlatformServices>();
    platform->vault = "memory";
    platform->endpoints["steamWebApi"] = "http://127.0.0.1:9";
    platform->save_answer = "cancel";
    platform->opener_log = root + "/opener.log";
    auto context = build_app_context(embedded_frontend());
    if (!context.ok()) std::abort();
    the_app = new App(std::move(context).value(), platform);  // lives until exit
    the_app->setup();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!the_app) start();
    if (size < 1) return 0;
    std::string_view name = command_names[data[0] % command_count];
    Json args = Json::parse(data + 1, data + size, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return 0;

    std::mutex mutex;
    std::condition_variable changed;
    int answers = 0;
    Call call;
    call.command = std::string(name);
    call.args = std::move(args);
    call.window = "main";
    call.resolver = Resolver([&](Answer) {
        std::lock_guard lock(mutex);
        ++answers;
        changed.notify_all();
    });
    the_app->deliver_call(std::move(call), Caller{"main", true});
    the_app->wait_idle();
    std::unique_lock lock(mutex);
    // Every call is answered exactly once.
    if (answers != 1) std::abort();
    return 0;
}
