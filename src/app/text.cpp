// One walk per question, byte by byte, so a long text costs one linear pass.
#include "app/text.h"

namespace trelm::app {

// The ranges are the Unicode White_Space set exactly; a U+FFFD from a broken sequence is outside
// them, so callers never treat a broken byte as white space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The lead byte fixes the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
// four; a stray continuation byte or 0xF8 and above is broken. Every refusal leaves code at U+FFFD
// and returns 1, so callers always advance at least one byte, even on empty input.
std::size_t decode_utf8(std::string_view text, char32_t& code) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    code = 0xFFFD;
    if (text.empty()) return 1;
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                         : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || length > text.size()) return 1;
    // The mask keeps only the payload bits of the lead byte: for length 3, 0x7F >> 3 is 0x0F, so a
    // lead of 0xE2 contributes 0x2.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 1;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are broken sequences too.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Each length has a smallest value it may carry: C0 80 decodes to 0 but two bytes need at
    // least 0x80, so it is refused as overlong.
    if (value < least[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 1;
    code = value;
    return length;
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        char32_t code;
        std::size_t length = decode_utf8(text, code);
        // decode_utf8 reports a real U+FFFD and a broken sequence the same way, so U+FFFD counts
        // as an error only when the bytes are not its own encoding EF BF BD.
        if (code == 0xFFFD && !(length == 3 && text.substr(0, 3) == "\xEF\xBF\xBD")) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        char32_t code;
        std::size_t length = decode_utf8(text, code);
        if (!is_white_space(code)) break;
        text.remove_prefix(length);
    }
    // From the back: the last sequence starts at most three continuation bytes before the end.
    while (!text.empty()) {
        // Step back over at most three continuation bytes to where the last sequence may start; if
        // decoding from there does not end exactly at the end of the text, the tail is broken and
        // trimming stops.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t code;
        std::size_t length = decode_utf8(text.substr(start), code);
        if (start + length != text.size() || !is_white_space(code)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::size_t count_scalar_values(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        char32_t code;
        text.remove_prefix(decode_utf8(text, code));
        ++count;
    }
    return count;
}

bool has_control_character(std::string_view text) {
    while (!text.empty()) {
        char32_t code;
        std::size_t length = decode_utf8(text, code);
        // The test runs on the decoded value, so a broken byte (U+FFFD) never counts, and C1
        // controls are found only in their two-byte form C2 80 to C2 9F.
        if (code <= 0x1F || code == 0x7F || (code >= 0x80 && code <= 0x9F)) return true;
        text.remove_prefix(length);
    }
    return false;
}

// The byte count follows the value's range: U+00E9 gives C3 A9, U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace trelm::app
