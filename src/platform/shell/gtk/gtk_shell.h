// The window shell: one GTK window holding one WebKitWebView on an ephemeral context, which shows
// the embedded page from trelm://localhost/ and carries page calls and pictures to the back end.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"

namespace trelm::platform {

struct GtkShellOptions {
    // Lets WebKitWebDriver drive the window (end-to-end tests and the start-up benchmark only).
    bool automation = false;
    // The test window's answer to the page's file input: a path, or "cancel"; WebKit's own
    // chooser when absent.
    std::optional<std::string> open_answer;
};

class GtkShell final : public app::Shell {
public:
    // Before any thread: it may set WebKit's painting mode in the environment.
    explicit GtkShell(GtkShellOptions options);
    Result<int, std::string> run(app::App& app) override;

private:
    GtkShellOptions options_;
};

}  // namespace trelm::platform
