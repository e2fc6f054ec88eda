// Page calls arrive on the main thread; their answers may come from any thread, are turned into
// their reply text there and posted back before the reply is sent. The text crosses as one script
// string the page parses: building the value itself in this process cost seconds on large
// libraries and froze the window meanwhile. A large text goes to the page through the web
// extension and the reply only names it. A message counts as the program's own page only when the view is on the
// app origin; the web extension hides the handler from every other frame.
#include "platform/shell/gtk/page_bridge.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/shell/gtk/app_origin.h"
#include "platform/shell/gtk/main_loop.h"
#include "platform/shell/gtk/page_reply.h"
#include "platform/shell/gtk/webext/answer_delivery.h"

namespace trelm::platform {
namespace {

using app::Json;

using HeldReply = std::shared_ptr<WebKitScriptMessageReply>;

HeldReply hold(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    // The last holder may be a worker thread's copy of the resolver.
    return HeldReply(reply, [](WebKitScriptMessageReply* held) {
        post_to_main_loop([held] { webkit_script_message_reply_unref(held); });
    });
}

// WebKit (2.50) still reads a reply value after webkit_script_message_reply_return_value has
// returned: the value's storage is handed on to the web process later, off this thread. Releasing
// the value at once, as its documented ownership allows, freed that storage while WebKit used it,
// and the window died on the next large answer. Each value is kept long past the page's receipt;
// large answers no longer take this road, so what is kept is small.
constexpr guint reply_value_grace_ms = 15'000;

gboolean release_reply_value(gpointer value) {
    g_object_unref(value);
    return G_SOURCE_REMOVE;
}

// Main thread only: the JSON context is not shared. The bytes carry their length, so the text is
// read once, as it is, by JSC.
void send_reply(ShellState& state, WebKitScriptMessageReply* reply, std::string text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer held) { delete static_cast<std::string*>(held); }, owned);
    JSCValue* value = jsc_value_new_string_from_bytes(state.json_context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_timeout_add_full(G_PRIORITY_LOW, reply_value_grace_ms, release_reply_value, value, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Large answers: through the web extension

// The script-message reply copies its value several times, on this thread and over the IPC; a
// sealed memory file is written once on the answering thread and mapped by the web extension, so
// only its descriptor crosses. Small answers stay on the reply: one message.
constexpr std::size_t delivery_threshold = 64 * 1024;

void on_delivered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
    GVariant* taken = answer != nullptr ? webkit_user_message_get_parameters(answer) : nullptr;
    if (taken == nullptr || !g_variant_is_of_type(taken, G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(taken))
        std::fprintf(stderr, "trelm : pont de la page : une réponse n'a pas pu être remise par le module web (%s)\n",
                     error != nullptr ? error->message : "refusée");
    if (answer != nullptr) g_object_unref(answer);
    if (error != nullptr) g_error_free(error);
}

// Main thread. The text goes by the reply itself unless its memory file came (fd >= 0). The reply
// naming it leaves at once: the page waits for whichever of the two arrives last, and the
// extension hands it the text, or nothing it could read, in every case.
void hand_over(ShellState& state, HeldReply reply, std::string text, int fd, std::size_t length) {
    if (fd < 0 || state.view == nullptr) {
        if (fd >= 0) close(fd);
        send_reply(state, reply.get(), std::move(text));
        return;
    }
    std::uint64_t delivery = ++state.last_delivery;
    GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);
    GVariant* parameters = g_variant_new(answer_delivery_type, static_cast<guint64>(delivery), static_cast<guint64>(length));
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(answer_delivery_name, parameters, files);
    g_object_unref(files);
    webkit_web_view_send_message_to_page(state.view, message, nullptr, on_delivered, nullptr);
    char note[48];
    int written = std::snprintf(note, sizeof note, "{\"delivery\":%llu}", static_cast<unsigned long long>(delivery));
    send_reply(state, reply.get(), std::string(note, static_cast<std::size_t>(written)));
}

struct PageCall {
    std::string command;
    Json args;
};

// The page sends {cmd: NAME, args: OBJECT}; anything else is answered with a plain text.
Result<PageCall, std::string> read_page_call(JSCValue* message) {
    const char* unreadable = "message illisible : {cmd, args} attendu";
    if (message == nullptr || !jsc_value_is_object(message)) return fail(std::string(unreadable));
    char* text = jsc_value_to_json(message, 0);
    if (text == nullptr) {
        jsc_context_clear_exception(jsc_value_get_context(message));
        return fail(std::string(unreadable));
    }
    auto parsed = app::parse_json_capped(text);
    g_free(text);
    if (!parsed || !parsed->is_object()) return fail(std::string(unreadable));
    auto command = parsed->find("cmd");
    if (command == parsed->end() || !command->is_string()) return fail(std::string(unreadable));
    PageCall call{command->get<std::string>(), Json::object()};
    if (auto args = parsed->find("args"); args != parsed->end()) {
        if (!args->is_object()) return fail(std::string(unreadable));
        call.args = std::move(*args);
    }
    return call;
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    HeldReply held = hold(reply);
    auto page_call = read_page_call(message);
    std::string command = page_call.ok() ? page_call->command : std::string();
    // Runs on the answering thread, so the text is built there.
    auto answer_later = [state, held, command = std::move(command)](app::Answer answer) {
        bool ok = answer.ok;
        std::string value = reply_value(answer);
        std::size_t length = 0;
        int fd = value.size() >= delivery_threshold ? sealed_reply_file(ok, value, length) : -1;
        std::string text = fd < 0 ? page_reply_text(ok, value, command) : std::string();
        value = std::string();
        post_to_main_loop([state, held, text = std::move(text), fd, length]() mutable {
            hand_over(*state, std::move(held), std::move(text), fd, length);
        });
    };

    if (!page_call.ok()) {
        answer_later({false, Json(std::move(page_call).error()), std::nullopt});
        return TRUE;
    }
    // The manager belongs to the one view, so the caller is always the window "main"; it is the
    // program's own page only while that view shows the app origin.
    bool local = state->view != nullptr && on_app_origin(webkit_web_view_get_uri(state->view));
    app::Call call;
    call.command = std::move(page_call->command);
    call.args = std::move(page_call->args);
    call.window = "main";
    call.resolver = app::Resolver(std::move(answer_later), app::Resolver::Form::ValueOrText);
    call.channels = state->channels;
    state->app->deliver_call(std::move(call), app::Caller{"main", local});
    return TRUE;
}

// The function body is fixed text; the id and the payload (JSON text, parsed by the page) only
// ever travel as arguments.
constexpr const char* channel_delivery = "window.__TRELM_CHANNEL__(id, payload);";

class PageChannelPort final : public app::ChannelPort {
public:
    explicit PageChannelPort(ShellState& state) : state_(state) {}

    void deliver(std::uint64_t channel_id, Json payload) override {
        std::string text;
        append_ascii_json(text, app::json_text(payload));
        ShellState* state = &state_;
        post_to_main_loop([state, channel_id, text = std::move(text)] {
            if (state->view == nullptr || !on_app_origin(webkit_web_view_get_uri(state->view))) return;
            GVariantBuilder arguments;
            g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&arguments, "{sv}", "id", g_variant_new_double(static_cast<double>(channel_id)));
            g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(text.c_str()));
            webkit_web_view_call_async_javascript_function(state->view, channel_delivery, -1,
                                                           g_variant_builder_end(&arguments), nullptr,
                                                           nullptr, nullptr, nullptr, nullptr);
        });
    }

private:
    ShellState& state_;
};

}  // namespace

void connect_page_bridge(WebKitUserContentManager* manager, ShellState& state) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, bridge_handler_name,
                                                                                 nullptr))
        trelm_panic("le pont de la page n'a pas pu être enregistré");
    g_signal_connect(manager, "script-message-with-reply-received::trelm", G_CALLBACK(on_page_message), &state);
}

std::shared_ptr<app::ChannelPort> make_page_channel_port(ShellState& state) {
    return std::make_shared<PageChannelPort>(state);
}

}  // namespace trelm::platform
