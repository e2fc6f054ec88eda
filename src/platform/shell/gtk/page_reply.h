// The text a page call's answer crosses the bridge as: {"ok":VALUE} or {"error":VALUE}, built off
// the main thread from the answer's finished JSON, and parsed once by the page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/call.h"

namespace trelm::platform {

// Past this the page could not hold the text anyway (and WebKit would copy it several times).
inline constexpr std::size_t page_reply_limit = 256u * 1024u * 1024u;

// What the page receives in place of an answer over the limit: the shell's plain refusal.
inline constexpr const char* reply_too_large = "réponse trop volumineuse pour la page";

// Appends the same JSON with every character past ASCII written as a \u escape (a broken sequence as
// U+FFFD). JSON allows them only inside strings, where the escape reads back as the character.
// An ASCII text stays a one-byte-per-character string in both processes: half the memory, and
// WebKit copies it markedly faster than text it must widen to UTF-16.
void append_ascii_json(std::string& out, std::string_view json);

// The finished JSON of an answer's value, taken from it.
std::string reply_value(app::Answer& answer);

// An answer over the limit is replaced by the refusal, with a diagnostic line naming the command.
std::string page_reply_text(bool ok, std::string_view value, std::string_view command,
                            std::size_t limit = page_reply_limit);
std::string page_reply_text(app::Answer answer, std::string_view command, std::size_t limit = page_reply_limit);

// The same text, escaped a piece at a time into a sealed memory file, so a large answer is never
// held twice; its length goes to `length`. -1 when the text would pass the limit or the file could
// not be written: the caller then falls back to page_reply_text, which reports the refusal.
int sealed_reply_file(bool ok, std::string_view value, std::size_t& length, std::size_t limit = page_reply_limit,
                      std::size_t piece = 1u << 20);

}  // namespace trelm::platform
