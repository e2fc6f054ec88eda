// How an answer reaches the page beside its script-message reply, which carries only the number
// naming it. The UI process sends the web extension a user message of this name: a small answer
// with the parameters (number, reply text); a large one with (number, length of the text) and one
// file descriptor, a sealed memory file holding the text. The extension calls the page's
// `window.__TRELM_ANSWER__(number, text)`, with null for a text it could not read, and answers
// with a boolean: whether the page took it. Either message may reach the page first.
#pragma once

namespace trelm::platform {

inline constexpr const char* answer_delivery_name = "trelm-answer";
inline constexpr const char* answer_text_type = "(ts)";
inline constexpr const char* answer_file_type = "(tt)";
inline constexpr const char* answer_delivery_function = "__TRELM_ANSWER__";

}  // namespace trelm::platform
