#include "platform/shell/gtk/page_reply.h"

#include <cstdio>

namespace trelm::platform {

std::string page_reply_text(app::Answer answer, std::string_view command, std::size_t limit) {
    std::string_view opening = answer.ok ? "{\"ok\":" : "{\"error\":";
    std::string value = answer.text ? std::move(*answer.text) : app::json_text(answer.value);
    if (opening.size() + value.size() + 1 > limit) {
        std::fprintf(stderr, "trelm : pont de la page : réponse de %.*s refusée : %zu octets, %zu au plus\n",
                     static_cast<int>(command.size()), command.data(), value.size(), limit);
        return "{\"error\":" + app::json_text(app::Json(reply_too_large)) + "}";
    }
    std::string text;
    text.reserve(opening.size() + value.size() + 1);
    text += opening;
    text += value;
    text += '}';
    return text;
}

}  // namespace trelm::platform
