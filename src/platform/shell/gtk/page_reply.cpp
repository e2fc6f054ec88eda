#include "platform/shell/gtk/page_reply.h"

#include <cstdio>

#include "app/text.h"

namespace trelm::platform {
namespace {

void append_escape(std::string& out, char32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    char escape[6] = {'\\', 'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF], hex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

}  // namespace

void append_ascii_json(std::string& out, std::string_view json) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < json.size();) {
        if (static_cast<unsigned char>(json[i]) < 0x80) {
            ++i;
            continue;
        }
        out.append(json.data() + plain, i - plain);
        char32_t code = 0;
        i += app::decode_utf8(json.substr(i), code);
        if (code >= 0x10000) {
            code -= 0x10000;
            append_escape(out, 0xD800 + (code >> 10));
            append_escape(out, 0xDC00 + (code & 0x3FF));
        } else {
            append_escape(out, code);
        }
        plain = i;
    }
    out.append(json.data() + plain, json.size() - plain);
}

std::string page_reply_text(app::Answer answer, std::string_view command, std::size_t limit) {
    std::string value = answer.text ? std::move(*answer.text) : app::json_text(answer.value);
    std::string text;
    // Escapes only lengthen the text, so an answer already past the limit is not copied at all.
    if (value.size() < limit) {
        text.reserve(value.size() + value.size() / 32 + 16);
        text += answer.ok ? "{\"ok\":" : "{\"error\":";
        append_ascii_json(text, value);
        text += '}';
        if (text.size() <= limit) return text;
    }
    std::fprintf(stderr, "trelm : pont de la page : réponse de %.*s refusée : plus de %zu octets\n",
                 static_cast<int>(command.size()), command.data(), limit);
    return "{\"error\":" + app::json_text(app::Json(reply_too_large)) + "}";
}

}  // namespace trelm::platform
