// Strict JSON reading on nlohmann's SAX interface: the DOM would hide a repeated key and the
// written form of a number, and it skips a byte-order mark. The reader builds its own small tree.
#include "app/strict_json.h"

#include <charconv>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace trelm::app {
namespace {

using nlohmann::json;

// Above this many members an object gets a key index, so that wide objects (a tag catalog, a
// client's collection file) stay linear to read while small ones allocate nothing more.
constexpr std::size_t indexed_object_size = 16;

class TreeBuilder : public nlohmann::json_sax<json> {
public:
    explicit TreeBuilder(const StrictJsonOptions& options) : options_(options) {}

    std::optional<JsonValue> root;

    bool null() override { return put(JsonValue{}); }
    bool boolean(bool value) override {
        JsonValue v;
        v.kind = JsonValue::Kind::Boolean;
        v.boolean = value;
        return put(std::move(v));
    }
    bool number_integer(number_integer_t value) override {
        // nlohmann reports a number as signed only when it was written with a minus sign.
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        std::string written(digits, end);
        if (value == 0) written = "-0";
        return put_number(std::move(written));
    }
    bool number_unsigned(number_unsigned_t value) override {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return put_number(std::string(digits, end));
    }
    bool number_float(number_float_t, const string_t& written) override { return put_number(written); }
    bool string(string_t& value) override {
        JsonValue v;
        v.kind = JsonValue::Kind::String;
        v.text = std::move(value);
        return put(std::move(v));
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(JsonValue::Kind::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonValue::Kind::Array); }
    bool end_array() override { return close(); }

    bool key(string_t& value) override {
        stack_.back().key = std::move(value);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        JsonValue value;
        std::string key;
        std::unordered_map<std::string, std::size_t> index;  // filled once the object is wide
    };

    bool put_number(std::string written) {
        JsonValue v;
        v.kind = JsonValue::Kind::Number;
        v.text = std::move(written);
        return put(std::move(v));
    }

    bool open(JsonValue::Kind kind) {
        if (stack_.size() + 1 >= options_.depth_limit) return false;
        Frame frame;
        frame.value.kind = kind;
        stack_.push_back(std::move(frame));
        return true;
    }

    bool close() {
        JsonValue done = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(done));
    }

    bool put(JsonValue value) {
        if (stack_.empty()) {
            root = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (top.value.kind == JsonValue::Kind::Array) {
            top.value.items.push_back(std::move(value));
            return true;
        }
        return put_member(top, std::move(value));
    }

    bool put_member(Frame& top, JsonValue value) {
        auto& members = top.value.members;
        std::optional<std::size_t> earlier;
        if (top.index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == top.key) earlier = i;
        } else if (auto found = top.index.find(top.key); found != top.index.end()) {
            earlier = found->second;
        }
        if (earlier) {
            if (options_.refuse_repeated_keys) return false;
            members[*earlier].second = std::move(value);
            return true;
        }
        if (!top.index.empty()) top.index.emplace(top.key, members.size());
        members.emplace_back(std::move(top.key), std::move(value));
        if (top.index.empty() && members.size() >= indexed_object_size) {
            top.index.reserve(members.size() * 2);
            for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
        }
        return true;
    }

    const StrictJsonOptions& options_;
    std::vector<Frame> stack_;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

std::optional<std::uint64_t> parse_unsigned_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> JsonValue::unsigned_integer() const {
    if (kind != Kind::Number) return std::nullopt;
    return parse_unsigned_digits(text);
}

std::optional<JsonValue> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
    // nlohmann skips a byte-order mark silently; a strict text must not carry one.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // nlohmann's lexer takes a NUL byte for the end of input, so "{}\0junk" would read. No valid
    // JSON text holds a raw NUL (inside a string it is a control character), so refuse it here.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    TreeBuilder builder(options);
    bool parsed = false;
    try {
        // strict=true: after the value only JSON white space (space, tab, LF, CR) may follow.
        parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed || !builder.root) return std::nullopt;
    return std::move(builder.root);
}

}  // namespace trelm::app
