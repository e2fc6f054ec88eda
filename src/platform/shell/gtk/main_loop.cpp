// g_idle_add_full rather than g_main_context_invoke: invoke runs the work at once on a thread that
// can acquire the default context, which is any thread once the loop has stopped.
#include "platform/shell/gtk/main_loop.h"

#include <glib.h>

namespace trelm::platform {
namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main_loop(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), destroy);
}

}  // namespace trelm::platform
