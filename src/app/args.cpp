// Argument decoding with the JSON reader's own descriptions of what went wrong. Optional keys
// treat null as missing; keys a command does not declare are never looked at.
#include "app/args.h"

#include <charconv>

namespace trelm::app {
namespace {

// to_chars writes the shortest text that reads back as the same double. When that text has no
// point, no exponent and no n (as in inf and nan), ".0" is added, so 1.0 prints as "1.0" while
// 1e+20 and nan stay as they are.
std::string number_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "?";
    std::string text(buffer, end);
    // Keep a fraction mark so "1.0" is not shown as if it were an integer.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// An unsigned 32-bit number, or the detail of the refusal.
Result<std::uint32_t, std::string> read_u32(const Json& value) {
    // Unsigned numbers above 4294967295 and negative integers are wrong values; every other JSON
    // kind, floats included, is a wrong type. So 4294967296 gives "invalid value: integer
    // `4294967296`, expected u32" and 5.0 gives "invalid type: floating point `5.0`, expected
    // u32".
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > 0xFFFFFFFFull) return fail(invalid_value(value, "u32"));
        return static_cast<std::uint32_t>(number);
    }
    if (value.is_number_integer()) return fail(invalid_value(value, "u32"));
    return fail(invalid_type(value, "u32"));
}

}  // namespace

// Every value other than Demo is named steam.
std::string_view account_source_name(AccountSource source) {
    return source == AccountSource::Demo ? "demo" : "steam";
}

// Integers keep their JSON text, strings are shown quoted and escaped as JSON writes them, and
// containers are named without their contents; the string abc becomes: string "abc".
std::string describe_json_value(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
        return "integer `" + json_text(value) + "`";
    case Json::value_t::number_float:
        return "floating point `" + number_text(value.get<double>()) + "`";
    case Json::value_t::string:
        return "string " + json_text(value);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    // Binary and discarded values fall here.
    default:
        return "value";
    }
}

ArgReader::ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

const Json* ArgReader::find(std::string_view key) const {
    // Arguments that are not an object make every key read as missing, so required keys get the
    // missing-key refusal and optional keys read as absent.
    if (!args_.is_object()) return nullptr;
    auto found = args_.find(std::string(key));
    if (found == args_.end()) return nullptr;
    return &*found;
}

// Wraps a detail in the one refusal shape: key appId in command c with detail D gives "invalid
// args `appId` for command `c`: D".
DecodeError ArgReader::refusal(std::string_view key, std::string_view detail) const {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command_;
    text += "`: ";
    text += detail;
    return {std::move(text)};
}

DecodeError ArgReader::missing(std::string_view key) const {
    // The missing-key detail names the command and key again inside the refusal, e.g. "command c
    // missing required key appId".
    std::string detail = "command ";
    detail += command_;
    detail += " missing required key ";
    detail += key;
    return refusal(key, detail);
}

Decoded<std::string> ArgReader::text(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    if (!value->is_string()) return fail(refusal(key, invalid_type(*value, "a string")));
    return value->get<std::string>();
}

Decoded<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
    const Json* value = find(key);
    // Absent and null both give an empty optional; any other present value must be a string.
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(refusal(key, invalid_type(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

Decoded<bool> ArgReader::flag(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    if (!value->is_boolean()) return fail(refusal(key, invalid_type(*value, "a boolean")));
    return value->get<bool>();
}

Decoded<std::optional<bool>> ArgReader::optional_flag(std::string_view key) const {
    const Json* value = find(key);
    if (!value || value->is_null()) return std::optional<bool>();
    if (!value->is_boolean()) return fail(refusal(key, invalid_type(*value, "a boolean")));
    return std::optional<bool>(value->get<bool>());
}

Decoded<std::uint32_t> ArgReader::app_id(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    auto number = read_u32(*value);
    if (!number.ok()) return fail(refusal(key, number.error()));
    return number.value();
}

Decoded<std::vector<std::uint32_t>> ArgReader::app_ids(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    // An empty array gives an empty list; the first element that is not a valid u32 refuses the
    // whole key, and the detail does not say which element it was.
    if (!value->is_array()) return fail(refusal(key, invalid_type(*value, "a sequence")));
    std::vector<std::uint32_t> ids;
    ids.reserve(value->size());
    for (const Json& item : *value) {
        auto number = read_u32(item);
        if (!number.ok()) return fail(refusal(key, number.error()));
        ids.push_back(number.value());
    }
    return ids;
}

Decoded<std::uint64_t> ArgReader::unsigned_number(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    // Negative integers are wrong values and every float is a wrong type, so 3.0 is refused even
    // though it is whole.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) return fail(refusal(key, invalid_value(*value, "u64")));
    return fail(refusal(key, invalid_type(*value, "u64")));
}

Decoded<AccountSource> ArgReader::source() const {
    constexpr std::string_view key = "source";
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    if (!value->is_string())
        return fail(refusal(key, invalid_type(*value, "`demo` or `steam`")));
    const auto& text = value->get_ref<const std::string&>();
    // Matching is exact and case-sensitive, so "Demo" is an unknown variant.
    if (text == "demo") return AccountSource::Demo;
    if (text == "steam") return AccountSource::Steam;
    return fail(refusal(key, "unknown variant `" + text + "`, expected `demo` or `steam`"));
}

Decoded<Channel> ArgReader::channel(std::string_view key, std::shared_ptr<ChannelPort> port) const {
    constexpr std::string_view prefix = "__CHANNEL__:";
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    if (!value->is_string())
        return fail(refusal(key, invalid_type(*value, "a string starting with __CHANNEL__:")));
    const auto& text = value->get_ref<const std::string&>();
    std::uint64_t id = 0;
    const char* digits = text.data() + prefix.size();
    const char* end = text.data() + text.size();
    // The text must be the prefix plus at least one more character, and from_chars must consume
    // all of the rest as a decimal u64: "__CHANNEL__:12" gives 12, while "__CHANNEL__:",
    // "__CHANNEL__:12x", "__CHANNEL__:-1" and a number beyond the u64 range are all refused.
    bool well_formed = text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
    if (well_formed) {
        auto [stop, ec] = std::from_chars(digits, end, id);
        well_formed = ec == std::errc() && stop == end;
    }
    if (!well_formed)
        return fail(refusal(key, invalid_value(*value, "a string starting with __CHANNEL__:")));
    // The channel shares the call's port, and its message numbering starts at zero.
    return Channel(std::move(port), id);
}

}  // namespace trelm::app
