// One page call as the shell hands it to the back end: name, argument object, calling window,
// a one-shot resolver usable from any thread, and the shell's port for progress channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_error.h"

namespace trelm::app {

using Json = nlohmann::ordered_json;

// Writes JSON for the page; invalid UTF-8 cannot reach the page as a thrown error.
std::string json_text(const Json& value);

// Reads one JSON document from outside (a page call, a test line, a feed), refusing it before it
// is built when it nests deeper than max_depth; nothing when it does not read.
std::optional<Json> parse_json_capped(std::string_view text, int max_depth = 128);

struct Answer {
    bool ok;     // true: the command's value; false: the error object or the shell's plain text
    Json value;
    // A large value the command wrote as JSON text itself (value is then null). Only sinks that
    // said they take text receive it; answer_value_text gives either form as text.
    std::optional<std::string> text;
};

// The answer's value as JSON text, whichever form it came in.
std::string answer_value_text(const Answer& answer);

// Answers a call exactly once. Copies share the one answer; the first wins, later ones are
// dropped (a second answer from the same code path is a bug, so it ends the process).
class Resolver {
public:
    using Sink = std::function<void(Answer)>;

    enum class Form { Value, ValueOrText };

    Resolver() = default;
    explicit Resolver(Sink sink, Form form = Form::Value);

    // True when the sink takes an answer already written as JSON text.
    bool takes_text() const;
    void resolve(Json value) const;
    // The value as JSON text the command wrote; for a sink that takes only values, it is read
    // back into a value first.
    void resolve_text(std::string json) const;
    void reject(Json value) const;
    void answer(CommandResult<Json> result) const;
    void refuse(std::string text) const { reject(Json(std::move(text))); }
    // For a task that broke off: answers unless an answer has already gone, and says which.
    bool answer_if_unanswered(CommandResult<Json> result) const;

private:
    struct Shared {
        Sink sink;
        Form form = Form::Value;
        std::atomic<bool> answered{false};
    };
    void deliver(Answer answer) const;
    std::shared_ptr<Shared> shared_;
};

// The shell's side of progress channels: delivers one payload ({index, message} or
// {index, end}) to the page's channel callback. Callable from any thread.
class ChannelPort {
public:
    virtual ~ChannelPort() = default;
    virtual void deliver(std::uint64_t channel_id, Json payload) = 0;
};

// The back end's end of one page channel; messages are numbered in sending order.
class Channel {
public:
    Channel(std::shared_ptr<ChannelPort> port, std::uint64_t id);
    void send(Json message);
    void end();
    std::uint64_t id() const { return id_; }

private:
    std::shared_ptr<ChannelPort> port_;
    std::uint64_t id_;
    std::uint64_t next_index_ = 0;
};

struct Call {
    std::string command;
    Json args = Json::object();
    std::string window;
    Resolver resolver;
    std::shared_ptr<ChannelPort> channels;
};

}  // namespace trelm::app
