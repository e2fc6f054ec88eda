// Start-up, the setup hook and the road of a call from the shell to the dispatcher.
#include "app/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "account/account.h"
#include "achievements/achievements.h"
#include "app_update/app_update.h"
#include "platform/cache/cache_folder.h"
#include "platform/folders/folders.h"
#include "platform/opener/opener.h"
#include "media/store_lists.h"
#include "steam/steam.h"
#include "steam_tags/steam_tags.h"
#include "store/store.h"

namespace trelm::app {

App::App(AppContext context, std::shared_ptr<const PlatformServices> platform)
    : context_(std::move(context)),
      platform_(std::move(platform)),
      states_(std::make_shared<States>()),
      dispatcher_(build_command_table(), states_, platform_->task_hook) {
    // Update states are registered at construction, before setup runs.
    app_update::manage_update_states(*states_, context_, *platform_);
}

void App::setup() {
    // Setup may run only once; a second call panics.
    if (setup_done_) trelm_panic("le crochet de démarrage a déjà tourné");
    setup_done_ = true;
    setup_app(*states_, *platform_);
}

// Access is checked before the dispatcher sees the call, so a refused command never reaches it.
void App::deliver_call(Call call, const Caller& caller) {
    if (!command_allowed(call.command, caller)) {
        call.resolver.refuse(access_refusal(call.command));
        return;
    }
    // The resolver and name are copied before the call is moved into the dispatcher, so a command
    // it does not know can still be refused.
    Resolver resolver = call.resolver;
    std::string name = call.command;
    if (!dispatcher_.dispatch_command(std::move(call)))
        resolver.refuse("Command " + name + " not found");
}

void App::deliver_media(media::MediaRequest request, media::MediaResponder responder) {
    media::media_protocol_handler(*states_, std::move(request), std::move(responder));
}

namespace {

// A scripted answer wins over the window's dialog; the log sees every request either way.
std::shared_ptr<platform::SaveDialog> choose_save_dialog(const PlatformServices& services) {
    // A scripted dialog replaces the window's dialog when there is none or a scripted answer or
    // input is given; logging then wraps whichever was chosen.
    std::shared_ptr<platform::SaveDialog> dialog = services.save_dialog;
    if (!dialog || services.save_answer || services.save_in)
        dialog = platform::scripted_save_dialog({services.save_answer, services.save_in});
    if (services.dialog_log) dialog = platform::logged_save_dialog(std::move(dialog), *services.dialog_log);
    return dialog;
}

}  // namespace

void setup_app(States& states, const PlatformServices& services) {
    auto folders = std::make_shared<AppFolders>();
    auto data = platform::roaming_data_folder();
    // If the data folder cannot be found, the failure is only printed and database_path keeps its
    // default value.
    if (data.ok())
        folders->database_path = data.value() / "trelm" / "trelm.db";
    else
        std::fprintf(stderr, "trelm : dossier de données : %s\n", data.error().c_str());
    // The database is opened by the first user of the store, not here.
    auto shared_store = std::make_shared<store::SharedStore>();
    // The shared store must be registered before build_media_shared, which fetches it from states.
    shared_store->db_path = folders->database_path;
    states.manage(std::move(shared_store));
    folders->media_folder = platform::cache::media_dir();
    // One vault for both key holders; it reaches the secure store only on first use, from a
    // worker thread, so setup never waits on D-Bus.
    auto vault = std::make_shared<account::KeyVault>(platform::make_secret_store(services.vault));
    states.manage(std::make_shared<account::Credentials>(vault));
    auto artwork_credentials = std::make_shared<account::ArtworkCredentials>(vault);
    states.manage(artwork_credentials);
    auto media_shared = media::build_media_shared(folders->media_folder, *states.get<store::SharedStore>(),
                                                  artwork_credentials, services.endpoints);
    media_shared->achievement_reads = achievements::achievement_icon_reads();
    auto media_service = media::start_media_service(std::move(media_shared));
    media_service->store_lists = media::make_store_listings(services.endpoints, media_service->shared_state);
    states.manage(std::move(media_service));
    states.manage(achievements::make_achievement_service(services.endpoints));
    // Its own HTTP client, independent of every other service's.
    auto sync = std::make_shared<steam::SteamSync>();
    // The owned-games URL is the configured or shipped Steam Web API base followed by the
    // owned-games path.
    sync->owned_games_url = platform::service_base(services.endpoints, "steamWebApi",
                                                   steam::shipped_steam_web_api) +
                            std::string(steam::owned_games_path);
    sync->agent = std::make_shared<platform::HttpClient>();
    states.manage(std::move(sync));
    states.manage(steam_tags::make_tag_service(services.endpoints));
    states.manage(std::move(folders));
    // The headless shell writes links to its log file instead of handing them to the desktop.
    states.manage(std::make_shared<platform::LinkOpener>(services.opener_log
                                                              ? platform::log_link_opener(*services.opener_log)
                                                              : platform::gio_link_opener()));
    states.manage(choose_save_dialog(services));
}

namespace {

// Carries the worker thread's result back to run_app: either a context or the failure text.
struct ContextSlot {
    std::optional<AppContext> context;
    std::string failure;
};

void* build_context_thread(void* raw) {
    auto* slot = static_cast<ContextSlot*>(raw);
    auto context = build_app_context(embedded_frontend());
    if (context.ok())
        slot->context = std::move(context).value();
    else
        slot->failure = std::move(context).error();
    return nullptr;
}

// std::_Exit skips destructors and stdio flushing, so stderr is flushed first.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

void run_app(Shell& shell, std::shared_ptr<const PlatformServices> platform) {
    // Both shells wipe and compare secrets with libsodium, which wants its set-up first.
    if (sodium_init() < 0) fatal("libsodium indisponible");
    ContextSlot slot;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The context is built on a thread with an 8 MiB stack; a failed pthread_create is fatal.
    pthread_attr_setstacksize(&attributes, 8u * 1024 * 1024);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, build_context_thread, &slot);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
    // Joining before reading the slot keeps it valid on this stack and makes the worker's writes
    // visible.
    pthread_join(thread, nullptr);
    if (!slot.context) {
        std::fprintf(stderr,
                     "trelm : configuration : la création du contexte de l’application a échoué : %s\n",
                     slot.failure.c_str());
        std::fflush(stderr);
        // Exit status 101 marks a context failure, 1 any other fatal error, and otherwise the
        // shell's own status is used.
        std::_Exit(101);
    }

    App app(std::move(*slot.context), std::move(platform));
    auto status = shell.run(app);
    if (!status.ok()) fatal("échec du démarrage de l'application : " + status.error());
    // All output streams are flushed because std::_Exit does not do it.
    std::fflush(nullptr);
    std::_Exit(status.value());
}

}  // namespace trelm::app
