// The two schemes the shell answers: "trelm" serves the embedded page under its security policy,
// "trelm-media" passes each request to the media handler and finishes it from the main loop.
#pragma once

#include "platform/shell/gtk/shell_state.h"

namespace trelm::platform {

// Also marks trelm, trelm-media and ipc as secure and CORS-enabled.
void register_schemes(WebKitWebContext* context, ShellState& state);

}  // namespace trelm::platform
