// The update status and the two stored choices. Store failures never reach the page from the
// status: they become null fields after their diagnostic line. The pending record is read and
// cleared in one transaction, once per run, under `last_install` (then the store).
#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

using store::or_storage;

struct Choices {
    std::optional<std::int64_t> auto_check;
    std::optional<std::string> postponed;
};

// Takes the store lock, then reads the single preference row (id 1). A missing row is a storage
// failure, not a default. A NULL column stays an empty optional, so the caller can tell "never
// chosen" from a stored value.
CommandResult<Choices> read_choices(const store::SharedStore& store) {
    auto lock = TRY(store::lock_store(store));
    auto& connection = lock.connection();
    auto statement = TRY(or_storage(connection.cached(
        "SELECT app_update_auto_check, app_update_postponed_version FROM preference WHERE id = 1")));
    if (!TRY(or_storage(statement.step()))) return fail(store::storage_failure("ligne de préférences absente"));
    Choices choices;
    choices.auto_check = TRY(or_storage(statement.optional_integer(0)));
    choices.postponed = TRY(or_storage(statement.optional_text(1)));
    return choices;
}

// Runs in an immediate transaction, so reading the pending version and clearing it happen as one
// step. The clear is issued only when a version was found. The commit still ends the transaction
// when nothing was pending.
CommandResult<std::optional<std::string>> take_pending_version(store::Connection& connection) {
    auto transaction = TRY(or_storage(store::Transaction::begin_immediate(connection)));
    std::optional<std::string> pending;
    {
        auto select = TRY(or_storage(connection.cached("SELECT app_update_pending_version FROM preference WHERE id = 1")));
        if (!TRY(or_storage(select.step()))) return fail(store::storage_failure("ligne de préférences absente"));
        pending = TRY(or_storage(select.optional_text(0)));
    }
    if (pending) {
        auto clear = TRY(or_storage(connection.cached("UPDATE preference SET app_update_pending_version = NULL WHERE id = 1")));
        TRY(or_storage(clear.run()));
    }
    TRY(or_storage(transaction.commit()));
    return pending;
}

// Sorts the taken pending version against the running one. For example, pending "2.1.0" with
// current "2.1.0" gives Installed. Pending "2.1.0" with current "2.0.3" gives NotInstalled and
// carries both versions. No pending value gives Nothing.
CommandResult<LastInstall> read_last_install(const store::SharedStore& store, const std::string& current) {
    auto lock = TRY(store::lock_store(store));
    auto pending = take_pending_version(lock.connection());
    // This runs before the result is checked, so it also covers the paths where
    // take_pending_version returned early after beginning its transaction.
    store::rollback_if_open(lock.connection());
    if (!pending.ok()) return fail(std::move(pending).error());
    LastInstall outcome;
    if (!pending.value()) {
        outcome.kind = LastInstall::Kind::Nothing;
    } else if (*pending.value() == current) {
        outcome.kind = LastInstall::Kind::Installed;
        outcome.version = *pending.value();
    } else {
        outcome.kind = LastInstall::Kind::NotInstalled;
        outcome.version = *pending.value();
        outcome.current = current;
    }
    return outcome;
}

}  // namespace

// The choices and the last install are read independently; a failure in one leaves the other
// filled. A failed last-install read leaves the state Unread, so the next call tries again.
AppUpdateStatus app_update_status(AppUpdater& state, const Updater& updater, const store::SharedStore& store) {
    AppUpdateStatus status;
    status.current_version = updater.current_version;
    status.install_supported = updater.launcher && updater.launcher->usable();
    // The error's diagnostic line is already written; the page only sees null fields.
    if (auto choices = read_choices(store); choices.ok()) {
        // A NULL column counts as enabled, 1 as enabled, and any other stored integer as disabled.
        status.auto_check = !choices->auto_check || *choices->auto_check == 1;
        status.postponed_version = choices->postponed;
    }
    // The mutex is held across the store read. Two concurrent callers therefore cannot both take
    // the pending version: the second finds the outcome already stored.
    std::lock_guard lock(state.last_install_mutex);
    if (state.last_install.kind == LastInstall::Kind::Unread) {
        auto outcome = read_last_install(store, updater.current_version);
        if (outcome.ok()) state.last_install = std::move(outcome).value();
    }
    // Nothing, and Unread after a failed read, leave last_install empty, which the JSON turns into
    // null.
    if (state.last_install.kind == LastInstall::Kind::Installed ||
        state.last_install.kind == LastInstall::Kind::NotInstalled)
        status.last_install = state.last_install;
    return status;
}

// Overwrites any earlier postponed version. The text is stored as given.
CommandResult<Unit> postpone_app_update(const store::SharedStore& store, const std::string& version) {
    auto lock = TRY(store::lock_store(store));
    auto statement = TRY(or_storage(
        lock.connection().cached("UPDATE preference SET app_update_postponed_version = ?1 WHERE id = 1")));
    TRY(or_storage(statement.bind(1, std::string_view(version))));
    TRY(or_storage(statement.run()));
    return Unit{};
}

CommandResult<bool> set_app_update_auto_check(const store::SharedStore& store, bool enabled) {
    auto lock = TRY(store::lock_store(store));
    auto statement =
        TRY(or_storage(lock.connection().cached("UPDATE preference SET app_update_auto_check = ?1 WHERE id = 1")));
    // Stored as 1 or 0, matching how app_update_status reads the column. The command answers the
    // value it wrote.
    TRY(or_storage(statement.bind(1, std::int64_t{enabled ? 1 : 0})));
    TRY(or_storage(statement.run()));
    return enabled;
}

app::Json app_update_status_json(const AppUpdateStatus& status) {
    app::Json answer = app::Json::object();
    answer["currentVersion"] = status.current_version;
    answer["searchSupported"] = status.search_supported;
    answer["installSupported"] = status.install_supported;
    // An empty optional here means the choices read failed or the column was NULL; either way the
    // page gets null.
    answer["autoCheck"] = status.auto_check ? app::Json(*status.auto_check) : app::Json(nullptr);
    answer["postponedVersion"] = status.postponed_version ? app::Json(*status.postponed_version) : app::Json(nullptr);
    if (!status.last_install) {
        answer["lastInstall"] = nullptr;
    } else {
        app::Json last = app::Json::object();
        // Only Installed and NotInstalled reach this point, because app_update_status copies no
        // other kind. So "notInstalled" is the only other case, and only it carries "current".
        bool installed = status.last_install->kind == LastInstall::Kind::Installed;
        last["kind"] = installed ? "installed" : "notInstalled";
        last["version"] = status.last_install->version;
        if (!installed) last["current"] = status.last_install->current;
        answer["lastInstall"] = std::move(last);
    }
    return answer;
}

}  // namespace trelm::app_update
