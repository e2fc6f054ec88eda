// The window shell: one GTK window holding one WebKitWebView on an ephemeral context, which shows
// the embedded page from trelm://localhost/ and carries page calls and pictures to the back end.
#pragma once

#include <string>

#include "app/app.h"

namespace trelm::platform {

struct GtkShellOptions {
    // Lets WebKitWebDriver drive the window (end-to-end tests and the start-up benchmark only).
    bool automation = false;
};

class GtkShell final : public app::Shell {
public:
    explicit GtkShell(GtkShellOptions options) : options_(options) {}
    Result<int, std::string> run(app::App& app) override;

private:
    GtkShellOptions options_;
};

}  // namespace trelm::platform
