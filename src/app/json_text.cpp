// Compact JSON writing by hand; see json_text.h for the escaping rules.
#include "app/json_text.h"

#include <charconv>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "app/result.h"

namespace trelm::app {

std::size_t json_plain_run_end(std::string_view text, std::size_t at, bool stop_at_non_ascii) {
#ifdef __SSE2__
    // Sixteen bytes a step. Below 0x20 as signed bytes also takes every byte from 0x80; the
    // unsigned minimum with 0x1F takes the control characters alone.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i control = _mm_set1_epi8(0x1F);
    while (at + 16 <= text.size()) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        __m128i low = stop_at_non_ascii ? _mm_cmplt_epi8(bytes, space)
                                        : _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes);
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), low);
        int mask = _mm_movemask_epi8(stop);
        // The lowest set bit of the mask marks the first stopping byte in the block: a quote at
        // offset 5 gives mask 0x20 and returns at + 5.
        if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        at += 16;
    }
#endif
    // Finishes the tail shorter than 16 bytes, or the whole text without SSE2, with the same rule
    // so both paths stop on the same byte; DEL never stops.
    for (; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == '"' || byte == '\\' || (stop_at_non_ascii && byte >= 0x80)) return at;
    }
    return at;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    // Each turn lands on a byte that needs escaping. The plain run before it is copied whole, the
    // byte is escaped, and the scan resumes after it; bytes from 0x80 never stop it here.
    for (std::size_t i = json_plain_run_end(text, 0, false); i < text.size(); i = json_plain_run_end(text, i + 1, false)) {
        auto byte = static_cast<unsigned char>(text[i]);
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    // Copies the final plain run, which is the whole text when nothing needed escaping.
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void append_json_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text)
        append_json_string(out, *text);
    else
        out += "null";
}

void append_json_number(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars never runs out of room here.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) trelm_panic("nombre illisible");
    out.append(buffer, end);
}

}  // namespace trelm::app
