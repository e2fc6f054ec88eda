// Resolver and channel plumbing shared by both shells.
#include "app/call.h"

namespace trelm::app {

std::optional<Json> parse_json_capped(std::string_view text, int max_depth) {
    bool too_deep = false;
    // The callback sees a container's start at its parent's depth, so depth + 1 counts nesting
    // levels: with max_depth 2, [[1]] is read and [[[1]]] is refused. Once too deep, every later
    // event is discarded as well.
    auto callback = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth + 1 > max_depth)
            too_deep = true;
        return !too_deep;
    };
    // Exceptions are off, so a syntax error yields a discarded value instead of a throw.
    Json value = Json::parse(text.begin(), text.end(), callback, false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

std::string json_text(const Json& value) {
    // Compact output without ASCII escaping; invalid UTF-8 is replaced instead of raising an
    // exception.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string answer_value_text(const Answer& answer) {
    return answer.text ? *answer.text : json_text(answer.value);
}

Resolver::Resolver(Sink sink, Form form) : shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
    shared_->form = form;
}

bool Resolver::takes_text() const { return shared_ && shared_->form == Form::ValueOrText; }

void Resolver::resolve_text(std::string json) const {
    // A sink that takes text gets the string as is, with a null value; any other sink gets it
    // parsed, and unreadable text ends the process.
    if (takes_text()) return deliver({true, Json(), std::move(json)});
    Json value = Json::parse(json, nullptr, false);
    if (value.is_discarded()) trelm_panic("réponse JSON illisible");
    resolve(std::move(value));
}

void Resolver::deliver(Answer answer) const {
    if (!shared_) trelm_panic("réponse sans destinataire");
    if (shared_->answered.exchange(true)) trelm_panic("appel répondu deux fois");
    // Moving the sink out releases whatever it captured as soon as the one answer has gone.
    auto sink = std::move(shared_->sink);
    sink(std::move(answer));
}

void Resolver::resolve(Json value) const { deliver({true, std::move(value), std::nullopt}); }

void Resolver::reject(Json value) const { deliver({false, std::move(value), std::nullopt}); }

void Resolver::answer(CommandResult<Json> result) const {
    if (result.ok())
        resolve(std::move(result).value());
    else
        reject(command_error_to_json(std::move(result).error()));
}

bool Resolver::answer_if_unanswered(CommandResult<Json> result) const {
    // Unlike deliver, a second answer or a default-constructed resolver is reported through the
    // return value instead of ending the process, and the answer always goes as a value, never as
    // text.
    if (!shared_ || shared_->answered.exchange(true)) return false;
    auto sink = std::move(shared_->sink);
    if (result.ok())
        sink({true, std::move(result).value(), std::nullopt});
    else
        sink({false, command_error_to_json(std::move(result).error()), std::nullopt});
    return true;
}

Channel::Channel(std::shared_ptr<ChannelPort> port, std::uint64_t id)
    : port_(std::move(port)), id_(id) {}

void Channel::send(Json message) {
    Json payload = Json::object();
    // Each send and end takes the next index, even with no port, so two sends followed by end
    // carry 0, 1 and 2.
    payload["index"] = next_index_++;
    payload["message"] = std::move(message);
    if (port_) port_->deliver(id_, std::move(payload));
}

void Channel::end() {
    Json payload = Json::object();
    payload["index"] = next_index_++;
    payload["end"] = true;
    if (port_) port_->deliver(id_, std::move(payload));
}

}  // namespace trelm::app
