// The strict JSON reading of store answers and list files: a SAX reader that builds the value
// itself, so that it sees what nlohmann's DOM hides (a repeated key, nesting depth) and keeps the
// integer/float distinction of the text.
#include "app/text.h"
#include "media/store_lists.h"

namespace trelm::media {
namespace {

using nlohmann::json;

// A container opened at this depth makes open return false, which ends the parse and refuses the
// text.
constexpr std::size_t depth_limit = 128;

// Any callback that returns false aborts sax_parse, and read_strict_json then answers none.
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    explicit StrictBuilder(bool refuse_repeated_keys) : refuse_repeated_keys_(refuse_repeated_keys) {}

    json root;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    // Signed, unsigned and float events stay separate, so "10.0" stays a float and json_unsigned
    // refuses it.
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override { return put(json(std::move(value))); }
    // JSON text never yields binary values. Refusing keeps any such event from being built into
    // the value.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    // A repeated key is either refused or its earlier value is erased, so the emplace in place
    // always inserts. For example, {"a":1,"a":2} gives {"a":2} or none.
    bool key(string_t& name) override {
        json& object = *stack_.back();
        if (object.contains(name)) {
            if (refuse_repeated_keys_) return false;
            object.erase(name);  // the last one counts
        }
        pending_key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Places a value where the reader stands; answers its address for containers.
    json* place(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // The stack holds only the chain of open containers. A parent grows only after its open
        // child has closed, so the stored pointers stay valid.
        auto [slot, inserted] = parent.emplace(std::move(pending_key_), std::move(value));
        return &slot.value();
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        if (stack_.size() >= depth_limit) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    bool refuse_repeated_keys_;
    std::vector<json*> stack_;
    std::string pending_key_;
};

}  // namespace

std::optional<json> read_strict_json(std::string_view text, bool refuse_repeated_keys) {
    if (!app::is_valid_utf8(text)) return std::nullopt;
    // nlohmann skips a byte-order mark; JSON text has none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    StrictBuilder builder(refuse_repeated_keys);
    // The final true makes sax_parse strict: anything after the value, apart from whitespace,
    // fails the parse.
    bool parsed = json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    if (!parsed) return std::nullopt;
    return std::move(builder.root);
}

// Integral floats and negative integers give none. The limit is inclusive.
std::optional<std::uint64_t> json_unsigned(const json& value, std::uint64_t limit) {
    std::uint64_t number;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        std::int64_t signed_number = value.get<std::int64_t>();
        if (signed_number < 0) return std::nullopt;
        number = static_cast<std::uint64_t>(signed_number);
    } else {
        return std::nullopt;
    }
    if (number > limit) return std::nullopt;
    return number;
}

}  // namespace trelm::media
