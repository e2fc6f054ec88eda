// Pieces of JSON text written by hand, for the large answers and files where building a JSON
// document first would cost several times the work itself. Strings are escaped exactly as
// nlohmann's writer does (quote, backslash, the short escapes, \u00XX for other controls;
// everything else as it is), so both writers give the same bytes. Texts must be valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trelm::app {

void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, std::uint64_t value);

}  // namespace trelm::app
