// Runs inside WebKit's web process. The page names the custom schemes by their plain-http form,
// http://X.localhost/...; every such request is turned into X://localhost/... before it leaves,
// and any other request for the network is cancelled, so the page never reaches a real host.
// It also hides the command handler from every frame but the app origin's main frame.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>

namespace {

constexpr std::string_view app_origin_prefix = "trelm://localhost/";

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool is_label(std::string_view label) {
    if (label.empty()) return false;
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// http://X.localhost/path?query -> X://localhost/path?query; no port and no user part, since the
// URL parser has already lower-cased the host and dropped a default port.
std::string loopback_alias(std::string_view uri) {
    constexpr std::string_view http = "http://";
    constexpr std::string_view localhost = ".localhost";
    if (!starts_with(uri, http)) return {};
    std::string_view rest = uri.substr(http.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.size() <= localhost.size() ||
        authority.substr(authority.size() - localhost.size()) != localhost)
        return {};
    std::string_view label = authority.substr(0, authority.size() - localhost.size());
    if (!is_label(label)) return {};
    std::string_view tail = rest.substr(authority.size());
    std::string alias(label);
    alias += "://localhost";
    if (tail.empty() || tail.front() != '/') alias += '/';
    alias += tail;
    return alias;
}

// Schemes that never leave the machine: the program's own, and the page's in-memory ones.
bool stays_local(std::string_view uri) {
    for (std::string_view scheme : {"trelm:", "trelm-media:", "ipc:", "data:", "blob:", "about:"})
        if (starts_with(uri, scheme)) return true;
    return false;
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr) return TRUE;
    std::string alias = loopback_alias(uri);
    if (!alias.empty()) {
        webkit_uri_request_set_uri(request, alias.c_str());
        return FALSE;
    }
    return stays_local(uri) ? FALSE : TRUE;  // TRUE cancels the request
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

// Runs before any script of the new document. The UI process cannot tell which frame posted a
// message, so other frames lose the handler: window.webkit itself is read-only, but its
// messageHandlers getter lives on this frame's own prototype and can be removed for good.
constexpr const char* hide_bridge = R"(
'use strict';
(() => {
    const namespace = globalThis.webkit;
    if (namespace === undefined) return;
    delete Object.getPrototypeOf(namespace).messageHandlers;
    Object.defineProperty(namespace, 'messageHandlers', {value: undefined, writable: false, configurable: false});
})();
)";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    const char* uri = webkit_frame_get_uri(frame);
    if (webkit_frame_is_main_frame(frame) && uri != nullptr && starts_with(uri, app_origin_prefix)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* result = jsc_context_evaluate(context, hide_bridge, -1);
    if (result != nullptr) g_object_unref(result);
    if (jsc_context_get_exception(context) != nullptr) {
        g_printerr("trelm : module web : le pont n'a pas pu être masqué dans %s : %s\n", uri ? uri : "un cadre", jsc_exception_get_message(jsc_context_get_exception(context)));
        jsc_context_clear_exception(context);
    }
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
