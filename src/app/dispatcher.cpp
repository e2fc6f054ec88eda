// The dispatcher and the registration of every command built so far. Commands whose work
// belongs to a subsystem not built yet are left out, so the shell answers them "not found".
#include "app/dispatcher.h"

#include <cstdio>
#include <exception>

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

void CommandTable::add(std::string_view name, CommandMode mode, CommandHandler handler,
                       std::optional<CommandError> broken_off) {
    auto index = command_index(name);
    // A name outside the list, or one registered twice, aborts at start-up rather than letting a
    // later registration shadow an earlier one.
    if (!index) trelm_panic("commande inconnue enregistrée");
    if (entries_[*index]) trelm_panic("commande enregistrée deux fois");
    // Every stored entry carries an error to answer with when its handler throws, falling back to
    // the generic storage failure.
    if (!broken_off) broken_off = CommandError{ErrorKind::Storage, std::string(messages::storage)};
    entries_[*index] = Entry{mode, std::move(handler), std::move(*broken_off)};
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto index = command_index(name);
    // A name in the list that was never registered gives null, just like an unknown name, so
    // dispatch_command returns false for both.
    if (!index || !entries_[*index]) return nullptr;
    return &*entries_[*index];
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<const States> states,
                       TaskHook hook)
    : table_(std::move(table)), states_(std::move(states)), hook_(std::move(hook)) {}

namespace {

// One line whatever the exception says: controls become spaces, and it is cut short.
void write_broken_off(std::string_view command, std::string_view what) {
    // Keeps at most 300 bytes and turns each control byte and DEL into a space, so a newline
    // inside the message cannot split the line.
    std::string reason(what.substr(0, 300));
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    std::fprintf(stderr, "trelm : %.*s : tâche interrompue par une exception (%s)\n",
                 static_cast<int>(command.size()), command.data(), reason.c_str());
}

// The hook runs inside the try, so a throw from it ends the call exactly as a throw from the
// handler does. answer_if_unanswered keeps any answer the handler gave before throwing.
void run_entry(const CommandTable::Entry& entry, Call& call, const States& states, const TaskHook& hook) {
    try {
        if (hook) hook(call.command);
        entry.handler(call, states);
    } catch (const std::exception& error) {
        write_broken_off(call.command, error.what());
        call.resolver.answer_if_unanswered(fail(entry.broken_off));
    } catch (...) {
        write_broken_off(call.command, "inconnue");
        call.resolver.answer_if_unanswered(fail(entry.broken_off));
    }
}

}  // namespace

TaskRuntime& Dispatcher::runtime() {
    // The pool is built on the first Task command only; call_once keeps two concurrent first
    // dispatches from building two pools.
    std::call_once(runtime_once_, [&] { runtime_ = std::make_unique<TaskRuntime>(); });
    return *runtime_;
}

bool Dispatcher::dispatch_command(Call call) {
    const CommandTable::Entry* entry = table_->find(call.command);
    if (!entry) return false;
    if (entry->mode == CommandMode::AtOnce) {
        // AtOnce commands run on the delivering thread and never see the hook.
        run_entry(*entry, call, *states_, nullptr);
        return true;
    }
    // The closure holds its own copies of the table, states and hook pointers, so the entry and
    // states stay alive as long as the task runs, whatever happens to the Dispatcher meanwhile.
    runtime().spawn([entry, table = table_, states = states_, hook = hook_, call = std::move(call)]() mutable {
        run_entry(*entry, call, *states, hook);
    });
    return true;
}

void Dispatcher::wait_idle() {
    // With no Task command dispatched yet there is no pool, so nothing can be pending.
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
    // An id that decodes but is invalid is answered as a CommandError, while an argument that
    // cannot be decoded is refused by DECODE.
    if (!steam_id.ok()) return call.resolver.answer(fail(std::move(steam_id).error()));
    call.resolver.resolve(Json(std::move(steam_id).value()));
}

void get_demo_availability_command(Call& call, const States&) { call.resolver.resolve(Json(false)); }

}  // namespace

// Each name has a fixed slot, so registration order does not change lookups; a name claimed by two
// subsystems aborts inside add.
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
