// The `apiKey` argument of the key commands, taken out of the call's argument object into a
// Secret. The text inside the parsed object is overwritten at once, so the key lives on in one
// buffer only, whatever the command answers.
#pragma once

#include <optional>
#include <string_view>

#include "account/secret.h"
#include "app/call.h"

namespace trelm::account {

// The key when the argument is a string (the object's copy is wiped); nothing otherwise, and the
// caller lets the argument reader word the refusal.
inline std::optional<Secret> take_key_argument(app::Call& call, std::string_view key) {
    if (!call.args.is_object()) return std::nullopt;
    auto found = call.args.find(key);
    if (found == call.args.end() || !found->is_string()) return std::nullopt;
    auto& text = found->get_ref<std::string&>();
    Secret secret(text);
    wipe_text(text);
    return secret;
}

}  // namespace trelm::account
