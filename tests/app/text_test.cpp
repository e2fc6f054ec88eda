/*
 * Checks the UTF-8 text helpers. Trimming strips only characters with the Unicode White_Space
 * property from both ends, and leaves inner spaces and bytes that do not decode. Counting counts
 * scalar values, not bytes. Control detection covers C0, DEL and C1. Validation refuses truncated
 * sequences, surrogates, code points past the Unicode range, overlong forms and stray continuation
 * bytes.
 */
#include <gtest/gtest.h>

#include "app/text.h"

namespace trelm::app {
namespace {

// Trimming decodes before it tests: "\xC0\xA0" is never read as a no-break space, and in " \xFF "
// only the ASCII spaces go.
TEST(UnicodeText, TrimsWhiteSpaceByThePropertyOnly) {
    struct Case {
        std::string_view input, trimmed, why;
    } cases[] = {
        {"  À finir\t\n", "À finir", "ASCII spaces"},
        {"\u00A0\u3000Coop\u2028\u202F", "Coop", "no-break, ideographic, line separator"},
        {"\x1C" "a\x1F", "\x1C" "a\x1F", "information separators are not white space"},
        {"\u200Bx\uFEFF\u180E", "\u200Bx\uFEFF\u180E", "zero width and BOM are not white space"},
        {"a \u2028 b", "a \u2028 b", "inside is kept"},
        {"\xC0\xA0", "\xC0\xA0", "an overlong form is no space"},
        {" \xFF ", "\xFF", "a broken byte stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.trimmed) << c.why;
}

TEST(UnicodeText, CountsScalarsAndFindsControls) {
    // "é😀a" is 2 + 4 + 1 = 7 bytes but three scalar values.
    EXPECT_EQ(count_scalar_values("é😀a"), 3u);
    EXPECT_EQ(count_scalar_values(""), 0u);
    struct Case {
        std::string_view input;
        bool control;
    } cases[] = {{"abc", false}, {"a\tb", true}, {"a\x7F", true}, {"\u0085", true},
                 {"\u009F", true}, {"\u00A0", false}, {"\u200E", false}};
    for (const auto& c : cases) EXPECT_EQ(has_control_character(c.input), c.control) << c.input;
}

TEST(UnicodeText, ValidUtf8) {
    struct Case {
        std::string_view input;
        bool valid;
    } cases[] = {{"Œuvre", true}, {"\xEF\xBF\xBD", true}, {"\xC3", false}, {"\xED\xA0\x80", false},
                 {"\xF4\x90\x80\x80", false}, {"\xE0\x80\xAF", false}, {"\x80", false}};
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.input), c.valid);
}

}  // namespace
}  // namespace trelm::app
