// What the GTK shell's callbacks share. One instance lives for the whole of GtkShell::run, on the
// main thread; callbacks reach it only from the main loop (workers go through post_to_main_loop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "app/app.h"

namespace trelm::platform {

struct ShellState {
    app::App* app = nullptr;
    GtkWidget* window = nullptr;
    // Cleared when the window goes; work posted earlier checks it before touching the page.
    WebKitWebView* view = nullptr;
    // Only makes the numbers the replies carry; never runs page code.
    JSCContext* reply_context = nullptr;
    std::shared_ptr<app::ChannelPort> channels;
    // The number of the last answer handed to the web extension.
    std::uint64_t last_delivery = 0;
    std::string web_extension_folder;
};

// The label the back end knows a request's view by: "main" for the one window, "" otherwise.
inline const char* window_label(const ShellState& state, WebKitWebView* view) {
    return view != nullptr && view == state.view ? "main" : "";
}

}  // namespace trelm::platform
