// The strict JSON reader shared by every reading of a stored text or an outside answer whose
// exact form matters. It refuses what a lenient reader would quietly accept: a byte-order mark,
// anything but JSON white space after the value, nesting past a limit, and it keeps the written
// form of every number so that a caller can tell `2` from `2.0`, `2e0` or `-2`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelm::app {

struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    // A string's decoded contents, or a number exactly as written ("2", "-0", "2.0", "1e3").
    std::string text;
    std::vector<JsonValue> items;
    // Each key once, in the order of its first appearance, with the value it was given last
    // (unless the reading refuses repeated keys).
    std::vector<std::pair<std::string, JsonValue>> members;

    // Declared so clang does not need the whole JsonValue while it checks its members'
    // constructors (an implicit one makes clang 14 with libstdc++ 12 refuse the header).
    JsonValue() {}

    bool is_null() const { return kind == Kind::Null; }
    bool is_string() const { return kind == Kind::String; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_object() const { return kind == Kind::Object; }

    // The member under key, or nullptr (also when this is not an object).
    const JsonValue* find(std::string_view key) const;

    // The value of a number written as ASCII digits only that fits in 64 bits: no sign, no
    // fraction, no exponent. A string or any other written form gives nothing.
    std::optional<std::uint64_t> unsigned_integer() const;
};

struct StrictJsonOptions {
    // An array or object opened at this nesting level (the outermost value is level 1) makes
    // the text unreadable. The tree is freed recursively, so keep it in the hundreds.
    std::size_t depth_limit = 128;
    // When set, an object with the same key twice makes the text unreadable.
    bool refuse_repeated_keys = false;
};

// The whole text as one JSON value, or nothing when it does not read: a syntax error, a
// byte-order mark, anything but space, tab, line feed or carriage return after the value,
// nesting at the depth limit, a repeated key when they are refused, or invalid UTF-8.
std::optional<JsonValue> parse_strict_json(std::string_view text, const StrictJsonOptions& options = {});

// Whether text is digits only (at least one) whose value fits in 64 bits; the written-form test
// behind `JsonValue::unsigned_integer`, for callers that read numbers from their own tokens.
std::optional<std::uint64_t> parse_unsigned_digits(std::string_view text);

}  // namespace trelm::app
