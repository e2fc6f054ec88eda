// Hand-written compact JSON for the answers whose size or key order matters (the library, the
// collection listing, stored texts whose form is fixed). Strings are escaped exactly as the
// shells' JSON writer does: quotation mark, reverse solidus, \b \f \n \r \t, other controls as
// a lower-case \u00xx; DEL and everything non-ASCII are written as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelm::app {

// The text must be valid UTF-8 already; nothing here checks it.
void append_json_string(std::string& out, std::string_view text);
void append_json_optional_string(std::string& out, const std::optional<std::string>& text);
void append_json_number(std::string& out, std::uint64_t value);

// The first byte at or after `at` that is a quotation mark, a reverse solidus or a control
// character (and, when asked, any byte from 0x80), or the end: the run a JSON string writer
// copies or a reader takes as it is.
std::size_t json_plain_run_end(std::string_view text, std::size_t at, bool stop_at_non_ascii);

}  // namespace trelm::app
