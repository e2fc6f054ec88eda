// A WebKitURISchemeRequest must be finished on the main thread; the media handler may answer
// from a worker, so its requests are held (one reference each) until the answer is posted back.
#include "platform/shell/gtk/scheme_handlers.h"

#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/gtk/app_origin.h"
#include "platform/shell/gtk/main_loop.h"

namespace trelm::platform {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Hands the body to the response without copying it: the string moves to the heap, and the GBytes
// frees it through the lambda once the stream drops its last reference.
void finish(WebKitURISchemeRequest* request, int status, const Headers& headers, std::string body) {
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); },
                                               owned);
    gsize length = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The memory stream keeps its own reference to the bytes, so this one can go at once.
    g_bytes_unref(bytes);

    // The response gets the exact length of the body. An empty body gives length 0.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::optional<std::string> content_type;
    for (const auto& [name, value] : headers) {
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
        // Content-Type is matched case-insensitively. If it appears twice, the last value wins,
        // yet both are still sent as headers.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
    }
    // With no Content-Type among the headers, the response's content type is left unset.
    if (content_type) webkit_uri_scheme_response_set_content_type(response, content_type->c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// ---------------------------------------------------------------------------------------------
// trelm: the embedded page

void serve_app_file(WebKitURISchemeRequest* request, gpointer data) {
    // The ShellState passed in register_schemes; it must outlive every request that reaches this
    // handler.
    auto* state = static_cast<ShellState*>(data);
    const app::AppContext& context = state->app->context();
    Headers headers = {{"Content-Security-Policy", context.csp_header}};

    // A request off the app origin, or from a view other than the shell's own, gets the same bare
    // 404 as a missing file. Every reply here, errors included, carries the security policy
    // header.
    bool ours = on_app_origin(webkit_uri_scheme_request_get_uri(request)) &&
                webkit_uri_scheme_request_get_web_view(request) == state->view;
    if (!ours) {
        headers.emplace_back("Content-Type", "text/plain");
        return finish(request, 404, headers, {});
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A null method is treated as GET. Any other method gets 405.
    if (method != nullptr && g_strcmp0(method, "GET") != 0) {
        headers.emplace_back("Content-Type", "text/plain");
        return finish(request, 405, headers, {});
    }
    // The path never carries the query part.
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is served as the root "/". An asset the context cannot serve gets 404.
    auto asset = context.serve(path != nullptr ? path : "/");
    if (!asset) {
        headers.emplace_back("Content-Type", "text/plain");
        return finish(request, 404, headers, {});
    }
    headers.emplace_back("Content-Type", std::string(asset->mime));
    // The asset body is moved through to finish, so the file is not copied again on its way to the
    // stream.
    finish(request, 200, headers, std::move(asset->body));
}

// ---------------------------------------------------------------------------------------------
// trelm-media: pictures, answered by the media handler now or later from a worker

using HeldRequest = std::shared_ptr<WebKitURISchemeRequest>;

// Takes one extra reference that the shared pointer releases. The unref is posted back to the main
// loop because the last copy may be destroyed on a worker.
HeldRequest hold(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    // The last holder may be a worker thread's copy of the responder.
    return HeldRequest(request, [](WebKitURISchemeRequest* held) {
        post_to_main_loop([held] { g_object_unref(held); });
    });
}

void serve_media(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    media::MediaRequest media_request;
    // The label is "main" only for the shell's own view, so a request from any other view reaches
    // the media handler with "".
    media_request.window = window_label(*state, webkit_uri_scheme_request_get_web_view(request));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    media_request.method = method != nullptr ? method : "GET";
    media_request.uri = webkit_uri_scheme_request_get_uri(request);

    HeldRequest held = hold(request);
    // The responder may run now on the main thread or later on a worker. Either way finish is
    // posted to the main loop. Each lambda copies held, so the request stays referenced until the
    // posted closure has run and been destroyed.
    state->app->deliver_media(std::move(media_request), [held](media::MediaResponse response) {
        post_to_main_loop([held, response = std::move(response)]() mutable {
            finish(held.get(), response.status, response.headers, std::move(response.body));
        });
    });
}

}  // namespace

// The state is registered with no destroy notify, so it must outlive the context's scheme
// handlers.
void register_schemes(WebKitWebContext* context, ShellState& state) {
    webkit_web_context_register_uri_scheme(context, app_scheme, serve_app_file, &state, nullptr);
    webkit_web_context_register_uri_scheme(context, "trelm-media", serve_media, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {app_scheme, "trelm-media", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

}  // namespace trelm::platform
