// `install_app_update`: the release the last check kept is downloaded with progress events,
// checked against the release key, written with its signature to a private folder, checked again
// and as a Debian package of Trelm, and handed to the installer launcher; then the process ends.
// Both checks read the bytes held in memory, which are the bytes written: reading the file back
// would let another writer of it change what is checked. The download is bounded (256 MiB
// announced or received): the whole file is held in memory until it is written, and an
// unbounded answer would let a server exhaust it.
#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

using store::or_storage;

constexpr std::size_t download_limit = 256u * 1024 * 1024;
constexpr std::uint64_t step_bytes = 524288;

// Clears `busy` when the install ends, on every path.
struct BusyGuard {
    std::atomic<bool>& busy;
    ~BusyGuard() { busy.store(false); }
};

Result<std::string, UpdateFailure> download(const Updater& updater, const Release& release,
                                            const InstallEvents& send_install_progress) {
    ProgressRule rule;
    platform::HttpRequest request;
    request.url = release.url;
    request.headers.push_back({"Accept", "application/octet-stream"});
    request.body_limit = download_limit;
    request.stall_seconds = 30;
    // Progress counts the installer's bytes only: the body of a refusal is never read.
    request.body_of_200_only = true;
    request.progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
        if (!rule.due(received, announced)) return;
        app::Json event = app::Json::object();
        event["kind"] = "progress";
        event["downloaded"] = received;
        event["total"] = announced ? app::Json(*announced) : app::Json(nullptr);
        send_install_progress(event);
    };
    auto response = updater.agent->get(request);
    if (!response.ok()) return fail(UpdateFailure::Http);
    if (response->status != 200) return fail(UpdateFailure::DownloadStatus);
    if (response->body_failure || response->body_over_limit) return fail(UpdateFailure::Http);
    return std::move(response->body);
}

std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

void diagnostic(std::string_view detail) {
    std::fprintf(stderr, "trelm : mise à jour : %.*s\n", static_cast<int>(detail.size()), detail.data());
}

// One statement under the store lock; its failure is written and dropped.
void record_pending(const store::SharedStore& store, const std::optional<std::string>& version) {
    auto written = [&]() -> CommandResult<Unit> {
        auto lock = TRY(store::lock_store(store));
        auto statement = TRY(or_storage(
            lock.connection().cached("UPDATE preference SET app_update_pending_version = ?1 WHERE id = 1")));
        TRY(or_storage(statement.bind(1, version)));
        TRY(or_storage(statement.run()));
        return Unit{};
    }();
    (void)written;
}

// Writes the verified bytes and their signature, checks them again, then starts the installer.
// Returns only when the installer was not started, or when the process was asked to end and did
// not.
Result<Unit, UpdateFailure> install(const Updater& updater, const Release& release, const std::string& bytes) {
    auto folder = updater.cache_folder ? updater.cache_folder()
                                       : Result<std::filesystem::path, std::string>(fail(std::string("sans dossier")));
    if (!folder.ok()) {
        diagnostic(folder.error());
        return fail(UpdateFailure::Other);
    }
    auto written = platform::PackageFile::write(folder.value(), bytes_of(bytes), release.signature);
    if (!written.ok()) {
        diagnostic(written.error());
        return fail(UpdateFailure::Other);
    }
    platform::PackageFile& file = written.value();
    TRY(verify_release_signature(bytes_of(bytes), updater.pubkey, release.signature, release.version));
    if (!platform::looks_like_deb(bytes_of(bytes))) return fail(UpdateFailure::NotInstaller);
    auto name = platform::deb_package_name(file.path());
    if (!name.ok() || name.value() != "trelm") return fail(UpdateFailure::NotInstaller);
    auto launched = updater.launcher->launch(file.path(), file.signature_path(), release.version);
    if (!launched.ok()) {
        diagnostic(launched.error());
        return fail(UpdateFailure::Other);
    }
    file.keep();
    updater.end_process();
    return Unit{};
}

}  // namespace

Result<Unit, UpdateFailure> verify_release_signature(std::span<const unsigned char> file, std::string_view pubkey_base64,
                                                     std::string_view signature_base64, std::string_view version) {
    if (check_release_signature(file, pubkey_base64, signature_base64, version) != SignatureVerdict::Valid)
        return fail(UpdateFailure::Signature);
    return Unit{};
}

std::uint64_t progress_step(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return downloaded / step_bytes;
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(downloaded, std::uint64_t{100}, &product)) product = UINT64_MAX;
    return product / *total;
}

bool ProgressRule::due(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    std::uint64_t step = progress_step(downloaded, total);
    if (last_step_ && *last_step_ == step) return false;
    last_step_ = step;
    return true;
}

CommandResult<Unit> install_app_update(AppUpdater& state, const Updater& updater, const store::SharedStore& store,
                                       const std::string& version, const InstallEvents& send_install_progress) {
    if (state.busy.exchange(true))
        return fail(CommandError{app::ErrorKind::UpdateBusy, std::string(app::messages::update_busy)});
    BusyGuard guard{state.busy};
    std::optional<Release> release;
    {
        std::lock_guard lock(state.found_mutex);
        if (state.found_update && state.found_update->version == version) release = state.found_update;
    }
    if (!release) return fail(CommandError{app::ErrorKind::UpdateStale, std::string(messages::update_stale)});
    if (!updater.launcher || !updater.launcher->usable())
        return fail(CommandError{app::ErrorKind::UpdateUnsupported, std::string(messages::update_unsupported)});

    auto bytes = download(updater, *release, send_install_progress);
    if (!bytes.ok()) return fail(map_update_error(bytes.error(), UpdateContext::Download));
    auto verified = verify_release_signature(bytes_of(bytes.value()), updater.pubkey, release->signature, release->version);
    if (!verified.ok()) return fail(map_update_error(verified.error(), UpdateContext::Download));

    app::Json installing = app::Json::object();
    installing["kind"] = "installing";
    send_install_progress(installing);
    record_pending(store, release->version);
    auto installed = install(updater, *release, bytes.value());
    record_pending(store, std::nullopt);
    if (!installed.ok()) return fail(map_update_error(installed.error(), UpdateContext::Installation));
    return Unit{};
}

}  // namespace trelm::app_update
