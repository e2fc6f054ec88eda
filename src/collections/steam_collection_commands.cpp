// The two commands of the Steam collections mirror. Both run as tasks on the pool; the refresh
// does its whole work there, and a worker that ends without a result (it threw) still answers,
// with the refresh's fixed read-failure message.
#include "collections/steam_collections.h"

namespace trelm::collections {
namespace {

using app::ArgReader;
using app::Call;
using app::States;

const store::SharedStore& shared_store(const States& states) {
    auto store = states.get<store::SharedStore>();
    if (!store) trelm_panic("état partagé absent");
    return *store;
}

void refresh_steam_collections_command(Call& call, const States& states) {
    ArgReader args(call.command, call.args);
    DECODE(expected_steam_id, args.text("expectedSteamId"));
    std::optional<app::CommandResult<SteamRefreshResult>> outcome;
    try {
        outcome.emplace(refresh_steam_collections_task(shared_store(states), expected_steam_id));
    } catch (...) {
        outcome.reset();
    }
    if (!outcome)
        return call.resolver.answer(fail(app::CommandError{app::ErrorKind::SteamCollectionsUnavailable,
                                                          std::string(messages::steam_collections_unreadable)}));
    if (!outcome->ok()) return call.resolver.answer(fail(std::move(*outcome).error()));
    call.resolver.resolve_text(write_steam_refresh_result(outcome->value()));
}

void get_steam_collection_status_command(Call& call, const States& states) {
    ArgReader args(call.command, call.args);
    DECODE(expected_steam_id, args.text("expectedSteamId"));
    auto status = get_steam_collection_status_task(shared_store(states), expected_steam_id);
    if (!status.ok()) return call.resolver.answer(fail(std::move(status).error()));
    call.resolver.resolve_text(write_steam_collection_status(*status));
}

}  // namespace

void register_steam_collection_commands(app::CommandTable& table) {
    table.add("refresh_steam_collections", app::CommandMode::Task, refresh_steam_collections_command);
    table.add("get_steam_collection_status", app::CommandMode::Task, get_steam_collection_status_command);
}

}  // namespace trelm::collections
