// trelm: the window program. Its one option, --automation, lets WebKitWebDriver drive the window;
// the shipped program is started without it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "platform/shell/gtk/file_dialogs.h"
#include "platform/shell/gtk/gtk_shell.h"

namespace {

// Walks every argument after the program name. Only "--automation" is accepted. Any other argument
// prints the error and the usage line to stderr and ends the process with status 2, before any
// shell exists. With no arguments the default options are returned.
trelm::platform::GtkShellOptions read_options(int argc, char** argv) {
    trelm::platform::GtkShellOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--automation") {
            options.automation = true;
            continue;
        }
        std::fprintf(stderr, "trelm : options : option inconnue : %s\n", argv[i]);
        std::fprintf(stderr, "usage : trelm [--automation]\n");
        std::exit(2);
    }
    return options;
}

}  // namespace

// Builds the shell from the parsed options and gives the app a services object whose save dialog
// is the GTK one. It then hands control to run_app, and the function is declared never to return.
[[noreturn]] void app_main(trelm::platform::GtkShellOptions options) {
    trelm::platform::GtkShell shell(options);
    auto platform = std::make_shared<trelm::app::PlatformServices>();
    platform->save_dialog = trelm::platform::gtk_save_dialog();
    trelm::app::run_app(shell, std::move(platform));
}

int main(int argc, char** argv) { app_main(read_options(argc, argv)); }
