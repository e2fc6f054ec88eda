// The commands of the local Steam installation: each decodes its arguments, takes its shared
// states and calls the operation of its own file. get_local_steam_status runs on the thread that
// delivers the page's calls, so it must stay a short store read.
#include "local/local.h"
#include "steam/steam.h"

namespace trelm::local {
namespace {

using app::ArgReader;
using app::Call;
using app::Json;
using app::States;

// Three command handlers and their registration. Each handler decodes its named arguments, takes
// the shared store (and SteamSync for the two task commands), runs one operation, and either
// answers with that operation's error or resolves with JSON. The status command answers an object
// of manual, state and checkedAt. The folder choice resolves null, and the scan resolves the text
// of its LocalScanStatus.
void get_local_steam_status_command(Call& call, const States& states) {
    ArgReader args(call.command, call.args);
    // expectedSteamId may be absent: local_steam_status then fills only `manual`, so state and
    // checkedAt both go out as null.
    DECODE(expected_steam_id, args.optional_text("expectedSteamId"));
    auto status = local_steam_status(*states.require<store::SharedStore>(), expected_steam_id);
    if (!status.ok()) return call.resolver.answer(fail(std::move(status).error()));
    Json answer = Json::object();
    answer["manual"] = status->manual;
    answer["state"] = status->state ? Json(*status->state) : Json(nullptr);
    answer["checkedAt"] = status->checked_at ? Json(*status->checked_at) : Json(nullptr);
    call.resolver.resolve(std::move(answer));
}

void set_local_steam_directory_command(Call& call, const States& states) {
    auto store = states.require<store::SharedStore>();
    auto sync = states.require<steam::SteamSync>();
    ArgReader args(call.command, call.args);
    DECODE(directory, args.optional_text("directory"));
    auto done = set_steam_directory_task(*store, *sync, directory);
    if (!done.ok()) return call.resolver.answer(fail(std::move(done).error()));
    call.resolver.resolve(Json(nullptr));
}

void scan_local_steam_command(Call& call, const States& states) {
    auto store = states.require<store::SharedStore>();
    auto sync = states.require<steam::SteamSync>();
    ArgReader args(call.command, call.args);
    // Here the Steam ID is required, because local_scan_task checks the active account against it
    // before reading or writing anything.
    DECODE(expected_steam_id, args.text("expectedSteamId"));
    auto status = local_scan_task(*store, *sync, expected_steam_id);
    if (!status.ok()) return call.resolver.answer(fail(std::move(status).error()));
    call.resolver.resolve(Json(std::string(local_scan_status_text(*status))));
}

}  // namespace

void register_local_commands(app::CommandTable& table) {
    table.add("get_local_steam_status", app::CommandMode::AtOnce, get_local_steam_status_command);
    table.add("set_local_steam_directory", app::CommandMode::Task, set_local_steam_directory_command);
    // Only the scan is registered with a CommandError of its own, carrying the
    // steamLocalUnavailable kind and message.
    table.add("scan_local_steam", app::CommandMode::Task, scan_local_steam_command,
              app::CommandError{app::ErrorKind::SteamLocalUnavailable, std::string(messages::steam_local_unavailable)});
}

}  // namespace trelm::local
