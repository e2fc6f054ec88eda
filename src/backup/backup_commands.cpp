// The four backup commands. All run as tasks on the pool, never on the loop thread: a file of
// 32 MiB takes a while to check, and the export waits on its dialog.
#include "app/dispatcher.h"
#include "backup/backup.h"
#include "platform/dialog/dialog.h"
#include "store/store.h"

namespace trelm::backup {
namespace {

using app::Call;
using app::Json;
using app::States;

// The restore revision crosses as decimal text, never as a JSON number.
Json revision_text(std::int64_t revision) { return Json(std::to_string(revision)); }

// Passes the store, the file text and the expected account to preview_personal_backup. The current
// time is what the future-date rule is measured against. The preview's counts come back as one
// JSON object.
void preview_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    DECODE(contents, args.text("contents"));
    auto preview = preview_personal_backup(*states.require<store::SharedStore>(), contents, expected,
                                           app::system_clock()->now());
    // The backup error reaches the resolver as it is, so the page shows its message.
    if (!preview.ok()) return call.resolver.answer(fail(std::move(preview).error()));
    const BackupPreview& p = preview.value();
    call.resolver.resolve(Json{{"steamId", p.steam_id},
                               {"favorites", p.favorites},
                               {"collections", p.collections},
                               {"readings", p.readings},
                               {"intervals", p.intervals},
                               {"trackingWasEnabled", p.tracking_was_enabled}});
}

// Same arguments as the preview. The new restore revision goes back as decimal text through
// revision_text.
void restore_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    DECODE(contents, args.text("contents"));
    auto revision = restore_personal_backup(*states.require<store::SharedStore>(), contents, expected,
                                            app::system_clock()->now());
    if (!revision.ok()) return call.resolver.answer(fail(std::move(revision).error()));
    call.resolver.resolve(revision_text(revision.value()));
}

// Needs only the expected account; no file is read.
void revision_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    auto revision = personal_restore_revision(*states.require<store::SharedStore>(), expected);
    if (!revision.ok()) return call.resolver.answer(fail(std::move(revision).error()));
    call.resolver.resolve(revision_text(revision.value()));
}

// Also needs the save dialog and the calling window. The answer is a JSON boolean: true when a
// file was written, false when the dialog was closed.
void export_command(Call& call, const States& states) {
    app::ArgReader args(call.command, call.args);
    DECODE(expected, args.text("expectedSteamId"));
    auto written = export_personal_backup(*states.require<store::SharedStore>(),
                                          *states.require<platform::SaveDialog>(), call.window, expected,
                                          app::system_clock()->now());
    if (!written.ok()) return call.resolver.answer(fail(std::move(written).error()));
    call.resolver.resolve(Json(written.value()));
}

}  // namespace

void register_backup_commands(app::CommandTable& table) {
    // An export broken off by an exception (memory for the text, say) was not saved.
    table.add("export_personal_backup", app::CommandMode::Task, export_command,
              app::CommandError{app::ErrorKind::BackupWrite, std::string(messages::not_saved)});
    // Preview, restore and revision are registered without a fallback error, unlike the export.
    table.add("preview_personal_backup", app::CommandMode::Task, preview_command);
    table.add("restore_personal_backup", app::CommandMode::Task, restore_command);
    table.add("get_personal_restore_revision", app::CommandMode::Task, revision_command);
}

}  // namespace trelm::backup
