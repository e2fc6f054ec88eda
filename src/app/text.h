// Unicode text rules shared by every subsystem that judges a name or a stored text: the
// White_Space property (the property itself, not a C library's notion of space), scalar counts
// and control characters. Pure functions over UTF-8; no locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trelm::app {

// The Unicode White_Space property: U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Not U+001C–U+001F, U+180E, U+200B, U+FEFF.
bool is_white_space(char32_t code);

// True when text is well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Removes every White_Space character from both ends; the rest is left as it is. A broken
// sequence counts as one byte that is not white space.
std::string_view trim_white_space(std::string_view text);

// Number of scalar values of a well-formed UTF-8 text (a broken byte counts as one).
std::size_t count_scalar_values(std::string_view text);

// True when text holds a C0 control (U+0000–U+001F), DEL or a C1 control (U+0080–U+009F).
bool has_control_character(std::string_view text);

// Length of the UTF-8 sequence at the start of text (at least 1) and its code point; a broken
// sequence gives U+FFFD and length 1.
std::size_t decode_utf8(std::string_view text, char32_t& code);

// Appends the UTF-8 form of a code point (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code);

}  // namespace trelm::app
