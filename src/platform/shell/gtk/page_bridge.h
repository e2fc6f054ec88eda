// The page's door to the back end: the "trelm" script-message handler, whose promise resolves
// with the number naming the answer, whose text, {ok: VALUE} or {error: VALUE}, the web extension
// hands the page beside it; and the port that feeds progress channels to the page.
#pragma once

#include "platform/shell/gtk/shell_state.h"

namespace trelm::platform {

inline constexpr const char* bridge_handler_name = "trelm";

void connect_page_bridge(WebKitUserContentManager* manager, ShellState& state);

std::shared_ptr<app::ChannelPort> make_page_channel_port(ShellState& state);

}  // namespace trelm::platform
