// The application core as the shells see it. A shell (the GTK window or the headless test
// shell) builds the window from the application record, runs the setup hook once on its loop
// thread before delivering anything, then hands every page call and media request to App.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/access.h"
#include "app/app_config.h"
#include "app/call.h"
#include "app/dispatcher.h"
#include "app/states.h"
#include "media/media.h"
#include "platform/dialog/dialog.h"

namespace trelm::app {

// What differs between the shipped program and the headless test shell. The shipped program
// keeps the defaults: fixed HTTPS hosts, the Secret Service, the real dialog and opener.
struct PlatformServices {
    std::map<std::string, std::string> endpoints;  // outside-service base addresses
    std::string vault = "secret-service";          // memory | secret-service | unavailable
    std::optional<std::string> save_answer;        // a path, or "cancel"
    std::optional<std::filesystem::path> save_in;  // the proposed name accepted in this folder
    std::optional<std::filesystem::path> dialog_log;
    // The window's save dialog; the test shells answer from save_answer or save_in instead.
    std::shared_ptr<platform::SaveDialog> save_dialog;
    std::optional<std::filesystem::path> opener_log;
    std::optional<std::string> update_pubkey;                 // in place of the release key
    std::optional<std::filesystem::path> installer_log;       // the recording installer launcher
    TaskHook task_hook;  // none in the shipped program
};

// Folders resolved by the setup hook; absent when they could not be resolved.
struct AppFolders {
    std::optional<std::filesystem::path> database_path;
    std::optional<std::filesystem::path> media_folder;
};

class App {
public:
    App(AppContext context, std::shared_ptr<const PlatformServices> platform);

    const AppContext& context() const { return context_; }
    const States& states() const { return *states_; }
    const PlatformServices& platform() const { return *platform_; }

    // The setup hook; the shell calls it once, on its loop thread, after creating the window.
    void setup();

    // Access check, then the dispatcher; a refused or unknown call is answered here.
    void deliver_call(Call call, const Caller& caller);

    void deliver_media(media::MediaRequest request, media::MediaResponder responder);

    // Waits for every spawned command task.
    void wait_idle() { dispatcher_.wait_idle(); }

private:
    AppContext context_;
    std::shared_ptr<const PlatformServices> platform_;
    std::shared_ptr<States> states_;
    Dispatcher dispatcher_;
    bool setup_done_ = false;
};

class Shell {
public:
    virtual ~Shell() = default;
    // Creates the window, calls app.setup() once on the loop thread, then delivers events until
    // the loop ends. Answers the loop's exit status, or the description of a start failure.
    virtual Result<int, std::string> run(App& app) = 0;
};

// Builds the application record on a thread with an 8 MiB stack, then runs the shell.
// Never returns: the process exits with the loop's status (101 when the record fails).
[[noreturn]] void run_app(Shell& shell, std::shared_ptr<const PlatformServices> platform);

// The setup hook's work on the shared states.
void setup_app(States& states, const PlatformServices& platform);

}  // namespace trelm::app
