// trelm-test-window: the window program as the end-to-end tests drive it. Besides --automation it
// takes the test shells' options (--endpoints, --vault, --save-answer, --save-in, --dialog-log,
// --update-pubkey, --installer-log), so the real window can meet a fake Steam Web API, a missing
// secure store, a scripted save dialog and a loopback update feed, and --open-answer
// PATH|cancel, which answers the page's file input. Built only with TRELM_TEST_WINDOW; never
// shipped.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "platform/shell/gtk/file_dialogs.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/test_options.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "trelm-test-window : %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage : trelm-test-window [--automation] [--endpoints FICHIER]"
                 " [--vault memory|secret-service|unavailable]\n"
                 "                          [--save-answer CHEMIN|cancel | --save-in DOSSIER] [--dialog-log FICHIER]"
                 " [--open-answer CHEMIN|cancel]\n"
                 "                          [--update-pubkey TEXTE] [--installer-log FICHIER]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    trelm::platform::GtkShellOptions options;
    auto platform = std::make_shared<trelm::app::PlatformServices>();
    platform->save_dialog = trelm::platform::gtk_save_dialog();
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--automation") {
            options.automation = true;
            continue;
        }
        if (option == "--open-answer") {
            if (i + 1 >= argc) usage(option + " attend une valeur");
            options.open_answer = argv[++i];
            continue;
        }
        auto shared = trelm::platform::take_test_option(argc, argv, i, *platform);
        if (!shared.ok()) usage(shared.error());
        if (!shared.value()) usage("option inconnue : " + option);
    }
    trelm::platform::GtkShell shell(options);
    trelm::app::run_app(shell, std::move(platform));
}
