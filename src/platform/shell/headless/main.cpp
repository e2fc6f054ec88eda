// trelm-headless: the test shell. Only it and the test build of the window take options that
// point Trelm at fakes.
//   --endpoints FILE   JSON object of outside-service base addresses
//   --vault memory|secret-service|unavailable
//   --save-answer PATH|cancel, --save-in DIR, --dialog-log FILE
//   --opener-log FILE
//   --update-pubkey TEXT  release key in place of the shipped one
//   --installer-log FILE  record installer launches instead of starting pkexec
#include <sodium.h>

#include <cstdio>
#include <iostream>

#include "app/app.h"
#include "platform/shell/headless/headless_shell.h"
#include "platform/shell/test_options.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "trelm-headless : %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage : trelm-headless [--endpoints FICHIER] [--vault memory|secret-service|unavailable]\n"
                 "                       [--save-answer CHEMIN|cancel | --save-in DOSSIER] [--dialog-log FICHIER]\n"
                 "                       [--opener-log FICHIER] [--update-pubkey TEXTE] [--installer-log FICHIER]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) usage("libsodium indisponible");
    auto platform = std::make_shared<trelm::app::PlatformServices>();
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        auto shared = trelm::platform::take_test_option(argc, argv, i, *platform);
        if (!shared.ok()) usage(shared.error());
        if (shared.value()) continue;
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(option + " attend une valeur");
            return argv[++i];
        };
        if (option == "--opener-log") {
            platform->opener_log = value();
        } else {
            usage("option inconnue : " + option);
        }
    }
    std::ios::sync_with_stdio(false);
    trelm::platform::HeadlessShell shell(std::cin, stdout);
    trelm::app::run_app(shell, std::move(platform));
}
