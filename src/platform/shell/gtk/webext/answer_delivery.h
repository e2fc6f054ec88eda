// How a large answer reaches the page beside its script-message reply. The UI process sends the web
// extension a user message of this name with the parameters (delivery number, length of the text)
// and one file descriptor: a sealed memory file holding the reply text. The extension hands the
// text to the page's `window.__TRELM_ANSWER__(number, text)` and answers with a boolean: whether
// the page took it. Only then does the reply itself carry {"delivery": number}.
#pragma once

namespace trelm::platform {

inline constexpr const char* answer_delivery_name = "trelm-answer";
inline constexpr const char* answer_delivery_type = "(tt)";
inline constexpr const char* answer_delivery_function = "__TRELM_ANSWER__";

}  // namespace trelm::platform
