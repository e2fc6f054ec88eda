// The five update commands and the updater's making. Each command decodes its arguments, takes
// its states and calls the operation of its own file.
#include <cstdio>
#include <unistd.h>

#include "app/app.h"
#include "app_update/app_update.h"
#include "platform/folders/folders.h"

namespace trelm::app_update {
namespace {

using app::ArgReader;
using app::Call;
using app::Json;
using app::States;

// Builds the status from the shared update state, the updater and the store, and always resolves:
// this command has no failure answer of its own.
void get_app_update_status_command(Call& call, const States& states) {
    auto status = app_update_status(*states.require<AppUpdater>(), *states.require<Updater>(),
                                    *states.require<store::SharedStore>());
    call.resolver.resolve(app_update_status_json(status));
}

void postpone_app_update_command(Call& call, const States& states) {
    ArgReader args(call.command, call.args);
    DECODE(version, args.text("version"));
    auto done = postpone_app_update(*states.require<store::SharedStore>(), version);
    // A store failure becomes the command's error; success answers null.
    if (!done.ok()) return call.resolver.answer(fail(std::move(done).error()));
    call.resolver.resolve(Json(nullptr));
}

void set_app_update_auto_check_command(Call& call, const States& states) {
    ArgReader args(call.command, call.args);
    DECODE(enabled, args.flag("enabled"));
    auto stored = set_app_update_auto_check(*states.require<store::SharedStore>(), enabled);
    if (!stored.ok()) return call.resolver.answer(fail(std::move(stored).error()));
    // Answers with the value the store operation returned rather than echoing the argument.
    call.resolver.resolve(Json(stored.value()));
}

void check_app_update_command(Call& call, const States& states) {
    auto answer = check_app_update(*states.require<AppUpdater>(), *states.require<Updater>());
    if (!answer.ok()) return call.resolver.answer(fail(std::move(answer).error()));
    call.resolver.resolve(update_check_json(answer.value()));
}

void install_app_update_command(Call& call, const States& states) {
    ArgReader args(call.command, call.args);
    DECODE(version, args.text("version"));
    DECODE(channel, args.channel("onEvent", call.channels));
    // The sender holds the channel by reference, so it is valid only while this function runs.
    auto send_install_progress = [&channel](const Json& event) { channel.send(event); };
    // Once the installer is started the process ends inside this call, so the lines below run only
    // on an error or a launch that returned without one.
    auto done = install_app_update(*states.require<AppUpdater>(), *states.require<Updater>(),
                                   *states.require<store::SharedStore>(), version, send_install_progress);
    if (!done.ok()) return call.resolver.answer(fail(std::move(done).error()));
    call.resolver.resolve(Json(nullptr));
}

// The folder given to the updater: the local data folder plus "trelm", created private; a failure
// to find or create it becomes a text error.
Result<std::filesystem::path, std::string> update_cache_folder() {
    auto cache = platform::local_data_folder();
    if (!cache.ok()) return fail(std::move(cache).error());
    auto folder = cache.value() / "trelm";
    TRY(platform::create_private_folders(folder));
    return folder;
}

}  // namespace

std::shared_ptr<Updater> make_updater(const app::AppContext& context, const app::PlatformServices& platform) {
    auto updater = std::make_shared<Updater>();
    updater->current_version = context.version;
    auto current = parse_semver(context.version);
    // A program version that does not parse as SemVer stops the process, since every version
    // comparison of the check needs it.
    if (!current) trelm_panic("version du programme illisible");
    updater->current = *current;
    // A feed endpoint the shell gives under "appUpdate" wins over the application record; with
    // neither, feed_url stays empty.
    if (auto test_feed = platform.endpoints.find("appUpdate"); test_feed != platform.endpoints.end())
        updater->feed_url = test_feed->second;
    else if (!context.updater.endpoints.empty())
        updater->feed_url = context.updater.endpoints.front();
    // The shell's key, when given, replaces the one from the application record.
    updater->pubkey = platform.update_pubkey.value_or(context.updater.pubkey);
    updater->machine = platform::machine_name();
    updater->agent = std::make_shared<platform::HttpClient>();
    // With an installer log set, launches are recorded in it instead of starting the package
    // installer.
    updater->launcher = platform.installer_log ? platform::recording_install_launcher(*platform.installer_log)
                                               : platform::package_install_launcher();
    updater->cache_folder = update_cache_folder;
    // The installer has the package now; no clean-up of the shell's may run after this.
    updater->end_process = [] {
        // Buffers are flushed by hand because _exit skips atexit handlers and static destructors,
        // which would otherwise flush them.
        std::fflush(nullptr);
        _exit(0);
    };
    return updater;
}

void manage_update_states(app::States& states, const app::AppContext& context, const app::PlatformServices& platform) {
    // Both states are registered together; every command above requires them when it runs.
    states.manage(std::make_shared<AppUpdater>());
    states.manage(make_updater(context, platform));
}

void register_app_update_commands(app::CommandTable& table) {
    // Each update command runs in task mode, on the growing task pool, where blocking on the
    // network, the disk or the store is expected.
    table.add("get_app_update_status", app::CommandMode::Task, get_app_update_status_command);
    table.add("postpone_app_update", app::CommandMode::Task, postpone_app_update_command);
    table.add("set_app_update_auto_check", app::CommandMode::Task, set_app_update_auto_check_command);
    table.add("check_app_update", app::CommandMode::Task, check_app_update_command);
    table.add("install_app_update", app::CommandMode::Task, install_app_update_command);
}

}  // namespace trelm::app_update
