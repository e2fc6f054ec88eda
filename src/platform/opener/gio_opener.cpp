// The desktop's handler through GIO. The handler is looked up first, so "nothing opens this
// scheme" is told apart from "the handler was found but failed"; GIO starts the handler's
// program directly with the link as one argument, never through a shell.
#include <gio/gio.h>

#include "platform/opener/opener.h"

namespace trelm::platform {

LinkOpener gio_link_opener() {
    return [](std::string_view link) -> OpenResult {
        if (!is_program_link(link)) return fail(OpenError::Failed);
        const std::string uri(link);
        char* scheme = g_uri_parse_scheme(uri.c_str());
        GAppInfo* handler = scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
        g_free(scheme);
        if (!handler) return fail(OpenError::HandlerMissing);
        g_object_unref(handler);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            g_clear_error(&error);
            return fail(OpenError::Failed);
        }
        return Unit{};
    };
}

}  // namespace trelm::platform
