// Page calls arrive on the main thread; their answers may come from any thread, are turned into
// their reply text there and posted back. The text reaches the page through the web extension,
// which makes it a string of the page's own, and the script-message reply only names it: this
// process builds no script value but a number. A message counts as the program's own page only
// when the view is on the app origin; the web extension hides the handler from every other frame.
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

// webkit_script_message_reply_return_value (WebKit 2.50) reads the value under WebKit's own
// script context, whatever context made it: a string made in ours was a cell of another JS heap,
// and its storage was freed twice after a few dozen replies (the allocator's "Alloc bit not set"
// panic in this process). So every answer's text goes to the page through the web extension, and
// the reply carries only the number naming it: a plain number is no cell of any heap.
void send_reply_number(ShellState& state, WebKitScriptMessageReply* reply, std::uint64_t delivery) {
    JSCValue* value = jsc_value_new_number(state.reply_context, static_cast<double>(delivery));
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// ---------------------------------------------------------------------------------------------
// Answers: through the web extension

// The script-message reply copies its value several times, on this thread and over the IPC; a
// large answer is written once into a sealed memory file on the answering thread and mapped by the
// web extension, so only its descriptor crosses. A small one travels inside the message itself.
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

// Main thread. The text is in its memory file when one came (fd >= 0), else in `text`. The reply
// naming it leaves at once: the page waits for whichever of the two arrives last, and the
// extension hands it the text, or nothing it could read, in every case. With the view gone there
// is no page to answer; the dropped reply ends the call.
void hand_over(ShellState& state, HeldReply reply, std::string text, int fd, std::size_t length) {
    if (state.view == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    std::uint64_t delivery = ++state.last_delivery;
    WebKitUserMessage* message = nullptr;
    if (fd >= 0) {
        GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);
        GVariant* parameters = g_variant_new(answer_file_type, static_cast<guint64>(delivery), static_cast<guint64>(length));
        message = webkit_user_message_new_with_fd_list(answer_delivery_name, parameters, files);
        g_object_unref(files);
    } else {
        // The text is ASCII JSON (every other character escaped), so a valid GVariant string.
        message = webkit_user_message_new(answer_delivery_name,
                                          g_variant_new(answer_text_type, static_cast<guint64>(delivery), text.c_str()));
    }
    webkit_web_view_send_message_to_page(state.view, message, nullptr, on_delivered, nullptr);
    send_reply_number(state, reply.get(), delivery);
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
