// trelm-headless: the test shell. Only it and the test build of the window take options that
// point Trelm at fakes.
//   --endpoints FILE   JSON object of outside-service base addresses
//   --vault memory|secret-service|unavailable
//   --save-answer PATH|cancel, --save-in DIR, --dialog-log FILE
//   --opener-log FILE
//   --update-pubkey TEXT  release key in place of the shipped one
//   --installer-log FILE  record installer launches instead of starting pkexec
//   --throwing-task NAME  the first task of command NAME throws std::bad_alloc (repeatable)
#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>
#include <set>

#include "app/app.h"
#include "platform/shell/headless/headless_shell.h"
#include "platform/shell/test_options.h"

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "trelm-headless : %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage : trelm-headless [--endpoints FICHIER] [--vault memory|secret-service|unavailable]\n"
                 "                       [--save-answer CHEMIN|cancel | --save-in DOSSIER] [--dialog-log FICHIER]\n"
                 "                       [--opener-log FICHIER] [--update-pubkey TEXTE] [--installer-log FICHIER]\n"
                 "                       [--throwing-task COMMANDE]...\n");
    std::exit(2);
}

// Commands whose next task throws, each once.
struct ThrowingTasks {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;

    void operator()(std::string_view command) {
        std::lock_guard lock(mutex);
        auto found = names.find(command);
        if (found == names.end()) return;
        names.erase(found);
        throw std::bad_alloc();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) usage("libsodium indisponible");
    auto platform = std::make_shared<trelm::app::PlatformServices>();
    auto throwing = std::make_shared<ThrowingTasks>();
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
        } else if (option == "--throwing-task") {
            throwing->names.insert(value());
            platform->task_hook = [throwing](std::string_view command) { (*throwing)(command); };
        } else {
            usage("option inconnue : " + option);
        }
    }
    std::ios::sync_with_stdio(false);
    trelm::platform::HeadlessShell shell(std::cin, stdout);
    trelm::app::run_app(shell, std::move(platform));
}
