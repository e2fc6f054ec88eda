// Protocol, one object per line:
//   {"id": X, "cmd": NAME, "args": {...}, "window"?: LABEL, "remote"?: true}
//   {"id": X, "media": ADDRESS, "method"?: "GET", "window"?: LABEL}
// Answers: {"id": X, "ok": V} | {"id": X, "error": V}; media {"id", "status", "headers",
// "bodyLength", "bodySha256"}; channel messages {"id": X, "channel": {...}} before the answer.
// A line that is not such an object gets {"id": null, "error": "…"} and the shell goes on.
#include "platform/shell/headless/headless_shell.h"

#include <sodium.h>

#include <string>

namespace trelm::platform {
namespace {

using app::Json;

// 32 digest bytes become 64 lowercase hex characters plus the terminator that sodium_bin2hex
// writes. An empty body still gets the hash of empty input.
std::string hex_sha256(const std::string& body) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Channel messages of one call are written under that call's id.
class LineChannelPort final : public app::ChannelPort {
public:
    LineChannelPort(Json id, std::function<void(const Json&)> write)
        : id_(std::move(id)), write_(std::move(write)) {}
    // The channel number is ignored: every message is written under the id of the call that
    // created this port.
    void deliver(std::uint64_t, Json payload) override {
        Json line = Json::object();
        line["id"] = id_;
        line["channel"] = std::move(payload);
        write_(line);
    }

private:
    Json id_;
    std::function<void(const Json&)> write_;
};

}  // namespace

HeadlessShell::HeadlessShell(std::istream& input, std::FILE* output)
    : input_(input), output_(output) {}

void HeadlessShell::write_line(const Json& object) { write_text_line(app::json_text(object)); }

// The text is taken by value so the newline can be appended in place. The lock keeps lines written
// from worker threads whole, and the flush lets the reader see each line as soon as it is written.
void HeadlessShell::write_text_line(std::string text) {
    text += '\n';
    std::lock_guard lock(output_mutex_);
    std::fwrite(text.data(), 1, text.size(), output_);
    std::fflush(output_);
}

// Called before a request is handed to the app, so its answer can never decrement first and wrap
// the unsigned count below zero.
void HeadlessShell::begin_request() {
    std::lock_guard lock(pending_mutex_);
    ++pending_;
}

void HeadlessShell::end_request() {
    std::lock_guard lock(pending_mutex_);
    if (--pending_ == 0) pending_done_.notify_all();
}

// The predicate covers spurious wakeups and returns at once when nothing is pending.
void HeadlessShell::wait_answered() {
    std::unique_lock lock(pending_mutex_);
    pending_done_.wait(lock, [&] { return pending_ == 0; });
}

// Every refusal writes one line with a null id and returns before begin_request, so a rejected
// line never touches the pending count.
void HeadlessShell::handle_line(app::App& app, const std::string& line) {
    auto refuse_line = [&](std::string why) {
        Json answer = Json::object();
        answer["id"] = nullptr;
        answer["error"] = std::move(why);
        write_line(answer);
    };
    // Lines holding only spaces, tabs or carriage returns get no answer at all; for example, a
    // bare "\r" from CRLF input is skipped silently.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto parsed = app::parse_json_capped(line);
    if (!parsed || !parsed->is_object()) return refuse_line("ligne illisible : un objet JSON est attendu");
    Json& request = *parsed;
    if (!request.contains("id")) return refuse_line("ligne sans \"id\"");
    // Any JSON value is accepted as the id (number, string, null, object) and echoed back
    // unchanged.
    Json id = request["id"];

    std::string window = "main";
    if (request.contains("window")) {
        if (!request["window"].is_string()) return refuse_line("\"window\" doit être un texte");
        window = request["window"].get<std::string>();
    }

    // A line that has "media" is served as a media request even if it also carries "cmd".
    if (request.contains("media")) {
        if (!request["media"].is_string()) return refuse_line("\"media\" doit être un texte");
        std::string method = "GET";
        if (request.contains("method")) {
            if (!request["method"].is_string()) return refuse_line("\"method\" doit être un texte");
            method = request["method"].get<std::string>();
        }
        begin_request();
        media::MediaRequest media_request{window, method, request["media"].get<std::string>()};
        // The callback captures this and may run on any thread. run keeps the shell alive until it
        // fires by waiting in wait_answered.
        app.deliver_media(std::move(media_request), [this, id](media::MediaResponse response) {
            Json answer = Json::object();
            answer["id"] = id;
            answer["status"] = response.status;
            Json headers = Json::array();
            for (auto& [name, value] : response.headers) headers.push_back(Json::array({name, value}));
            answer["headers"] = std::move(headers);
            // Only the body's length and SHA-256 are reported, never its bytes. For an empty body,
            // bodyLength is 0.
            answer["bodyLength"] = response.body.size();
            answer["bodySha256"] = hex_sha256(response.body);
            write_line(answer);
            end_request();
        });
        return;
    }

    if (!request.contains("cmd") || !request["cmd"].is_string())
        return refuse_line("ligne sans \"cmd\" ni \"media\"");
    Json args = Json::object();
    if (request.contains("args")) {
        if (!request["args"].is_object()) return refuse_line("\"args\" doit être un objet");
        args = std::move(request["args"]);
    }
    bool remote = false;
    if (request.contains("remote")) {
        if (!request["remote"].is_boolean()) return refuse_line("\"remote\" doit être un booléen");
        remote = request["remote"].get<bool>();
    }

    begin_request();
    app::Call call;
    call.command = request["cmd"].get<std::string>();
    call.args = std::move(args);
    call.window = window;
    // Channel lines go through the same locked writer as answers, so they never interleave
    // mid-line with other output.
    call.channels = std::make_shared<LineChannelPort>(id, [this](const Json& l) { write_line(l); });
    call.resolver = app::Resolver(
        [this, id](app::Answer answer) {
            // Under ValueOrText an answer arrives either as finished JSON text or as a Json value.
            // The text is spliced in raw, so it must already be valid JSON.
            if (answer.text) {
                // The same line as for a value, without reading a large answer back in.
                write_text_line("{\"id\":" + app::json_text(id) + ",\"ok\":" + *answer.text + "}");
            } else {
                Json line = Json::object();
                line["id"] = id;
                // The key follows answer.ok: "ok" for success, "error" otherwise.
                line[answer.ok ? "ok" : "error"] = std::move(answer.value);
                write_line(line);
            }
            end_request();
        },
        app::Resolver::Form::ValueOrText);
    // The "remote" flag is passed inverted as the Caller's second field, so a line without
    // "remote" gives true.
    app.deliver_call(std::move(call), app::Caller{window, !remote});
}

// Reads until end of input, one line per request. A bad line never ends the loop, and this
// function returns 0 in every case.
Result<int, std::string> HeadlessShell::run(app::App& app) {
    app.setup();
    std::string line;
    while (std::getline(input_, line)) {
        handle_line(app, line);
        // A line may carry a key; its copy in the parsed arguments is wiped by the command.
        sodium_memzero(line.data(), line.size());
    }
    // Blocks after end of input until every pending answer is written, so no callback outlives the
    // shell or writes after the program ends.
    wait_answered();
    return 0;
}

}  // namespace trelm::platform
