// How a large answer reaches the page beside its script-message reply. The UI process sends the web
// extension a user message of this name with the parameters (delivery number, reply text); the
// extension hands the text to the page's `window.__TRELM_ANSWER__(number, text)` and answers with
// a boolean: whether the page took it. Only then does the reply itself carry {"delivery": number}.
#pragma once

namespace trelm::platform {

inline constexpr const char* answer_delivery_name = "trelm-answer";
inline constexpr const char* answer_delivery_type = "(ts)";
inline constexpr const char* answer_delivery_function = "__TRELM_ANSWER__";

}  // namespace trelm::platform
