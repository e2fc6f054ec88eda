// The dispatcher and the registration of every command built so far. Commands whose work
// belongs to a subsystem not built yet are left out, so the shell answers them "not found".
#include "app/dispatcher.h"

#include "account/account.h"
#include "achievements/achievements.h"
#include "collections/collections.h"
#include "backup/backup.h"
#include "app_update/app_update.h"
#include "launch/launch.h"
#include "library/library.h"
#include "local/local.h"
#include "media/store_lists.h"
#include "steam/steam.h"

namespace trelm::app {

void CommandTable::add(std::string_view name, CommandMode mode, CommandHandler handler) {
    auto index = command_index(name);
    if (!index) trelm_panic("commande inconnue enregistrée");
    if (entries_[*index]) trelm_panic("commande enregistrée deux fois");
    entries_[*index] = Entry{mode, std::move(handler)};
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto index = command_index(name);
    if (!index || !entries_[*index]) return nullptr;
    return &*entries_[*index];
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table,
                       std::shared_ptr<const States> states)
    : table_(std::move(table)), states_(std::move(states)) {}

TaskRuntime& Dispatcher::runtime() {
    std::call_once(runtime_once_, [&] { runtime_ = std::make_unique<TaskRuntime>(); });
    return *runtime_;
}

bool Dispatcher::dispatch_command(Call call) {
    const CommandTable::Entry* entry = table_->find(call.command);
    if (!entry) return false;
    if (entry->mode == CommandMode::AtOnce) {
        entry->handler(call, *states_);
        return true;
    }
    runtime().spawn([entry, table = table_, states = states_, call = std::move(call)]() mutable {
        entry->handler(call, *states);
    });
    return true;
}

void Dispatcher::wait_idle() {
    if (runtime_) runtime_->wait_idle();
}

CommandResult<Unit> refuse_demo(AccountSource source) {
    if (source == AccountSource::Demo)
        return fail(CommandError{ErrorKind::DemoUnavailable, std::string(messages::demo_unavailable)});
    return Unit{};
}

namespace {

void validate_steam_id_command(Call& call, const States&) {
    ArgReader args(call.command, call.args);
    DECODE(input, args.text("input"));
    auto steam_id = account::validate_steam_id(input);
    if (!steam_id.ok()) return call.resolver.answer(fail(std::move(steam_id).error()));
    call.resolver.resolve(Json(std::move(steam_id).value()));
}

void get_demo_availability_command(Call& call, const States&) { call.resolver.resolve(Json(false)); }

}  // namespace

std::shared_ptr<CommandTable> build_command_table() {
    auto table = std::make_shared<CommandTable>();
    table->add("validate_steam_id", CommandMode::AtOnce, validate_steam_id_command);
    table->add("get_demo_availability", CommandMode::AtOnce, get_demo_availability_command);
    library::register_library_commands(*table);
    account::register_account_commands(*table);
    steam::register_steam_commands(*table);
    local::register_local_commands(*table);
    launch::register_launch_commands(*table);
    media::register_store_list_commands(*table);
    collections::register_collection_commands(*table);
    backup::register_backup_commands(*table);
    app_update::register_app_update_commands(*table);
    achievements::register_achievement_commands(*table);
    return table;
}

}  // namespace trelm::app
