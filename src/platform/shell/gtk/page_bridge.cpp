// Page calls arrive on the main thread, which reads a long one's text on a worker and takes the
// call back to deliver it; their answers may come from any thread, are turned into their reply
// text there and posted back. The text reaches the page through the web extension,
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
#include <vector>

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

constexpr const char* unreadable_message = "message illisible : {cmd, args} attendu";

// A message at least this long is read on a worker thread: a backup preview or restore carries
// the whole file (up to 32 MiB), whose reading held the window for a noticeable time. Shorter
// ones are read at once, which costs less than the trip to a worker and back.
constexpr std::size_t read_at_once_limit = 64 * 1024;

// The message as text: its JSON, where each long string argument (the backup file) is left as
// null and travels apart as plain text. Writing a 15 MB string as JSON costs several times its
// plain copy, and both happen on the main thread.
struct MessageText {
    std::string json;
    std::vector<std::pair<std::string, std::string>> long_texts;  // argument name, its text
};

gdouble string_length(JSCValue* value) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    gdouble units = jsc_value_to_double(length);
    g_object_unref(length);
    return units;
}

// A string with a lone surrogate has no UTF-8 form; its JSON form makes the message unreadable,
// as it should, where its plain copy would be cut short.
bool well_formed(JSCValue* value) {
    JSCValue* answer = jsc_value_object_invoke_method(value, "isWellFormed", G_TYPE_NONE);
    bool well = answer != nullptr && jsc_value_to_boolean(answer);
    if (answer != nullptr) g_object_unref(answer);
    jsc_context_clear_exception(jsc_value_get_context(value));
    return well;
}

void take_long_texts(JSCValue* message, MessageText& out) {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    if (jsc_value_is_object(args) && !jsc_value_is_array(args)) {
        gchar** names = jsc_value_object_enumerate_properties(args);
        for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
            JSCValue* value = jsc_value_object_get_property(args, *name);
            if (jsc_value_is_string(value) && string_length(value) >= read_at_once_limit && well_formed(value)) {
                // As bytes: a NUL inside the text would end a C string.
                GBytes* bytes = jsc_value_to_string_as_bytes(value);
                gsize size = 0;
                const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                out.long_texts.emplace_back(*name, std::string(data != nullptr ? data : "", size));
                g_bytes_unref(bytes);
                JSCValue* null = jsc_value_new_null(jsc_value_get_context(args));
                jsc_value_object_set_property(args, *name, null);
                g_object_unref(null);
            }
            g_object_unref(value);
        }
        g_strfreev(names);
    }
    g_object_unref(args);
}

// Main thread: the value belongs to a script context of this thread.
std::optional<MessageText> page_message_text(JSCValue* message) {
    if (message == nullptr || !jsc_value_is_object(message)) return std::nullopt;
    MessageText out;
    take_long_texts(message, out);
    char* text = jsc_value_to_json(message, 0);
    if (text == nullptr) {
        jsc_context_clear_exception(jsc_value_get_context(message));
        return std::nullopt;
    }
    out.json = text;
    g_free(text);
    return out;
}

// The page sends {cmd: NAME, args: OBJECT}; anything else is answered with a plain text. Any
// thread.
Result<PageCall, std::string> read_page_call(MessageText text) {
    auto parsed = app::parse_json_capped(text.json);
    if (!parsed || !parsed->is_object()) return fail(std::string(unreadable_message));
    auto command = parsed->find("cmd");
    if (command == parsed->end() || !command->is_string()) return fail(std::string(unreadable_message));
    PageCall call{command->get<std::string>(), Json::object()};
    if (auto args = parsed->find("args"); args != parsed->end()) {
        if (!args->is_object()) return fail(std::string(unreadable_message));
        call.args = std::move(*args);
    }
    for (auto& [name, long_text] : text.long_texts) call.args[name] = std::move(long_text);
    return call;
}

// Main thread. `local`: the view showed the app origin when the message came.
void deliver_page_call(ShellState& state, HeldReply held, Result<PageCall, std::string> page_call, bool local) {
    std::string command = page_call.ok() ? page_call->command : std::string();
    // Runs on the answering thread, so the text is built there.
    auto answer_later = [state = &state, held, command = std::move(command)](app::Answer answer) {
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

    if (!page_call.ok()) return answer_later({false, Json(std::move(page_call).error()), std::nullopt});
    app::Call call;
    call.command = std::move(page_call->command);
    call.args = std::move(page_call->args);
    call.window = "main";
    call.resolver = app::Resolver(std::move(answer_later), app::Resolver::Form::ValueOrText);
    call.channels = state.channels;
    state.app->deliver_call(std::move(call), app::Caller{"main", local});
}

struct LongMessage {
    ShellState* state;
    HeldReply held;
    MessageText text;
    bool local;
};

void read_long_message(gpointer data, gpointer) {
    std::unique_ptr<LongMessage> message(static_cast<LongMessage*>(data));
    auto page_call = std::make_shared<Result<PageCall, std::string>>(read_page_call(std::move(message->text)));
    post_to_main_loop([state = message->state, held = std::move(message->held), page_call, local = message->local] {
        deliver_page_call(*state, held, std::move(*page_call), local);
    });
}

GThreadPool* long_message_readers() {
    static GThreadPool* pool = [] {
        GThreadPool* made = g_thread_pool_new(read_long_message, nullptr, 2, FALSE, nullptr);
        if (made == nullptr) trelm_panic("le pont de la page n'a pas pu démarrer un fil de lecture");
        return made;
    }();
    return pool;
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer data) {
    auto* state = static_cast<ShellState*>(data);
    HeldReply held = hold(reply);
    // The manager belongs to the one view, so the caller is always the window "main"; it is the
    // program's own page only while that view shows the app origin.
    bool local = state->view != nullptr && on_app_origin(webkit_web_view_get_uri(state->view));
    auto text = page_message_text(message);
    if (!text) {
        deliver_page_call(*state, std::move(held), fail(std::string(unreadable_message)), local);
    } else if (text->json.size() < read_at_once_limit && text->long_texts.empty()) {
        deliver_page_call(*state, std::move(held), read_page_call(std::move(*text)), local);
    } else {
        auto* long_message = new LongMessage{state, std::move(held), std::move(*text), local};
        // As everywhere in Trelm, a thread that cannot start ends the process.
        if (!g_thread_pool_push(long_message_readers(), long_message, nullptr))
            trelm_panic("le pont de la page n'a pas pu démarrer un fil de lecture");
    }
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
