// Hands work to the GTK main loop from any thread. The work always runs later, from the loop,
// never inline: a caller on a worker thread cannot end up touching GTK, and a caller that holds
// a lock never waits for the main thread.
#pragma once

#include <functional>

namespace trelm::platform {

void post_to_main_loop(std::function<void()> work);

}  // namespace trelm::platform
