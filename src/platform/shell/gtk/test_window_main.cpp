// trelm-test-window: the window program as the end-to-end tests drive it. Besides --automation it
// takes the test shells' --endpoints, --vault, --update-pubkey and --installer-log, so the real
// window can meet a fake Steam Web API, a missing secure store and a loopback update feed. Built only with TRELM_TEST_WINDOW; never shipped.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/test_options.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "trelm-test-window : %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage : trelm-test-window [--automation] [--endpoints FICHIER]"
                 " [--vault memory|secret-service|unavailable]\n"
                 "                         [--update-pubkey TEXTE] [--installer-log FICHIER]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    trelm::platform::GtkShellOptions options;
    auto platform = std::make_shared<trelm::app::PlatformServices>();
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--automation") {
            options.automation = true;
            continue;
        }
        auto shared = trelm::platform::take_test_option(argc, argv, i, *platform);
        if (!shared.ok()) usage(shared.error());
        if (!shared.value()) usage("option inconnue : " + option);
    }
    trelm::platform::GtkShell shell(options);
    trelm::app::run_app(shell, std::move(platform));
}
