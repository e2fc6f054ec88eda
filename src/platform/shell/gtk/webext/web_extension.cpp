// Runs inside WebKit's web process. The page names the custom schemes by their plain-http form,
// http://X.localhost/...; every such request is turned into X://localhost/... before it leaves,
// and any other request for the network is cancelled, so the page never reaches a real host.
// It also hides the command handler from every frame but the app origin's main frame, and hands
// that frame the answers the UI process sends beside their replies.
#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "answer_delivery.h"

namespace {

using trelm::platform::answer_delivery_function;
using trelm::platform::answer_delivery_name;
using trelm::platform::answer_file_type;
using trelm::platform::answer_text_type;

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

void report_exception(JSCContext* context, const char* what, const char* uri) {
    JSCException* exception = jsc_context_get_exception(context);
    if (exception == nullptr) return;
    g_printerr("trelm : module web : %s dans %s : %s\n", what, uri ? uri : "un cadre", jsc_exception_get_message(exception));
    jsc_context_clear_exception(context);
}

// The script context of the page's main frame while it shows the app origin, kept on the page by
// window-object-cleared: answers are handed to it and to nothing else.
constexpr const char* answer_context_key = "trelm-answer-context";

// The page's receiver for answers in the app page's context, or nullptr.
JSCValue* answer_receiver(WebKitWebPage* page, JSCContext*& context) {
    const char* uri = webkit_web_page_get_uri(page);
    context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), answer_context_key));
    if (context == nullptr || uri == nullptr || !starts_with(uri, app_origin_prefix)) return nullptr;
    JSCValue* receiver = jsc_context_get_value(context, answer_delivery_function);
    if (jsc_value_is_function(receiver)) return receiver;
    g_object_unref(receiver);
    return nullptr;
}

// The text of the UI process's memory file, copied once into the page's own string; or null.
JSCValue* read_answer(JSCContext* context, int fd, guint64 length) {
    struct stat file {};
    if (fd < 0 || fstat(fd, &file) != 0 || file.st_size < 0 || static_cast<guint64>(file.st_size) != length)
        return jsc_value_new_null(context);
    if (length == 0) return jsc_value_new_string(context, "");
    // Populated at once: faulting the pages in one by one under the copy costs more.
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) return jsc_value_new_null(context);
    GBytes* bytes = g_bytes_new_static(mapped, length);
    JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    munmap(mapped, length);
    return text;
}

// The answer's text as a string of the page's context, or null when it could not be read.
JSCValue* answer_text(JSCContext* context, GVariant* parameters, GUnixFDList* files, guint64& delivery) {
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE(answer_text_type))) {
        const char* text = nullptr;
        g_variant_get(parameters, "(t&s)", &delivery, &text);
        return jsc_value_new_string(context, text);
    }
    guint64 length = 0;
    g_variant_get(parameters, answer_file_type, &delivery, &length);
    int fd = files != nullptr && g_unix_fd_list_get_length(files) == 1 ? g_unix_fd_list_get(files, 0, nullptr) : -1;
    JSCValue* text = read_answer(context, fd, length);
    if (fd >= 0) close(fd);
    return text;
}

// The page waits for this once it has the reply naming the delivery, so it is called whatever
// happened to the file, with null when nothing could be read.
gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), answer_delivery_name) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    bool taken = false;
    JSCContext* context = nullptr;
    JSCValue* receiver = answer_receiver(page, context);
    if (receiver != nullptr && parameters != nullptr &&
        (g_variant_is_of_type(parameters, G_VARIANT_TYPE(answer_text_type)) ||
         g_variant_is_of_type(parameters, G_VARIANT_TYPE(answer_file_type)))) {
        guint64 delivery = 0;
        JSCValue* text = answer_text(context, parameters, webkit_user_message_get_fd_list(message), delivery);
        JSCValue* result = jsc_value_function_call(receiver, G_TYPE_DOUBLE, static_cast<double>(delivery),
                                                   JSC_TYPE_VALUE, text, G_TYPE_NONE);
        taken = result != nullptr && jsc_value_is_boolean(result) && jsc_value_to_boolean(result);
        if (result != nullptr) g_object_unref(result);
        g_object_unref(text);
        report_exception(context, "une réponse n'a pas pu être remise", webkit_web_page_get_uri(page));
    }
    if (receiver != nullptr) g_object_unref(receiver);
    webkit_user_message_send_reply(message, webkit_user_message_new(answer_delivery_name, g_variant_new_boolean(taken)));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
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

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    const char* uri = webkit_frame_get_uri(frame);
    bool app_page = uri != nullptr && starts_with(uri, app_origin_prefix);
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (webkit_frame_is_main_frame(frame)) {
        // The page holds this reference until its next document.
        g_object_set_data_full(G_OBJECT(page), answer_context_key, app_page ? context : nullptr, g_object_unref);
        if (app_page) return;
    }
    JSCValue* result = jsc_context_evaluate(context, hide_bridge, -1);
    if (result != nullptr) g_object_unref(result);
    report_exception(context, "le pont n'a pas pu être masqué", uri);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
